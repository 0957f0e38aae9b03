#!/usr/bin/python3
"""Prints the expected values of tests/report/validity_test.cpp, computed
independently with numpy and scikit-learn (Debian's python3-sklearn): the
fuzzy silhouette of the 21 records with memberships 1/d^2 to three fixed
centres (sklearn's silhouette_samples, weights u1 - u2), and the
log-likelihood and BIC of a diagonal Gaussian mixture (sklearn's
GaussianMixture with the parameters set, its score and bic)."""
import numpy as np
from sklearn.metrics import silhouette_samples
from sklearn.mixture import GaussianMixture

X = np.array([
    [0.00, 0.24], [-0.22, -0.71], [-0.36, -0.79], [0.05, 1.07], [-0.39, -0.50], [0.39, 0.29],
    [0.08, -0.74], [-0.02, 0.56], [-1.08, -0.37], [2.10, -0.29], [2.16, 0.76], [2.73, 1.27],
    [4.16, 0.81], [1.48, 0.46], [3.95, 1.11], [2.47, 0.52], [0.41, 4.51], [1.64, 4.52],
    [0.98, 5.53], [0.65, 4.93], [1.07, 5.04]])
V = np.array([[0.0, 0.0], [4.0, 1.0], [1.0, 5.0]])
VAR = np.array([[0.5, 0.7], [1.2, 0.4], [0.3, 0.9]])
W = np.array([0.45, 0.33, 0.22])

d2 = ((X[:, None, :] - V[None, :, :]) ** 2).sum(axis=2)
u = (1 / d2) / (1 / d2).sum(axis=1, keepdims=True)
hard = u.argmax(axis=1)
top2 = np.sort(u, axis=1)[:, -2:]
gap = top2[:, 1] - top2[:, 0]
s = silhouette_samples(X, hard)
print(f"FS  {(gap * s).sum() / gap.sum()!r}")
# Averaged within each cluster first, then over the clusters.
print(f"FSM {np.mean([(gap * s)[hard == i].sum() / gap[hard == i].sum() for i in range(3)])!r}")

gm = GaussianMixture(n_components=3, covariance_type="diag")
gm.weights_, gm.means_, gm.covariances_ = W, V, VAR
gm.precisions_cholesky_ = 1 / np.sqrt(VAR)
print(f"LL  {gm.score(X) * len(X)!r}")
print(f"BIC {gm.bic(X)!r}")
# ICL: BIC plus twice the sum of -ln of each record's largest posterior.
print(f"ICL {gm.bic(X) - 2 * np.log(gm.predict_proba(X).max(axis=1)).sum()!r}")
