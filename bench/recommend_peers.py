#!/usr/bin/python3
"""The scikit-learn peers of the recommended count, each choosing its own
count over 2 to 9 on the same z-scored file: KMeans(n_init = 10) with the
largest silhouette and GaussianMixture(covariance_type = "full") with the
lowest BIC. Prints per file "NAME kmeans COUNT ARI" and "NAME gmm COUNT ARI"
(ARI of the hard clusters against the `class` column at that count).
Fixed seeds: the same numbers on every run.

usage: recommend_peers.py FILE.csv...
"""
import csv
import os
import sys

import numpy as np
from sklearn.cluster import KMeans
from sklearn.metrics import adjusted_rand_score, silhouette_score
from sklearn.mixture import GaussianMixture

COUNTS = range(2, 10)

for file in sys.argv[1:]:
    with open(file, newline="") as f:
        rows = list(csv.reader(f))
    x = np.array([[float(t) for t in r[:-1]] for r in rows[1:]])
    truth = [r[-1] for r in rows[1:]]
    name = os.path.basename(file)[:-4]
    fits = [KMeans(n_clusters=k, n_init=10, random_state=0).fit(x) for k in COUNTS]
    sil = [silhouette_score(x, f.labels_) for f in fits]
    best = fits[int(np.argmax(sil))]
    print(name, "kmeans", best.n_clusters, f"{adjusted_rand_score(truth, best.labels_):.3f}")
    gmms = [GaussianMixture(n_components=k, covariance_type="full", random_state=0).fit(x) for k in COUNTS]
    bic = [g.bic(x) for g in gmms]
    k = int(np.argmin(bic))
    print(name, "gmm", COUNTS[k], f"{adjusted_rand_score(truth, gmms[k].predict(x)):.3f}")
    sys.stdout.flush()
