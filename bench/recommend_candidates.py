#!/usr/bin/python3
"""Candidate rules for the recommended count, measured on the evaluation
sets before one is chosen: reads every count's indices as recommend_eval
--dump wrote them (TREE/counts.csv) and the peers' answers (TREE/peers),
applies each candidate to the counts of one method and prints per half
how many sets it gets right and its mean ARI over the labelled sets (none:
ARI 0), then the same for the held-out sets of the second and of the
third collection alone, beside the peers' figures. -v adds each candidate's count per set.

usage: recommend_candidates.py TREE [METHOD] [-v]
"""
import csv
import glob
import math
import sys
from collections import defaultdict

WEAK = 0.25  # Kaufman and Rousseeuw's bound for weak structure

args = [a for a in sys.argv[1:] if a != "-v"]
tree = args[0]
method = args[1] if len(args) > 1 else "2"
listed = [line.split() for line in open(f"{tree}/csv/halves.txt") if line.strip()]
halves = [(t[0], t[1]) for t in listed]
collection = {t[0]: t[2] if len(t) > 2 else "1" for t in listed}
dims = {name: int(open(f"{tree}/dats/{name}.inz").read().split()[3]) for name, _ in halves}
counts = defaultdict(list)
for r in csv.DictReader(open(f"{tree}/counts.csv")):
    if r["method"] == method:
        counts[r["set"]].append({k: (float(v) if k != "set" else v) for k, v in r.items()})


def finite(v):
    return not math.isnan(v) and not math.isinf(v)


def eligible(rows, name):
    """As the report judges: every cluster max(2, dim + 1) records, no coinciding centres."""
    return [r for r in rows if r["eligible"] == 1]


def eligible_two(rows, name):
    """Every cluster at least 2 records (one variance per dimension), no coinciding centres."""
    need = max(2, dims[name] + 1)
    # Ineligible with clusters large enough: the centres coincide.
    return [r for r in rows if r["smallest"] >= 2 and (r["eligible"] == 1 or r["smallest"] < need)]


def best(rows, key, larger):
    rows = [r for r in rows if finite(r[key])]
    if not rows:
        return None
    return (max if larger else min)(rows, key=lambda r: r[key])


def rule(fs="FS", split="ICL", weak=None, none_by="BIC", floor=None, elig=eligible):  # split: ICL or ICLfull
    """The largest `fs` among the eligible counts, c; below WEAK the lowest
    `weak` instead (when given, with variances); else c + 1 when it is
    `fs`'s second best and `split` (lower is better) prefers it. None when
    nothing is eligible, below `floor`, or when one Gaussian's BIC is no
    larger than every eligible count's `none_by`."""
    def choose(rows, name):
        el = elig(rows, name)
        b = best(el, fs, True)
        if b is None:
            return None
        judge = best(el, none_by, False)
        if judge is not None and finite(rows[0]["bic_one"]) and rows[0]["bic_one"] <= judge[none_by]:
            return None
        if floor is not None and b[fs] < floor:
            return None
        if weak and b[fs] < WEAK:
            w = best(el, weak, False)
            if w is not None:
                return w
        top = sorted([r for r in el if finite(r[fs])], key=lambda r: -r[fs])[:2]
        if split and len(top) == 2 and top[1]["c"] == b["c"] + 1 and finite(top[1][split]) and \
                finite(b[split]) and top[1][split] < b[split]:
            return top[1]
        return b
    return choose


def single(key, larger):
    def choose(rows, name):
        el = eligible(rows, name)
        judge = best(el, "BIC", False)
        if judge is not None and finite(rows[0]["bic_one"]) and rows[0]["bic_one"] <= judge["BIC"]:
            return None
        return best(el, key, larger)
    return choose


def fs_top(n, judge):
    """FS names its n best eligible counts; `judge` (lower is better) picks among them."""
    def choose(rows, name):
        b = rule(split=None)(rows, name)
        if b is None:
            return None
        top = sorted([r for r in eligible(rows, name) if finite(r["FS"])], key=lambda r: -r["FS"])[:n]
        judged = [r for r in top if finite(r[judge])]
        return min(judged, key=lambda r: r[judge]) if judged else b
    return choose


