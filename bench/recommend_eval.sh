#!/usr/bin/env bash
# Measures the report's recommended cluster count on labelled data sets:
# makes them (bench/make_eval_sets.py, plus the bundled iris), imports each
# with the built fuzzclust-import (cluster range 2-9; the real sets
# standardised), searches the starting centres with `fuzzclust NAME 2 0`,
# replays every method with fuzzclust-report and lets recommend_eval rate
# the replay's memberships and models; then the report's own recommendation
# from each replay's summary.csv (bench/recommend_table.py).
#
# usage: bench/recommend_eval.sh BUILD_DIR [TREE]
#   BUILD_DIR  a build configured with -DFUZZCLUST_BENCH=ON
#   TREE       scratch folder (default: a new one under /tmp; kept)
set -euo pipefail
build=$(cd "$1" && pwd)
root=$(cd "$(dirname "$0")/.." && pwd)
tree=${2:-$(mktemp -d /tmp/recommend-eval-XXXXXX)}
mkdir -p "$tree/csv" "$tree/dats" "$tree/work"
/usr/bin/python3 "$root/bench/make_eval_sets.py" "$tree/csv"
cp "$root/examples/iris.csv" "$tree/csv/iris.csv"

sets=()
for csv in "$tree"/csv/*.csv; do
  name=$(basename "$csv" .csv)
  label=class
  extra=()
  case "$name" in
    iris) label=species ;;
    wine|cancer) extra=(--standardize) ;;
  esac
  (cd "$tree/work" && "$build/fuzzclust-import" "$csv" "$name" --label "$label" --clusters 2-9 \
     --force "${extra[@]}" >"$tree/$name.import.txt")
  (cd "$tree/work" && "$build/fuzzclust" "$name" 2 0 </dev/null >"$tree/$name.search.txt")
  for method in 0 1 2; do
    "$build/fuzzclust-report" --dats "$tree/dats" --out "$tree/dats/$name-m$method" \
      --sample 1000 "$name" "$method" >"$tree/$name.m$method.txt" 2>/dev/null
  done
  sets+=("$name")
done
"$build/bench/recommend_eval" "$tree/dats" "${sets[@]}"
/usr/bin/python3 "$root/bench/recommend_table.py" "$tree/dats" "${sets[@]}"
echo "tree: $tree" >&2
