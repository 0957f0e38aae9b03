#!/usr/bin/python3
"""Candidate rules for the recommended count, measured on the evaluation
sets before one is chosen: reads every count's indices as recommend_eval
--dump wrote them (TREE/counts.csv) and the peers' answers (TREE/peers),
applies each candidate to the counts of one method and prints per half
how many sets it gets right and its mean ARI over the labelled sets (none:
ARI 0), beside the best peer's figures.

usage: recommend_candidates.py TREE [METHOD]
"""
import csv
import glob
import math
import sys
from collections import defaultdict

tree = sys.argv[1]
method = sys.argv[2] if len(sys.argv) > 2 else "2"
halves = [line.split() for line in open(f"{tree}/csv/halves.txt") if line.strip()]
counts = defaultdict(list)
for r in csv.DictReader(open(f"{tree}/counts.csv")):
    if r["method"] == method:
        counts[r["set"]].append({k: (float(v) if k not in ("set",) else v) for k, v in r.items()})


def finite(v):
    return not math.isnan(v) and not math.isinf(v)


def eligible(rows):
    return [r for r in rows if r["eligible"] == 1]


def best(rows, key, larger):
    rows = [r for r in rows if finite(r[key])]
    if not rows:
        return None
    return (max if larger else min)(rows, key=lambda r: r[key])


def gaussian_enough(rows, key="BIC"):
    """One Gaussian for all records at least as good as every eligible count."""
    b = best(eligible(rows), key, False)
    return b is not None and finite(rows[0]["bic_one"]) and rows[0]["bic_one"] <= b[key]


def today(rows, floor=0.25):
    el = eligible(rows)
    b = best(el, "FS", True)
    if b is None or (floor is not None and b["FS"] < floor) or gaussian_enough(rows):
        return None
    return b


def single(key, larger):
    def rule(rows):
        el = eligible(rows)
        if not el or gaussian_enough(rows, key if key in ("BIC", "ICL") else "BIC"):
            return None
        return best(el, key, larger)
    return rule


def fs_top(n, judge, floor=0.25):
    """FS names its n best eligible counts; `judge` (lower is better) picks among them."""
    def rule(rows):
        b = today(rows, floor)
        if b is None:
            return None
        top = sorted([r for r in eligible(rows) if finite(r["FS"])], key=lambda r: -r["FS"])[:n]
        judged = [r for r in top if finite(r[judge])]
        return min(judged, key=lambda r: r[judge]) if judged else b
    return rule


def fs_next(judge, floor=0.25):
    """FS's best count c, or c + 1 when that is FS's second best and `judge`
    (lower is better) prefers it: the silhouette's pull merges two groups."""
    def rule(rows):
        b = today(rows, floor)
        if b is None:
            return None
        top = sorted([r for r in eligible(rows) if finite(r["FS"])], key=lambda r: -r["FS"])[:2]
        if len(top) == 2 and top[1]["c"] == b["c"] + 1 and finite(top[1][judge]) and \
                finite(b[judge]) and top[1][judge] < b[judge]:
            return top[1]
        return b
    return rule


def fs_margin(margin, floor=0.25):
    def rule(rows):
        b = today(rows, floor)
        if b is None:
            return None
        near = [r for r in eligible(rows) if finite(r["FS"]) and r["FS"] >= b["FS"] - margin]
        return max(near, key=lambda r: r["c"])
    return rule


def vote(rows):
    b = today(rows)
    if b is None:
        return None
    el = eligible(rows)
    picks = [x["c"] for x in (best(el, "FS", True), best(el, "XB", False), best(el, "ICL", False)) if x]
    for c in picks:
        if picks.count(c) >= 2:
            return next(r for r in el if r["c"] == c)
    return b


CANDIDATES = [
    ("today: largest FS (>= 0.25)", today),
    ("largest FS, no floor", lambda rows: today(rows, None)),
    ("lowest BIC", single("BIC", False)),
    ("lowest ICL", single("ICL", False)),
    ("lowest XB", single("XB", False)),
    ("FS top 2, lower BIC", fs_top(2, "BIC")),
    ("FS top 2, lower ICL", fs_top(2, "ICL")),
    ("FS top 2, lower ICL, no floor", fs_top(2, "ICL", None)),
    ("FS top 3, lowest ICL", fs_top(3, "ICL")),
    ("FS best c, c + 1 if 2nd and lower ICL", fs_next("ICL")),
    ("FS best c, c + 1 if 2nd and lower ICL, no floor", fs_next("ICL", None)),
    ("FS best c, c + 1 if 2nd and lower BIC, no floor", fs_next("BIC", None)),
    ("FS top 2, lower XB", fs_top(2, "XB")),
    ("largest count within 0.05 of top FS", fs_margin(0.05)),
    ("vote FS, XB, ICL", vote),
]

peers = defaultdict(dict)
for file in glob.glob(f"{tree}/peers/*.txt"):
    for line in open(file):
        t = line.split()
        if len(t) == 4:
            peers[t[1]][t[0]] = (int(t[2]), float(t[3]))


def score(answer):
    out = {}
    for h in ("tuning", "held-out"):
        right = ari = labelled = 0
        for name, half in halves:
            if half != h:
                continue
            k = int(counts[name][0]["true"])
            a = answer(name)
            if k == 1:
                right += a is None
                continue
            labelled += 1
            if a is not None:
                right += a[0] == k
                ari += a[1]
        out[h] = (right, ari / labelled)
    return out


def show(title, s):
    print(f"{title:40s} " + "  ".join(f"{h} {s[h][0]:2d} / {s[h][1]:.3f}" for h in ("tuning", "held-out")))


for system, answers in sorted(peers.items()):
    show(f"peer {system}", score(lambda name: answers.get(name, (0, 0.0))))
for title, rule in CANDIDATES:
    def answer(name, rule=rule):
        r = rule(counts[name])
        return None if r is None else (int(r["c"]), r["ARI"])
    show(title, score(answer))
    if "-v" in sys.argv:
        print("   ", " ".join(f"{n}={answer(n)[0] if answer(n) else '-'}" for n, _ in halves))
