#!/usr/bin/python3
"""Writes the labelled data sets on which bench/recommend_eval.sh measures
the report's recommended cluster count, as CSV files with a `class` column:
seeded generated sets (blobs of unequal sizes and spreads, anisotropic and
overlapping blobs, 2 to 10 dimensions, a few thousand records each) and the
real sets that Debian's python3-sklearn ships (wine, breast cancer).

usage: make_eval_sets.py OUTDIR
"""
import csv
import os
import sys

import numpy as np

SKLEARN_DATA = "/usr/lib/python3/dist-packages/sklearn/datasets/data"


def blobs(rng, sizes, spreads, dim, box=10.0, min_gap=0.0):
    """Gaussian blobs, centres uniform in [-box, box]^dim, redrawn until
    every pair of centres is at least min_gap apart."""
    k = len(sizes)
    while True:
        centres = rng.uniform(-box, box, size=(k, dim))
        gaps = [np.linalg.norm(centres[a] - centres[b]) for a in range(k) for b in range(a + 1, k)]
        if not gaps or min(gaps) >= min_gap:
            break
    x = np.vstack([centres[i] + spreads[i] * rng.standard_normal((sizes[i], dim)) for i in range(k)])
    y = np.repeat(np.arange(k), sizes)
    return x, y


def anisotropic(rng, sizes, dim, box=10.0, min_gap=6.0):
    """Blobs each stretched by its own random linear map (correlated,
    elongated clusters, axes at random angles)."""
    x, y = blobs(rng, sizes, [1.0] * len(sizes), dim, box, min_gap)
    centres = np.array([x[y == i].mean(axis=0) for i in range(len(sizes))])
    for i in range(len(sizes)):
        a = rng.standard_normal((dim, dim)) * 0.6
        a[0, 0] += 1.5  # one long axis
        x[y == i] = (x[y == i] - centres[i]) @ a + centres[i]
    return x, y


def shuffled(rng, x, y):
    order = rng.permutation(len(y))
    return x[order], y[order]


def write(path, x, y, names=None):
    dim = x.shape[1]
    names = names or [f"x{d + 1}" for d in range(dim)]
    with open(path, "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(names + ["class"])
        for row, label in zip(x, y):
            w.writerow([f"{v:.6g}" for v in row] + [f"k{label}"])


def sklearn_set(file):
    with open(f"{SKLEARN_DATA}/{file}") as f:
        rows = list(csv.reader(f))
    data = np.array([[float(t) for t in r] for r in rows[1:]])
    return data[:, :-1], data[:, -1].astype(int)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    rng = np.random.default_rng(20240516)
    sets = {
        "blobs3": blobs(rng, [1500, 700, 300], [1.0, 0.5, 0.3], 2, min_gap=5.0),
        "blobs4": blobs(rng, [1200, 800, 500, 250], [1.0, 0.6, 1.4, 0.4], 5, min_gap=7.0),
        "blobs5": blobs(rng, [1400, 900, 600, 400, 200], [1.0, 1.5, 0.7, 0.5, 1.2], 10, min_gap=8.0),
        "blobs6": blobs(rng, [900, 800, 600, 500, 400, 300], [0.8, 0.5, 1.0, 0.6, 0.4, 0.9], 4,
                        min_gap=6.0),
        "blobs2": blobs(rng, [3000, 600], [1.0, 0.5], 8, min_gap=6.0),
        "aniso3": anisotropic(rng, [1000, 700, 500], 2, min_gap=8.0),
        "aniso4": anisotropic(rng, [900, 700, 600, 400], 6, min_gap=9.0),
        "overlap3": blobs(rng, [1000, 800, 600], [1.0, 1.0, 1.0], 3, box=3.0, min_gap=3.5),
        "overlap4": blobs(rng, [900, 700, 500, 400], [1.2, 0.9, 1.0, 0.8], 2, box=5.0, min_gap=4.0),
        # No clusters at all: one class, so no count is right.
        "uniform2": (rng.uniform(0.0, 1.0, size=(3000, 2)), np.zeros(3000, dtype=int)),
        "gauss5": (rng.standard_normal((3000, 5)), np.zeros(3000, dtype=int)),
    }
    for name, (x, y) in sets.items():
        x, y = shuffled(rng, x, y)
        write(f"{out}/{name}.csv", x, y)
    for name, file in (("wine", "wine_data.csv"), ("cancer", "breast_cancer.csv")):
        if os.path.exists(f"{SKLEARN_DATA}/{file}"):
            x, y = sklearn_set(file)
            write(f"{out}/{name}.csv", x, y)


if __name__ == "__main__":
    main()
