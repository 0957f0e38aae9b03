#!/usr/bin/env bash
# The analyst's whole path against the peer an analyst would pick, timed
# side by side in one run: fuzzclust-import + fuzzclust NAME 2 0 +
# fuzzclust-report NAME 2 on 200,000 x 8 blobs (scikit-learn's make_blobs,
# 5 centres, cluster_std 0.5 to 2.0, random_state 7, z-scored, counts 2 to
# 9), against scikit-learn's GaussianMixture(covariance_type="full") fitted
# for k = 2 to 9 with the lowest BIC. Goal: ours at most 0.5 x the peer.
#   bench/path_bench.sh [BUILD]      (default build/bench; needs python3-sklearn)
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "${1:-$repo/build/bench}")
py=/usr/bin/python3   # Debian's, which has python3-sklearn
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/work"
cd "$tree"
"$py" - <<'PY'
import numpy as np
from sklearn.datasets import make_blobs
x, y = make_blobs(n_samples=200000, n_features=8, centers=5,
                  cluster_std=np.linspace(0.5, 2.0, 5), random_state=7)
x = (x - x.mean(axis=0)) / x.std(axis=0, ddof=1)
np.savetxt("blobs.csv", x, delimiter=",", fmt="%.10g",
           header=",".join(f"x{i + 1}" for i in range(8)), comments="")
np.save("blobs.npy", x)
PY
now() { date +%s.%N; }
echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"
cd work
t0=$(now)
"$build/fuzzclust-import" ../blobs.csv blobs --clusters 2-9 >/dev/null
t1=$(now)
"$build/fuzzclust" blobs 2 0 </dev/null >/dev/null
t2=$(now)
"$build/fuzzclust-report" blobs 2 >/dev/null 2>&1
t3=$(now)
cd ..
peer=$("$py" - <<'PY'
import time
import numpy as np
from sklearn.mixture import GaussianMixture
x = np.load("blobs.npy")
t = time.perf_counter()
bics = [GaussianMixture(n_components=k, covariance_type="full", random_state=0).fit(x).bic(x)
        for k in range(2, 10)]
print(f"{time.perf_counter() - t:.2f} {2 + int(np.argmin(bics))}")
PY
)
awk -v t0="$t0" -v t1="$t1" -v t2="$t2" -v t3="$t3" -v peer="$peer" 'BEGIN {
  split(peer, p, " ");
  ours = t3 - t0;
  printf "fuzzclust: import %.2f s, run %.2f s, report %.2f s, path %.2f s\n", t1 - t0, t2 - t1, t3 - t2, ours;
  printf "GaussianMixture(full), k = 2..9: %.2f s (lowest BIC at k = %d)\n", p[1], p[2];
  printf "path / peer %.2f: goal at most 0.5 %s\n", ours / p[1], ours / p[1] <= 0.5 ? "met" : "missed";
  printf "report / run %.2f: goal at most 0.5 %s\n", (t3 - t2) / (t2 - t1), (t3 - t2) / (t2 - t1) <= 0.5 ? "met" : "missed";
}'
