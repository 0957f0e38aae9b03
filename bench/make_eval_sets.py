#!/usr/bin/python3
"""Writes the labelled data sets on which bench/recommend_eval.sh measures
the recommended cluster count against its peers, as CSV files with a
`class` column, every column z-scored (mean 0, standard deviation 1;
constant columns dropped), so every system reads the same numbers:
seeded generated sets of many shapes (blobs of unequal sizes and spreads,
elongated, overlapping, with noise dimensions, in many dimensions, and
without clusters) and real labelled sets that Debian packages ship
(python3-sklearn: iris, wine, breast cancer, digits; r-cran-mclust:
banknote, thyroid, diabetes).

Each set belongs to one half: `tuning` (the rule may be chosen on it) or
`held-out` (only checked), and to a collection: 1 (the first sets and the
real ones), 2 (added later, from a stream of its own), 3 (held out,
made once the rule was fixed; their shapes' parameters drawn) or 4 (drawn
alike from another stream, made once the rule's c + 1 step was changed). OUTDIR/halves.txt
lists "NAME HALF COLLECTION" per set.

usage: make_eval_sets.py OUTDIR
"""
import csv
import gzip
import os
import shutil
import subprocess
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


def with_noise(rng, xy, noise_dims, scale):
    """Columns of pure noise beside the ones that carry the clusters."""
    x, y = xy
    return np.hstack([x, scale * rng.standard_normal((len(y), noise_dims))]), y


def heavy_tailed(rng, sizes, dim, df=3.0, box=10.0, min_gap=8.0):
    """Blobs of Student-t records (df degrees of freedom): a few records
    far out in every cluster."""
    x, y = blobs(rng, sizes, [0.0] * len(sizes), dim, box, min_gap)
    t = rng.standard_normal(x.shape) / np.sqrt(rng.chisquare(df, size=(len(y), 1)) / df)
    return x + t, y


def one_elongated(rng, n, dim):
    """One correlated Gaussian, no clusters: a long diagonal cloud."""
    a = rng.standard_normal((dim, dim))
    a[0] *= 3.0
    return rng.standard_normal((n, dim)) @ a, np.zeros(n, dtype=int)


def shuffled(rng, x, y):
    order = rng.permutation(len(y))
    return x[order], y[order]


def zscored(x):
    sd = x.std(axis=0)
    keep = sd > 0
    return (x[:, keep] - x[:, keep].mean(axis=0)) / sd[keep]


