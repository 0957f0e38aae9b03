#!/usr/bin/env bash
# Measures the recommended cluster count on labelled data sets against its
# peers: makes the z-scored sets (bench/make_eval_sets.py), imports each
# with the built fuzzclust-import (cluster range 2-9), searches the
# starting centres with `fuzzclust NAME 2 0`, replays every method with
# fuzzclust-report and lets recommend_eval rate the replay's memberships
# and models; runs the peers on the same files (bench/recommend_peers.R
# and bench/recommend_peers.py) and prints the table of sets x systems
# (bench/recommend_table.py).
#
# usage: bench/recommend_eval.sh BUILD_DIR [TREE]
#   BUILD_DIR  a build configured with -DFUZZCLUST_BENCH=ON
#   TREE       scratch folder (default: a new one under /tmp; kept). Peer
#              results already in TREE/peers are kept; the peers run only
#              on the sets they have no answer for.
set -euo pipefail
build=$(cd "$1" && pwd)
root=$(cd "$(dirname "$0")/.." && pwd)
tree=${2:-$(mktemp -d /tmp/recommend-eval-XXXXXX)}
mkdir -p "$tree/csv" "$tree/dats" "$tree/work" "$tree/peers"
/usr/bin/python3 "$root/bench/make_eval_sets.py" "$tree/csv"
export FUZZCLUST_THREADS=${FUZZCLUST_THREADS:-2} OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1

sets=()
while read -r name _; do
  csv="$tree/csv/$name.csv"
  (cd "$tree/work" && "$build/fuzzclust-import" "$csv" "$name" --label class --clusters 2-9 \
     --force >"$tree/$name.import.txt")
  (cd "$tree/work" && "$build/fuzzclust" "$name" 2 0 </dev/null >"$tree/$name.search.txt")
  for method in 0 1 2; do
    "$build/fuzzclust-report" --dats "$tree/dats" --out "$tree/dats/$name-m$method" \
      --sample 1000 "$name" "$method" >"$tree/$name.m$method.txt" 2>/dev/null
  done
  sets+=("$name")
done <"$tree/csv/halves.txt"
"$build/bench/recommend_eval" --dump "$tree/dats" "${sets[@]}" >"$tree/counts.csv"

# The peers run only on the sets they have no answer for yet.
missing() {
  for name in "${sets[@]}"; do
    cat "$tree"/peers/*.txt 2>/dev/null | grep -q "^$name $1 " || echo "$tree/csv/$name.csv"
  done
}
mapfile -t r_files < <(missing mclust)
mapfile -t py_files < <(missing kmeans)
[ ${#r_files[@]} -eq 0 ] || Rscript "$root/bench/recommend_peers.R" "${r_files[@]}" >>"$tree/peers/r.txt"
[ ${#py_files[@]} -eq 0 ] || /usr/bin/python3 "$root/bench/recommend_peers.py" "${py_files[@]}" >>"$tree/peers/py.txt"
/usr/bin/python3 "$root/bench/recommend_table.py" "$tree"
echo "tree: $tree" >&2
