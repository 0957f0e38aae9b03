#!/usr/bin/python3
"""The report's indices on iris computed again, independently, with numpy
and scikit-learn from the files the report wrote (memberships, centres and
variances) and the data set itself; every value must agree with summary.csv
to 1e-9 relative. The fuzzy silhouette comes from scikit-learn's crisp
silhouettes, the BIC from the diagonal Gaussian mixture of the final
centres, variances and weight shares (the memberships ^ 1.5 summed). Then
summary.csv as a tidy table (one row per count, every column of one type)
and the class-by-cluster files against the labels."""
import csv
import math
import sys

import numpy as np
from sklearn.metrics import adjusted_rand_score, silhouette_samples

tree = sys.argv[1]
dats = f"{tree}/dats"
report = f"{dats}/iris-report"
x = np.loadtxt(f"{dats}/iris.ind")
labels = open(f"{dats}/iris.labels").read().split()
with open(f"{report}/summary.csv", newline="") as f:
    summary = list(csv.DictReader(f))
rows = {r["clusters"]: r for r in summary}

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
    gap = -np.diff(np.sort(u, axis=0)[-2:, :], axis=0)[0]   # u1 - u2 per record
    agree(f"c={c} FS", float(r["FS"]), (gap * silhouette_samples(x, hard)).sum() / gap.sum())
    n_i = (u ** 1.5).sum(axis=1)
    w = n_i / n_i.sum()
    log_comp = (np.log(w)[:, None] - 0.5 * (np.log(2 * np.pi * var).sum(axis=1)[:, None]
                + (((x[None, :, :] - v[:, None, :]) ** 2) / var[:, None, :]).sum(axis=2)))
    top = log_comp.max(axis=0)
    log_lik = (top + np.log(np.exp(log_comp - top).sum(axis=0))).sum()
    agree(f"c={c} log_lik", float(r["log_lik"]), log_lik)
    agree(f"c={c} BIC", float(r["BIC"]), -2 * log_lik + ((c - 1) + 2 * c * x.shape[1]) * math.log(n))
    # Full-covariance Gaussians fitted to the memberships (one weighted
    # M-step), their ICL: BIC + 2 sum -ln (largest posterior).
    d = x.shape[1]
    log_full = np.empty((c, n))
    for i in range(c):
        mu = (u[i][:, None] * x).sum(axis=0) / u[i].sum()
        z = x - mu
        cov = (u[i][:, None] * z).T @ z / u[i].sum()
        _, log_det = np.linalg.slogdet(cov)
        quad = np.einsum("ka,ab,kb->k", z, np.linalg.inv(cov), z)
        log_full[i] = math.log(u[i].sum() / n) - 0.5 * (d * math.log(2 * math.pi) + log_det + quad)
    top = log_full.max(axis=0)
    log_sum = np.log(np.exp(log_full - top).sum(axis=0))
    params = (c - 1) + c * d + c * d * (d + 1) // 2
    agree(f"c={c} ICL_full", float(r["ICL_full"]),
          -2 * (top + log_sum).sum() + params * math.log(n) + 2 * log_sum.sum())
    classes = list(csv.reader(open(f"{report}/irisc{c}-classes.csv", newline="")))
    if classes[0] != ["class"] + [f"cluster_{i + 1}" for i in range(c)] + ["total"]:
        failures.append(f"c={c} classes header {classes[0]}")
    for line in classes[1:]:
        mine = [int(t) for t in line[1:]]
        theirs = [int(((hard == i) & (np.array(labels) == line[0])).sum()) for i in range(c)]
        if mine != theirs + [sum(theirs)]:
            failures.append(f"c={c} class {line[0]}: report {mine}, numpy {theirs}")
    if sorted(line[0] for line in classes[1:]) != sorted(set(labels)):
        failures.append(f"c={c} classes {[line[0] for line in classes[1:]]}")
    sizes = [int(t) for t in r["sizes"].split()]
    if sizes != np.bincount(hard, minlength=c).tolist():
        failures.append(f"c={c} sizes: report {sizes}")
    checked += 1

# Tidy: one row per count in order, and every column of one type, read
# back by the csv module alone (an empty cell is a value that does not apply).
INTEGER = ["clusters", "passes", "smallest", "eligible", "recommended", "runner_up"]
REAL = ["FHV", "PC", "PE", "XB", "APD", "PD", "ARI", "FS", "BIC", "log_lik", "ICL_full"]
TEXT = ["sizes", "mem", "best_for", "rule"]
if sorted(summary[0].keys()) != sorted(INTEGER + REAL + TEXT):
    failures.append(f"summary.csv columns {list(summary[0].keys())}")
if [r["clusters"] for r in summary] != ["2", "3", "4"]:
    failures.append(f"summary.csv rows {[r['clusters'] for r in summary]}")
for r in summary:
    for name in INTEGER:
        if not r[name].lstrip("-").isdigit():
            failures.append(f"summary.csv {name} {r[name]!r} is no integer")
    for name in REAL:
        try:
            float(r[name])
        except ValueError:
            failures.append(f"summary.csv {name} {r[name]!r} is no number")
    for name in ["eligible", "recommended", "runner_up"]:
        if r[name] not in ("0", "1"):
            failures.append(f"summary.csv {name} {r[name]!r} is no flag")
# Each index prefers at most one count, each recommendation one row.
named = [i for r in summary for i in r["best_for"].split(";") if i]
if sorted(named) != sorted(set(named)) or not set(named) <= set(REAL):
    failures.append(f"best_for {named}")
# FS prefers 2 (setosa against the rest); full-covariance Gaussians also
# find versicolor and virginica one cluster, so 3 is not taken up.
if [r["clusters"] for r in summary if r["recommended"] == "1"] != ["2"]:
    failures.append("summary.csv does not recommend 2 clusters")
if sum(int(r["runner_up"]) for r in summary) != 1 or len({r["rule"] for r in summary}) != 1:
    failures.append("summary.csv: not one runner-up and one rule")

if failures or checked != 3:
    print("\n".join(failures) or "no counts checked")
    sys.exit(1)
print("indices of c = 2..4 agree with numpy and scikit-learn; summary.csv is tidy")