def fs_margin(margin):
    def choose(rows, name):
        b = rule(split=None)(rows, name)
        if b is None:
            return None
        near = [r for r in eligible(rows, name) if finite(r["FS"]) and r["FS"] >= b["FS"] - margin]
        return max(near, key=lambda r: r["c"])
    return choose


def vote(rows, name):
    b = rule(split=None)(rows, name)
    if b is None:
        return None
    el = eligible(rows, name)
    picks = [x["c"] for x in (best(el, "FS", True), best(el, "XB", False), best(el, "ICL", False)) if x]
    for c in picks:
        if picks.count(c) >= 2:
            return next(r for r in el if r["c"] == c)
    return b


CANDIDATES = [
    ("largest FS (>= 0.25)", rule(split=None, floor=WEAK)),
    ("largest FS", rule(split=None)),
    ("lowest BIC", single("BIC", False)),
    ("lowest ICL", single("ICL", False)),
    ("lowest XB", single("XB", False)),
    ("FS top 2, lower ICL", fs_top(2, "ICL")),
    ("FS top 3, lowest ICL", fs_top(3, "ICL")),
    ("largest count within 0.05 of top FS", fs_margin(0.05)),
    ("vote FS, XB, ICL", vote),
    ("before: FS c, c + 1 if 2nd and lower ICL", rule()),
    ("  + weak FS: lowest ICL", rule(weak="ICL")),
    ("  + weak FS: lowest BIC", rule(weak="BIC")),
    ("  + none by ICL", rule(none_by="ICL")),
    ("  + weak FS: lowest ICL, none by ICL (chosen before)", rule(weak="ICL", none_by="ICL")),
    ("  + c + 1 by full-covariance ICL (chosen now)", rule(split="ICLfull", weak="ICL", none_by="ICL")),
    ("  chosen now, weak step by full ICL too", rule(split="ICLfull", weak="ICLfull", none_by="ICL")),
    ("lowest full-covariance ICL", single("ICLfull", False)),
    ("  chosen, eligible from 2 records", rule(weak="ICL", none_by="ICL", elig=eligible_two)),
    ("  chosen without the c + 1 step", rule(split=None, weak="ICL", none_by="ICL")),
    ("  chosen with macro-averaged FS", rule(fs="FSmacro", weak="ICL", none_by="ICL")),
    ("macro-averaged FS", rule(fs="FSmacro", split=None)),
]

peers = defaultdict(dict)
for file in glob.glob(f"{tree}/peers/*.txt"):
    for line in open(file):
        t = line.split()
        if len(t) == 4:
            peers[t[1]][t[0]] = (int(t[2]), float(t[3]))

GROUPS = [("tuning", lambda name, half: half == "tuning"),
          ("held-out", lambda name, half: half == "held-out"),
          ("held-out 2", lambda name, half: half == "held-out" and collection[name] == "2"),
          ("held-out 3", lambda name, half: half == "held-out" and collection[name] == "3"),
          ("held-out 4", lambda name, half: half == "held-out" and collection[name] == "4")]


def score(answer):
    out = {}
    for g, member in GROUPS:
        right = ari = labelled = 0
        for name, half in halves:
            if not member(name, half):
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
        out[g] = (right, ari / labelled if labelled else 0.0)
    return out


def show(title, s):
    print(f"{title:48s} " + "  ".join(f"{g} {s[g][0]:2d} / {s[g][1]:.3f}" for g, _ in GROUPS))


for system, answers in sorted(peers.items()):
    show(f"peer {system}", score(lambda name: answers.get(name, (0, 0.0))))
for title, choose in CANDIDATES:
    def answer(name, choose=choose):
        r = choose(counts[name], name)
        return None if r is None else (int(r["c"]), r["ARI"])
    show(title, score(answer))
    if "-v" in sys.argv:
        print("   ", " ".join(f"{n}={answer(n)[0] if answer(n) else '-'}" for n, _ in halves))
