#!/usr/bin/python3
"""The report on a 13-dimensional standardised set, as a user makes it:
scikit-learn's wine data (178 records, 13 columns, 3 cultivars, bundled with
Debian's python3-sklearn) written as CSV, imported with --standardize and
the cultivar as label, its centres searched by fuzzclust, then the AGG
report. In 13 standardised dimensions no record lies within scaled distance
1 of a centre, so APD and PD are 0 at every count: the report must mark
neither as best anywhere (standard output, summary.csv, the page), say why,
and still print its recommendation. The model file's rows in the source's
units are checked against the raw wine values.

usage: wine_report.py FUZZCLUST FUZZCLUST_IMPORT FUZZCLUST_REPORT TREE"""
import csv
import json
import math
import os
import re
import shutil
import subprocess
import sys
from html.parser import HTMLParser

import numpy as np
from sklearn.datasets import load_wine

fuzzclust, importer, reporter, tree = (os.path.abspath(a) for a in sys.argv[1:5])
shutil.rmtree(tree, ignore_errors=True)
os.makedirs(f"{tree}/work")
os.makedirs(f"{tree}/dats")
wine = load_wine()
with open(f"{tree}/wine.csv", "w", newline="") as f:
    out = csv.writer(f)
    out.writerow(list(wine.feature_names) + ["cultivar"])
    for row, k in zip(wine.data, wine.target):
        out.writerow([repr(float(v)) for v in row] + [wine.target_names[k]])


def run(*args):
    r = subprocess.run(list(args), cwd=f"{tree}/work", stdin=subprocess.DEVNULL,
                       capture_output=True, text=True, timeout=600)
    if r.returncode != 0:
        sys.exit(f"{' '.join(args)} ended with {r.returncode}:\n{r.stdout}{r.stderr}")
    return r.stdout


run(importer, f"{tree}/wine.csv", "wine", "--label", "cultivar", "--standardize",
    "--clusters", "2-6")
run(fuzzclust, "wine", "2", "0")
shown = run(reporter, "wine", "1")
report = f"{tree}/dats/wine-report"
failures = []

# Standard output: the recommendation line, no best mark for APD or PD, and
# the reason.
if not re.search(r"^Empfehlung: (\d+ Cluster|keine Clusterzahl) \(", shown, re.M):
    failures.append("no recommendation line")
best = re.search(r"^Beste Clusterzahl \(\*\):(.*)$", shown, re.M)
if not best or re.search(r"\b(APD|PD) \d", best.group(1)):
    failures.append(f"APD or PD marked best: {best and best.group(0)}")
if "Hinweis: APD und PD sind 0 bei jeder" not in shown:
    failures.append("no note why APD and PD mark nothing")

with open(f"{report}/summary.csv", newline="") as f:
    summary = list(csv.DictReader(f))
for r in summary:
    if float(r["APD"]) != 0.0 or float(r["PD"]) != 0.0:
        failures.append(f"c={r['clusters']}: APD {r['APD']}, PD {r['PD']}, expected 0")
    if {"APD", "PD"} & set(r["best_for"].split(";")):
        failures.append(f"c={r['clusters']}: best_for {r['best_for']}")
if sum(int(r["recommended"]) for r in summary) > 1:
    failures.append("more than one count recommended")


class Marks(HTMLParser):
    def __init__(self):
        super().__init__()
        self.best, self.degenerate = [], []

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "td" and "best" in (a.get("class") or "").split():
            self.best.append(a.get("data-index"))
        if tag == "figure" and a.get("data-degenerate") == "1":
            self.degenerate.append(a.get("data-index"))


page = open(f"{report}/index.html").read()
marks = Marks()
marks.feed(page)
if {"APD", "PD"} & set(marks.best):
    failures.append(f"the page marks {marks.best}")
if sorted(marks.degenerate) != ["APD", "PD"]:
    failures.append(f"degenerate plots {marks.degenerate}, expected APD and PD drawn unmarked")
if page.count("Ohne Bestwert: APD und PD sind 0") != 2:
    failures.append("the APD and PD plots do not carry their note")

# The model in the source's units: a centre is the weighted mean of the raw
# records (weights u^1.5, those of the last pass), a variance the scaled
# one times the column's squared standard deviation.
columns = json.load(open(f"{tree}/dats/wine.columns"))["columns"]
sd = np.array([c["scale"] for c in columns])
if not np.allclose(sd, wine.data.std(axis=0, ddof=1), rtol=1e-12):
    failures.append("wine.columns does not scale by the standard deviation")
for r in summary:
    c = int(r["clusters"])
    u = np.genfromtxt(f"{report}/winec{c}.csv", delimiter=",", skip_header=1,
                      usecols=range(2, 2 + c)).T
    model = list(csv.reader(open(f"{report}/winec{c}-model.csv", newline="")))[1:]

    def rows(kind):
        return np.array([[float(t) for t in m[2:]] for m in model if m[1] == kind])

    w = u ** 1.5
    expected = (w @ wine.data) / w.sum(axis=1)[:, None]
    if not np.allclose(rows("centre_original"), expected, rtol=1e-9, atol=1e-9 * abs(expected).max()):
        failures.append(f"c={c}: centre_original is not the weighted mean of the raw records")
    if not np.allclose(rows("variance_original"), rows("variance") * sd ** 2, rtol=1e-12):
        failures.append(f"c={c}: variance_original is not variance * sd^2")

if failures:
    print(shown)
    print("\n".join(failures))
    sys.exit(1)
print(re.search(r"^Empfehlung: .*$", shown, re.M).group(0))
print("13 dimensions: APD and PD drawn, noted and never marked best")
