#!/usr/bin/python3
"""The report's indices on iris computed again, independently, with numpy
and scikit-learn from the files the report wrote (memberships, centres and
variances) and the data set itself; every value must agree with summary.csv
to 1e-9 relative."""
import csv
import math
import sys

import numpy as np
from sklearn.metrics import adjusted_rand_score

tree = sys.argv[1]
dats = f"{tree}/dats"
report = f"{dats}/iris-report"
x = np.loadtxt(f"{dats}/iris.ind")
labels = open(f"{dats}/iris.labels").read().split()
with open(f"{report}/summary.csv") as f:
    rows = {r["clusters"]: r for r in csv.DictReader(f)}

failures = []


def agree(what, mine, theirs):
    if not math.isclose(mine, theirs, rel_tol=1e-9, abs_tol=1e-300):
        failures.append(f"{what}: report {mine!r}, numpy {theirs!r}")


checked = 0
for c in range(2, 5):
    table = np.genfromtxt(f"{report}/irisc{c}.csv", delimiter=",", skip_header=1,
                          usecols=range(2 + c))
    hard = table[:, 1].astype(int) - 1
    u = table[:, 2:].T                        # u[i, k]
    n = x.shape[0]
    assert np.allclose(u.sum(axis=0), 1.0, atol=1e-12), "memberships do not sum to 1"
    assert (np.argmax(u, axis=0) == hard).all(), "hard cluster is not the largest membership"
    model = list(csv.reader(open(f"{report}/irisc{c}-model.csv")))[1:]
    v = np.array([[float(t) for t in r[2:]] for r in model if r[1] == "centre"])
    var = np.array([[float(t) for t in r[2:]] for r in model if r[1] == "variance"])
    d2 = ((x[None, :, :] - v[:, None, :]) ** 2).sum(axis=2)          # d2[i, k]
    sep = min(((v[i] - v[j]) ** 2).sum() for i in range(c) for j in range(c) if i != j)
    with np.errstate(divide="ignore", invalid="ignore"):
        ulnu = np.where(u > 0, u * np.log(u), 0.0)
    fhv = np.sqrt(var.prod(axis=1))
    central = (((x[None, :, :] - v[:, None, :]) ** 2) / var[:, None, :]).sum(axis=2) < 1
    s = (u * central).sum(axis=1)
    r = rows[str(c)]
    agree(f"c={c} PC", float(r["PC"]), (u ** 2).sum() / n)
    agree(f"c={c} PE", float(r["PE"]), -ulnu.sum() / n)
    agree(f"c={c} XB", float(r["XB"]), (u ** 2 * d2).sum() / (n * sep))
    agree(f"c={c} FHV", float(r["FHV"]), fhv.sum())
    agree(f"c={c} APD", float(r["APD"]), (s / fhv).sum() / c)
    agree(f"c={c} PD", float(r["PD"]), s.sum() / fhv.sum())
    agree(f"c={c} ARI", float(r["ARI"]), adjusted_rand_score(labels, hard))
    sizes = [int(t) for t in r["sizes"].split()]
    if sizes != np.bincount(hard, minlength=c).tolist():
        failures.append(f"c={c} sizes: report {sizes}")
    checked += 1

if failures or checked != 3:
    print("\n".join(failures) or "no counts checked")
    sys.exit(1)
print("indices of c = 2..4 agree with numpy and scikit-learn")
