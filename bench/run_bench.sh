#!/usr/bin/env bash
# Whole runs of the program, all threads against one: seeded blobs at
# (1e6, 4, 3) and (1e6, 16, 10) imported once, the centres searched and
# stored by one run, then `fuzzclust NAME M 1` (the stored centres, so
# every run makes the same passes) timed with FUZZCLUST_THREADS=1 and with
# it unset, methods 0 and 1, median of 3 each. Standard output and every
# result file must be the same bytes at both thread counts. Goal: all
# threads at most 1/10 of one at (1e6, 16, 10), 1/7 at (1e6, 4, 3).
# First, for each size, the conversion of NAME.ind into data.zx alone: a
# run of a second data set on the same .ind (a hard link) whose count range
# is empty, so it converts and stops (the data set's digest, one more read
# of the .ind, is part of it); data.zx must be the same bytes.
#   bench/run_bench.sh [BUILD] [REPEATS] [RECORDS]   (default build/bench, 3, 1000000)
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "${1:-$repo/build/bench}")
repeats=${2:-3}
records=${3:-1000000}
py=/usr/bin/python3
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/work" "$tree/dats"
cd "$tree"
echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"
now() { date +%s.%N; }
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
fails=0
# The median of REPEATS runs, in seconds: time_runs THREADS NAME METHOD START OUT
time_runs() {
  local threads=$1 times=() r t0 t1
  for ((r = 0; r < repeats; ++r)); do
    t0=$(now)
    if [ "$threads" = 1 ]; then
      (cd work && FUZZCLUST_THREADS=1 "$build/fuzzclust" "$2" "$3" "$4" </dev/null >"../$5")
    else
      (cd work && env -u FUZZCLUST_THREADS "$build/fuzzclust" "$2" "$3" "$4" </dev/null >"../$5")
    fi
    t1=$(now)
    times+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')")
  done
  printf '%s\n' "${times[@]}" | median
}
for case in "$records 4 3" "$records 16 10"; do
  set -- $case
  n=$1 dim=$2 c=$3 name=b${dim}x$c
  "$py" - "$n" "$dim" "$c" "$name.csv" <<'PY'
import sys
import numpy as np
n, dim, c, out = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
rng = np.random.default_rng(11)
centres = rng.uniform(-10, 10, size=(c, dim))
spread = rng.uniform(0.5, 2.0, size=(c, dim))
k = rng.integers(0, c, size=n)
x = centres[k] + spread[k] * rng.standard_normal((n, dim))
np.savetxt(out, x, delimiter=",", fmt="%.10g",
           header=",".join(f"x{i + 1}" for i in range(dim)), comments="")
PY
  (cd work && "$build/fuzzclust-import" "../$name.csv" "$name" --clusters "$c-$c" >/dev/null &&
     "$build/fuzzclust" "$name" 0 0 </dev/null >/dev/null)
  ln -f "dats/$name.ind" "dats/${name}c.ind"
  echo "$n 2 1 $dim" >"dats/${name}c.inz"
  one=$(time_runs 1 "${name}c" 0 1 conv.1)
  md5sum work/data.zx >conv.files.1
  all=$(time_runs all "${name}c" 0 1 conv.all)
  md5sum work/data.zx >conv.files.all
  same=identical
  cmp -s conv.1 conv.all && cmp -s conv.files.1 conv.files.all || { same=DIFFERENT; fails=1; }
  rm -f "dats/${name}c.ind" "dats/${name}c.inz"
  awk -v n="$n" -v d="$dim" -v a="$one" -v b="$all" -v s="$same" \
      -v load="$(cut -d' ' -f1 /proc/loadavg)" 'BEGIN {
    printf "(%d, %d) conversion: one thread %.2f s, all threads %.2f s: 1/%.1f; bytes %s; load %s\n",
           n, d, a, b, a / b, s, load }'
  for method in 0 1; do
    declare -A took=()
    for threads in 1 all; do
      took[$threads]=$(time_runs "$threads" "$name" "$method" 1 "out.$threads")
      md5sum dats/* work/* >"files.$threads"
    done
    same=identical
    cmp -s out.1 out.all && cmp -s files.1 files.all || { same=DIFFERENT; fails=1; }
    goal=7
    [ "$dim" = 16 ] && goal=10
    awk -v n="$n" -v d="$dim" -v c="$c" -v m="$method" -v a="${took[1]}" -v b="${took[all]}" \
        -v g="$goal" -v s="$same" -v load="$(cut -d' ' -f1 /proc/loadavg)" 'BEGIN {
      printf "(%d, %d, %d) method %d: one thread %.2f s, all threads %.2f s: 1/%.1f, goal at most 1/%d %s; bytes %s; load %s\n",
             n, d, c, m, a, b, a / b, g, (a / b >= g) ? "met" : "MISSED", s, load }'
  done
done
exit $fails
