#!/usr/bin/python3
"""The recommendation as fuzzclust-report itself gives it: per data set and
method, from the replay's summary.csv in <dats>/NAME-m<method>/, the
recommended count (its `recommended` row), the true count (the distinct
labels of NAME.labels) and the ARI there, as a Markdown table; then how
often the recommendation named the true count.

usage: recommend_table.py DATS NAME...
"""
import csv
import sys

METHODS = ["FCM", "AGG", "FCM & AGG"]

dats, names = sys.argv[1], sys.argv[2:]
print("| data set | method | true count | recommended | runner-up | ARI there | rule |")
print("|---|---|---|---|---|---|---|")
hits = cases = 0
for name in names:
    with open(f"{dats}/{name}.labels") as f:
        true = len(set(f.read().splitlines()))
    for m, method in enumerate(METHODS):
        with open(f"{dats}/{name}-m{m}/summary.csv", newline="") as f:
            rows = list(csv.DictReader(f))
        chosen = [r for r in rows if r["recommended"] == "1"]
        runner = [r["clusters"] for r in rows if r["runner_up"] == "1"]
        rec = chosen[0]["clusters"] if chosen else "-"
        ari = f"{float(chosen[0]['ARI']):.3f}" if chosen else "-"
        shown_true = str(true) if true > 1 else "1 (none)"
        print(f"| {name} | {method} | {shown_true} | {rec} | {runner[0] if runner else '-'} | {ari} "
              f"| {rows[0]['rule']} |")
        if true > 1:
            cases += 1
            hits += rec == str(true)
print(f"\ntrue count named: {hits} of {cases} labelled replays")