def write(path, x, y):
    names = [f"x{d + 1}" for d in range(x.shape[1])]
    with open(path, "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(names + ["class"])
        for row, label in zip(x, y):
            w.writerow([f"{v:.6g}" for v in row] + [f"k{label}"])


def sklearn_set(file):
    opener = gzip.open if file.endswith(".gz") else open
    with opener(f"{SKLEARN_DATA}/{file}", "rt") as f:
        rows = list(csv.reader(f))
    if file.startswith("digits"):  # no header line
        data = np.array([[float(t) for t in r] for r in rows])
    else:
        data = np.array([[float(t) for t in r] for r in rows[1:]])
    return data[:, :-1], data[:, -1].astype(int)


def r_set(name, label):
    """A labelled data set of an R package, through Rscript; None without R."""
    if shutil.which("Rscript") is None:
        return None
    code = (f"suppressMessages(library(mclust)); data({name}); d <- {name}; "
            f"y <- as.integer(factor(d${label})); d${label} <- NULL; "
            "write.table(cbind(as.matrix(d), y), stdout(), sep=',', row.names=FALSE, col.names=FALSE)")
    out = subprocess.run(["Rscript", "-e", code], capture_output=True, text=True, check=True).stdout
    data = np.array([[float(t) for t in line.split(",")] for line in out.splitlines()])
    return data[:, :-1], data[:, -1].astype(int)


def checks(rng, prefix="check"):
    """The third collection, all held out, made once the rule was fixed:
    shapes in turn, their count, sizes, spreads and dimensions drawn. The
    fourth is drawn alike from a stream of its own, made once the c + 1 step
    asked full covariances."""
    out = []
    for k in range(16):
        shape = ["blobs", "elongated", "close", "noise", "wide", "tails", "sizes", "none"][k % 8]
        c = int(rng.integers(2, 9))
        dim = int(rng.integers(2, 9))
        sizes = [int(v) for v in rng.integers(150, 900, size=c)]
        spreads = list(rng.uniform(0.5, 1.5, size=c))
        if shape == "blobs":
            xy = blobs(rng, sizes, spreads, dim, min_gap=7.0)
        elif shape == "elongated":
            xy = anisotropic(rng, sizes, dim, min_gap=9.0)
        elif shape == "close":
            xy = blobs(rng, sizes, [1.0] * c, dim, box=2.0 + c, min_gap=4.0)
        elif shape == "noise":
            xy = with_noise(rng, blobs(rng, sizes, spreads, dim, min_gap=8.0), int(rng.integers(2, 9)), 5.0)
        elif shape == "wide":
            xy = blobs(rng, sizes, spreads, int(rng.integers(15, 41)), min_gap=10.0)
        elif shape == "tails":
            xy = heavy_tailed(rng, sizes, dim)
        elif shape == "sizes":
            sizes = [int(2000 * 0.5 ** i) + 60 for i in range(c)]
            xy = blobs(rng, sizes, spreads, dim, min_gap=7.0)
        else:
            xy = (rng.standard_normal((2000, dim)) * rng.uniform(0.5, 2.0, size=dim), np.zeros(2000, dtype=int))
        out.append((f"{prefix}{k + 1:02d}", "held-out", xy))
    return out


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    rng = np.random.default_rng(20240516)
    # (name, half, set); one seeded stream, drawn in this order.
    sets = [
        ("blobs3", "tuning", blobs(rng, [1500, 700, 300], [1.0, 0.5, 0.3], 2, min_gap=5.0)),
        ("blobs4", "tuning", blobs(rng, [1200, 800, 500, 250], [1.0, 0.6, 1.4, 0.4], 5, min_gap=7.0)),
        ("blobs5", "held-out",
         blobs(rng, [1400, 900, 600, 400, 200], [1.0, 1.5, 0.7, 0.5, 1.2], 10, min_gap=8.0)),
        ("blobs6", "tuning", blobs(rng, [900, 800, 600, 500, 400, 300], [0.8, 0.5, 1.0, 0.6, 0.4, 0.9], 4,
                                   min_gap=6.0)),
        ("blobs2", "held-out", blobs(rng, [3000, 600], [1.0, 0.5], 8, min_gap=6.0)),
        ("aniso3", "tuning", anisotropic(rng, [1000, 700, 500], 2, min_gap=8.0)),
        ("aniso4", "held-out", anisotropic(rng, [900, 700, 600, 400], 6, min_gap=9.0)),
        ("overlap3", "tuning", blobs(rng, [1000, 800, 600], [1.0, 1.0, 1.0], 3, box=3.0, min_gap=3.5)),
        ("overlap4", "held-out", blobs(rng, [900, 700, 500, 400], [1.2, 0.9, 1.0, 0.8], 2, box=5.0,
                                       min_gap=4.0)),
        # No clusters at all: one class, so no count is right.
        ("uniform2", "tuning", (rng.uniform(0.0, 1.0, size=(3000, 2)), np.zeros(3000, dtype=int))),
        ("gauss5", "held-out", (rng.standard_normal((3000, 5)), np.zeros(3000, dtype=int))),
        # Clusters in a few columns, the rest noise of the same spread.
        ("noise3", "tuning", with_noise(rng, blobs(rng, [800, 600, 400], [1.0, 0.7, 0.5], 3, min_gap=7.0),
                                        6, 5.0)),
        ("noise4", "held-out", with_noise(rng, blobs(rng, [700, 600, 500, 300], [1.0, 0.8, 0.6, 0.9], 4,
                                                     min_gap=8.0), 8, 5.0)),
        # Many dimensions, fewer records.
        ("high4", "tuning", blobs(rng, [400, 300, 250, 150], [1.0, 0.8, 1.2, 0.6], 30, min_gap=9.0)),
        ("high5", "held-out", blobs(rng, [350, 300, 250, 200, 150], [1.0, 1.2, 0.7, 0.9, 0.8], 40,
                                    min_gap=10.0)),
    ]
    # The second collection, drawn from a stream of its own so the sets
    # above keep their numbers: two sets of each shape, the first of each
    # pair in the tuning half, the second held out (fixed before any rule
    # was measured on them).
    rng2 = np.random.default_rng(20261219)
    pairs = [
        ("sizes3", blobs(rng2, [2000, 300, 100], [1.0, 0.8, 0.6], 3, min_gap=6.0)),
        ("sizes4", blobs(rng2, [1500, 500, 200, 80], [1.0, 0.7, 0.9, 0.5], 5, min_gap=7.0)),
        ("many7", blobs(rng2, [400, 350, 300, 300, 250, 200, 150], [0.8, 1.0, 0.6, 0.9, 0.7, 0.5, 0.8], 6,
                        min_gap=6.0)),
        ("many8", blobs(rng2, [350, 300, 300, 250, 250, 200, 200, 150], [0.7, 0.9, 0.6, 0.8, 0.5, 0.7, 0.9, 0.6],
                        5, min_gap=6.0)),
        ("long3", anisotropic(rng2, [800, 600, 400], 4, min_gap=9.0)),
        ("long5", anisotropic(rng2, [700, 600, 500, 400, 300], 3, min_gap=9.0)),
        ("close2", blobs(rng2, [1200, 800], [1.0, 1.0], 4, box=3.0, min_gap=4.0)),
        ("close5", blobs(rng2, [600, 500, 500, 400, 300], [1.0, 0.9, 1.1, 0.8, 1.0], 3, box=6.0, min_gap=4.5)),
        ("spread3", blobs(rng2, [1000, 800, 600], [0.3, 1.0, 2.5], 2, min_gap=8.0)),
        ("spread4", blobs(rng2, [900, 700, 500, 300], [2.0, 0.4, 1.2, 0.6], 4, min_gap=8.0)),
        ("noisy2", with_noise(rng2, blobs(rng2, [1000, 700], [1.0, 0.8], 2, min_gap=7.0), 4, 5.0)),
        ("noisy3", with_noise(rng2, blobs(rng2, [700, 600, 500], [0.9, 1.0, 0.7], 3, min_gap=8.0), 10, 5.0)),
        ("wide3", blobs(rng2, [300, 200, 150], [1.0, 0.9, 1.1], 50, min_gap=9.0)),
        ("wide6", blobs(rng2, [300, 250, 250, 200, 150, 100], [1.0, 0.8, 1.2, 0.9, 0.7, 1.0], 20, min_gap=9.0)),
        ("tails4", heavy_tailed(rng2, [700, 600, 500, 300], 3)),
        ("tails3", heavy_tailed(rng2, [800, 600, 400], 5)),
        ("cube4", (rng2.uniform(0.0, 1.0, size=(2000, 4)), np.zeros(2000, dtype=int))),
        ("cloud3", one_elongated(rng2, 2000, 3)),
    ]
    first = len(sets)
    sets += [(name, "tuning" if k % 2 == 0 else "held-out", xy) for k, (name, xy) in enumerate(pairs)]
    second = len(sets)
    sets += checks(np.random.default_rng(20261220))
    third = len(sets)
    sets += checks(np.random.default_rng(20261221), "fresh")
    halves = []
    for k, (name, half, (x, y)) in enumerate(sets):
        x, y = shuffled(rng, x, y)
        write(f"{out}/{name}.csv", zscored(x), y)
        halves.append((name, half, 1 if k < first else 2 if k < second else 3 if k < third else 4))
    real = [("iris", "tuning", "iris.csv"), ("wine", "tuning", "wine_data.csv"),
            ("cancer", "tuning", "breast_cancer.csv"), ("digits", "held-out", "digits.csv.gz")]
    for name, half, file in real:
        if os.path.exists(f"{SKLEARN_DATA}/{file}"):
            x, y = sklearn_set(file)
            write(f"{out}/{name}.csv", zscored(x), y)
            halves.append((name, half, 1))
    for name, half, label in (("banknote", "held-out", "Status"), ("thyroid", "held-out", "Diagnosis"),
                              ("diabetes", "held-out", "class")):
        xy = r_set(name, label)
        if xy is not None:
            write(f"{out}/{name}.csv", zscored(xy[0]), xy[1])
            halves.append((name, half, 1))
    with open(f"{out}/halves.txt", "w") as f:
        for name, half, collection in halves:
            f.write(f"{name} {half} {collection}\n")


if __name__ == "__main__":
    main()
