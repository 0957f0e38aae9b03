#!/usr/bin/python3
"""The evaluation table of the recommended cluster count: per set (with its
half, tuning or held-out, and its number of classes) the count each system
names and the ARI at that count. fuzzclust's answer is the report's own,
the `recommended` row of `fuzzclust-report NAME 2` (FCM & AGG) in
TREE/dats/NAME-m2/summary.csv; the peers' come from TREE/peers/*.txt (lines
"NAME SYSTEM COUNT ARI"). A set of one class has no clusters: there "none"
is right and every count is wrong. Then the summary line per half: how many
sets each system gets right, and its mean ARI over the labelled sets (a set
without a named count adds ARI 0), and the same for the held-out sets of
the second and of the third collection alone (the third was made once the
rule was fixed).

usage: recommend_table.py TREE [METHOD]
"""
import csv
import glob
import sys

SYSTEMS = [("fuzzclust", "fuzzclust"), ("mclust", "mclust (BIC)"), ("cmeans", "cmeans + XB"),
           ("kmeans", "KMeans + silhouette"), ("gmm", "GMM + BIC")]
HALVES = ["tuning", "held-out"]

tree = sys.argv[1]
method = sys.argv[2] if len(sys.argv) > 2 else "2"
with open(f"{tree}/csv/halves.txt") as f:
    listed = [line.split() for line in f if line.strip()]
halves = [(t[0], t[1]) for t in listed]
collection = {t[0]: t[2] if len(t) > 2 else "1" for t in listed}
answers = {}
for file in glob.glob(f"{tree}/peers/*.txt"):
    with open(file) as f:
        for line in f:
            t = line.split()
            if len(t) == 4:
                answers[(t[0], t[1])] = (int(t[2]), float(t[3]))
for name, _ in halves:
    with open(f"{tree}/dats/{name}-m{method}/summary.csv", newline="") as f:
        chosen = [r for r in csv.DictReader(f) if r["recommended"] == "1"]
    answers[(name, "fuzzclust")] = (int(chosen[0]["clusters"]), float(chosen[0]["ARI"])) if chosen else None


def classes(name):
    with open(f"{tree}/dats/{name}.labels") as f:
        return len(set(f.read().splitlines()))


print("| set | half | classes | " + " | ".join(title for _, title in SYSTEMS) + " |")
print("|---|---|---|" + "---|" * len(SYSTEMS))
GROUPS = HALVES + ["held-out, collection 2", "held-out, collection 3", "held-out, collection 4"]
score = {(h, s): [0, 0.0] for h in GROUPS for s, _ in SYSTEMS}
sets = {h: [0, 0] for h in GROUPS}  # sets, labelled sets
for name, half in halves:
    k = classes(name)
    groups = [half] + ([f"held-out, collection {collection[name]}"]
                       if half == "held-out" and collection[name] != "1" else [])
    for g in groups:
        sets[g][0] += 1
        sets[g][1] += k > 1
    cells = []
    for system, _ in SYSTEMS:
        a = answers.get((name, system), "missing")
        if a == "missing":
            cells.append("?")
            continue
        right = (a is None) if k == 1 else (a is not None and a[0] == k)
        for g in groups:
            score[(g, system)][0] += right
            if k > 1 and a is not None:
                score[(g, system)][1] += a[1]
        text = "none" if a is None else (str(a[0]) if k == 1 else f"{a[0]} / {a[1]:.3f}")
        cells.append(f"**{text}**" if right else text)
    print(f"| {name} | {half} | {k if k > 1 else '1 (none)'} | " + " | ".join(cells) + " |")
print()
for h in GROUPS:
    n, labelled = sets[h]
    if n == 0:
        continue
    parts = [f"{title} {score[(h, s)][0]} / {score[(h, s)][1] / labelled:.4f}" for s, title in SYSTEMS]
    print(f"{h} ({n} sets, {labelled} labelled), right / mean ARI: " + ", ".join(parts))
