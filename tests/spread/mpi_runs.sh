#!/usr/bin/env bash
# Whole runs under mpirun against one process: standard output, exit
# status, every file of the data set (.mem, .zen, the parameter file with
# its appended models), every file the run leaves in its working directory,
# and the report's files must be the same bytes. Then the failures: a rank
# killed during a count (of the program and of the report), an interrupted
# run, a rank that cannot write, a rank without a working directory. The
# same again with the records of every count split over the ranks
# (FUZZCLUST_SPREAD=records), and its refusal of an unknown spread.
#
#   mpi_runs.sh BUILD EXAMPLES CASE...
#     BUILD     the build folder (fuzzclust, fuzzclust-report, fuzzclust-import)
#     EXAMPLES  examples/ of the source tree
#     CASE      same:iris:M, same:blobs:M (M the method), killed, interrupted, unwritable,
#               workdir, report_killed, records:iris:M, records:blobs:M, records:single:M,
#               records_killed, records_interrupted, records_unwritable, records_workdir,
#               spread_value
# Exits 77 (skipped) when the programs were built without MPI or mpirun is missing.
set -uo pipefail
build=$(cd "$1" && pwd) examples=$(cd "$2" && pwd)
shift 2
prog=$build/fuzzclust report=$build/fuzzclust-report import=$build/fuzzclust-import
if ! command -v mpirun >/dev/null || ! grep -q MPI_Init "$prog" 2>/dev/null; then
  echo "skipped: no MPI"
  exit 77
fi
root=$(mktemp -d "${TMPDIR:-/tmp}/fuzzclust-mpi-XXXXXX")
trap 'rm -rf "$root"' EXIT
faults=0
fault() { echo "FAULT: $*"; faults=$((faults + 1)); }

# Each rank with two workers, oversubscribed when the machine is busy.
mpi() { mpirun --allow-run-as-root --oversubscribe -x FUZZCLUST_THREADS=2 "$@"; }
export FUZZCLUST_THREADS=2

# The launches compared with one process: n ranks; n = 3 all working
# elsewhere (FUZZCLUST_WORKDIR, "data.zx" streamed), n = 4 half and half.
launch() {  # launch N PROGRAM ARGS...
  local n=$1 p=$2
  shift 2
  case $n in
    3) mpi -n 3 -x FUZZCLUST_WORKDIR="$root/elsewhere" "$p" "$@" ;;
    4) mpi -n 2 "$p" "$@" : -n 2 env FUZZCLUST_WORKDIR="$root/elsewhere" "$p" "$@" ;;
    *) mpi -n "$n" "$p" "$@" ;;
  esac
}
mkdir -p "$root/elsewhere" "$root/tmp"
# The report's scratch trees (and the private directories beside them) go
# here, where nothing else of the system lands.
export TMPDIR="$root/tmp"

# A fresh tree with data set NAME: dats/, work/.
tree() {  # tree DIR NAME
  rm -rf "$1"
  mkdir -p "$1/dats" "$1/work"
  cp "$root/$2.inz" "$root/$2.ind" "$1/dats/"
  local side
  for side in labels columns; do
    [ -f "$root/$2.$side" ] && cp "$root/$2.$side" "$1/dats/"
  done
  return 0
}

# iris, imported with its species as labels; 20,000 records of four
# blobs, generated (a fixed generator, so every run has the same bytes).
make_sets() {
  (cd "$root" && mkdir -p imp/dats imp/work && cd imp/work &&
    "$import" "$examples/iris.csv" iris --label species --clusters 2-4 >/dev/null) ||
    { echo "import failed"; exit 1; }
  cp "$root/imp/dats/iris."* "$root/"
  awk -v n=20000 'BEGIN { s = 12345; m = 2147483647
    cx[0] = 0; cy[0] = 0; cx[1] = 5; cy[1] = 1; cx[2] = -3; cy[2] = 4; cx[3] = 2; cy[3] = -5
    for (i = 0; i < n; i++) {
      k = i % 4
      for (d = 0; d < 2; d++) { u = 0; for (j = 0; j < 4; j++) { s = (48271 * s) % m; u += s / m }; v[d] = (u - 2) * 1.5 }
      printf "%.4f %.4f\n", cx[k] + v[0], cy[k] + v[1] } }' >"$root/blobs.ind"
  echo "20000 2 4 2" >"$root/blobs.inz"
  # Stored models for the blobs (start mode 1 without a search first), a
  # data set of one count (its records spread without being asked), and
  # 300,000 records, whose passes last long enough to kill a rank in one.
  (echo "20000 2 4 2"; echo "-1.22 1.64"; echo "3.85 -1.18"; echo "0.02 0.15"; echo "2.36 -4.43"
    echo "-1.73 3.66"; echo "4.99 1.02"; echo "0.01 -0.03"; echo "1.99 -5.01"; echo "-3.00 3.98") \
    >"$root/blobs.models"
  cp "$root/blobs.ind" "$root/single.ind"
  (echo "20000 3 3 2"; echo "-3.00 3.98"; echo "4.99 1.02"; echo "1.99 -5.01") >"$root/single.inz"
  awk -v n=300000 'BEGIN { s = 12345; m = 2147483647
    for (i = 0; i < n; i++) {
      k = i % 4
      for (d = 0; d < 2; d++) { s = (48271 * s) % m; v[d] = s / m * 3 + k * (2 * d - 1) * 2 }
      printf "%.4f %.4f\n", v[0], v[1] } }' >"$root/big.ind"
  (echo "300000 2 4 2"; tail -n +2 "$root/blobs.models") >"$root/big.inz"
}

# Runs in tree DIR: the program as one process or with N ranks.
run_in() {  # run_in DIR N|one PROGRAM ARGS...
  local dir=$1 n=$2
  shift 2
  (cd "$dir/work" &&
    if [ "$n" = one ]; then "$@"; else launch "$n" "$@"; fi <"/dev/null" >"$dir/out.txt" 2>"$dir/err.txt"
    printf '\nstatus %s\n' $? >>"$dir/out.txt")
}

same_trees() {  # same_trees WHAT ONE SPREAD
  sed -i "s|$3/|$2/|g" "$3/out.txt"
  if ! diff -r -x err.txt "$2" "$3" >"$root/diff.txt"; then
    fault "$1: differs from one process"
    head -20 "$root/diff.txt"
    tail -5 "$3/err.txt"
  fi
}

# Program and report, both start modes, against one process.
same_case() {  # same_case NAME METHOD
  local name=$1 m=$2 base="$root/$1-$2"
  # One process searching: the reference of start mode 0, and its models
  # those of start mode 1.
  tree "$base-models" "$name"
  run_in "$base-models" one "$prog" "$name" "$m" 0
  for start in 0 1; do
    local ranks="1 2 3 4"
    # The search of 20,000 records is long; -n 1 is one process anyway.
    [ "$name" = blobs ] && [ $start = 0 ] && ranks="2 3 4"
    rm -rf "$base-one"
    if [ $start = 0 ]; then
      cp -r "$base-models" "$base-one"
    else
      tree "$base-one" "$name"
      cp "$base-models/dats/$name.inz" "$base-one/dats/"
      run_in "$base-one" one "$prog" "$name" "$m" $start
    fi
    grep -q "^status 0" "$base-one/out.txt" || fault "$name $m $start: one process failed"
    for n in $ranks; do
      tree "$base-$n" "$name"
      [ $start = 1 ] && cp "$base-models/dats/$name.inz" "$base-$n/dats/"
      run_in "$base-$n" "$n" "$prog" "$name" "$m" $start
      same_trees "fuzzclust $name $m $start -n $n" "$base-one" "$base-$n"
    done
  done
  # The report, on the data set with its models, stored and searched.
  for start in stored search; do
    local ranks="1 2 3 4"
    # Searched again on 20,000 records: with one method, on three ranks.
    if [ "$name" = blobs ] && [ $start = search ]; then
      [ "$m" = 2 ] || continue
      ranks="3"
    fi
    rm -rf "$base-rone"; cp -r "$base-models" "$base-rone"; rm -f "$base-rone/out.txt" "$base-rone/err.txt"
    run_in "$base-rone" one "$report" "$name" "$m" --start $start --out ../report
    grep -q "^status 0" "$base-rone/out.txt" || fault "report $name $m $start: one process failed"
    for n in $ranks; do
      rm -rf "$base-r$n"; cp -r "$base-models" "$base-r$n"; rm -f "$base-r$n/out.txt" "$base-r$n/err.txt"
      run_in "$base-r$n" "$n" "$report" "$name" "$m" --start $start --out ../report
      same_trees "fuzzclust-report $name $m $start -n $n" "$base-rone" "$base-r$n"
    done
  done
  leftovers "$root/elsewhere" "$root/tmp"
  [ -z "$(find "$root/tmp" -maxdepth 1 -name 'fuzzclust-report-*')" ] ||
    fault "report scratch trees left: $(ls "$root/tmp")"
}

# No private directory of a rank may stay behind.
leftovers() {
  if [ -n "$(find "$@" -name '.fuzzclust-rank*' 2>/dev/null)" ]; then
    fault "private directories left: $(find "$@" -name '.fuzzclust-rank*')"
  fi
}

# The rank's process id among mpirun's children.
rank_pid() {  # rank_pid MPIRUN_PID RANK
  local p
  for p in $(pgrep -P "$1"); do
    tr '\0' '\n' <"/proc/$p/environ" 2>/dev/null | grep -qx "OMPI_COMM_WORLD_RANK=$2" && echo "$p"
  done
}

# Waits until a file matching the pattern exists (at most 60 s).
await() {
  local i
  for i in $(seq 600); do
    compgen -G "$1" >/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# Rank 1 killed while it searches its count: rank 0 names the counts in
# flight and their ranks and ends with status 1; the data set is as it was
# (nothing appended, no result file, no temporary file); the next run on
# the working directory removes what the killed rank left.
killed_case() {
  local dir="$root/killed"
  tree "$dir" blobs
  (cd "$dir/work" && exec mpirun --allow-run-as-root --oversubscribe -x FUZZCLUST_THREADS=1 -n 3 \
     "$prog" blobs 2 0 </dev/null >"$dir/out.txt" 2>"$dir/err.txt") &
  local mp=$!
  await "$dir/work/.fuzzclust-rank1-*/sum5.zw" || fault "killed: rank 1 never started a count"
  local r1
  r1=$(rank_pid $mp 1)
  [ -n "$r1" ] && kill -KILL "$r1"
  wait $mp
  local last
  last=$(grep -v '^$' "$dir/out.txt" | tail -1)
  case $last in
    "Fehler: Lauf abgebrochen"*"auf Rang 1"*) ;;
    *) fault "killed: last line '$last'" ;;
  esac
  cmp -s "$dir/dats/blobs.inz" "$root/blobs.inz" || fault "killed: parameter file changed"
  [ -z "$(ls "$dir/dats" | grep -v '^blobs\.in[dz]$')" ] || fault "killed: files in dats: $(ls "$dir/dats")"
  # The launcher stops the other ranks with SIGTERM and SIGKILL one second
  # later; on a busy machine (the tests run side by side) that can come
  # before their handlers are through, so what they leave is checked after
  # the next run, which removes it (SIGTERM alone: interrupted_case).
  # The next run: what the killed rank left goes.
  cp "$root/blobs.inz" "$dir/dats/"
  (cd "$dir/work" && mpirun --allow-run-as-root --oversubscribe -x FUZZCLUST_THREADS=2 -n 2 \
     "$prog" blobs 0 0 </dev/null >/dev/null 2>&1) || fault "killed: the next run failed"
  leftovers "$dir/work"
}

# The report's rank 1 killed while it searches its count: it was replaying
# a count of its own, so rank 0 names it and ends with status 1; no report
# folder is made, no scratch tree and no private directory of the ranks
# still running stays, the data set is as it was.
report_killed_case() {
  local dir="$root/report-killed"
  tree "$dir" blobs
  (cd "$dir/work" && exec mpirun --allow-run-as-root --oversubscribe -x FUZZCLUST_THREADS=1 -n 3 \
     "$report" blobs 2 --start search --out ../report </dev/null >"$dir/out.txt" 2>"$dir/err.txt") &
  local mp=$!
  await "$root/tmp/.fuzzclust-rank1-*/sum5.zw" || fault "report killed: rank 1 never started a count"
  local r1
  r1=$(rank_pid $mp 1)
  [ -n "$r1" ] && kill -KILL "$r1"
  wait $mp
  local last
  last=$(grep -v '^$' "$dir/out.txt" | tail -1)
  case $last in
    "Fehler: Lauf abgebrochen"*"auf Rang 1"*) ;;
    *) fault "report killed: last line '$last'" ;;
  esac
  [ -e "$dir/report" ] && fault "report killed: report folder made: $(ls "$dir/report")"
  cmp -s "$dir/dats/blobs.inz" "$root/blobs.inz" || fault "report killed: parameter file changed"
  [ -z "$(ls "$dir/dats" | grep -v '^blobs\.in[dz]$')" ] || fault "report killed: files in dats: $(ls "$dir/dats")"
  sleep 1
  [ -z "$(find "$root/tmp" -maxdepth 1 \( -name 'fuzzclust-report-*' -o -name '.fuzzclust-rank[02]-*' \))" ] ||
    fault "report killed: left in TMPDIR: $(ls -A "$root/tmp")"
  # What the killed rank itself left is no other run's to remove.
  rm -rf "$root"/tmp/.fuzzclust-rank1-*
}

# SIGTERM to mpirun during the counts: every rank removes its files.
interrupted_case() {
  local dir="$root/interrupted"
  tree "$dir" blobs
  (cd "$dir/work" && exec mpirun --allow-run-as-root --oversubscribe -x FUZZCLUST_THREADS=1 \
     -x FUZZCLUST_WORKDIR="$root/elsewhere" -n 3 \
     "$prog" blobs 2 0 </dev/null >"$dir/out.txt" 2>"$dir/err.txt") &
  local mp=$!
  await "$root/elsewhere/.fuzzclust-rank2-*/sum5.zw" || fault "interrupted: rank 2 never started"
  kill -TERM $mp
  wait $mp
  sleep 1
  leftovers "$dir/work" "$root/elsewhere"
  [ -z "$(ls "$dir/dats" | grep -v '^blobs\.in[dz]$')" ] || fault "interrupted: files in dats: $(ls "$dir/dats")"
  cmp -s "$dir/dats/blobs.inz" "$root/blobs.inz" || fault "interrupted: parameter file changed"
}

# Rank 1 cannot write its scratch files (a file size limit of 2 KB: the
# weights of 150 records of two or more clusters do not fit): the run stops
# at the first count that failed there, in count order, naming the rank and
# the count; the counts before it are written as one process writes them,
# and the data set holds nothing else.
unwritable_case() {
  local dir="$root/unwritable" ref="$root/unwritable-one"
  tree "$ref" iris
  run_in "$ref" one "$prog" iris 0 0
  tree "$dir" iris
  cp "$ref/dats/iris.inz" "$dir/dats/"
  (cd "$dir/work" && mpi -n 1 "$prog" iris 0 1 : -n 1 \
     bash -c 'trap "" XFSZ; ulimit -f 2; exec "$0" "$@"' "$prog" iris 0 1 \
     </dev/null >"$dir/out.txt" 2>"$dir/err.txt")
  local status=$? last
  [ $status = 1 ] || fault "unwritable: mpirun status $status"
  last=$(grep -v '^$' "$dir/out.txt" | tail -1)
  local c=${last#Fehler: Rang 1 (Clusterzahl }
  c=${c%%)*}
  case $c in
    [2-4]) ;;
    *) fault "unwritable: last line '$last'"; c=2 ;;
  esac
  local k
  for k in 2 3 4; do
    for ext in mem zen; do
      if [ $k -lt "$c" ]; then
        cmp -s "$dir/dats/irisc$k.$ext" "$ref/dats/irisc$k.$ext" || fault "unwritable: irisc$k.$ext"
      elif [ -e "$dir/dats/irisc$k.$ext" ]; then
        fault "unwritable: irisc$k.$ext written"
      fi
    done
  done
  cmp -s "$dir/dats/iris.inz" "$ref/dats/iris.inz" || fault "unwritable: parameter file changed"
  [ -z "$(find "$dir/dats" -name '*.tmp.*')" ] || fault "unwritable: temporary files left"
  leftovers "$dir/work"
}

# A rank whose working directory does not exist: refused before any count.
workdir_case() {
  local dir="$root/workdir"
  tree "$dir" iris
  (cd "$dir/work" && mpi -n 2 "$prog" iris 2 0 : -n 1 env FUZZCLUST_WORKDIR="$root/none" \
     "$prog" iris 2 0 </dev/null >"$dir/out.txt" 2>"$dir/err.txt")
  local status=$?
  [ $status = 1 ] || fault "workdir: mpirun status $status"
  local want="Fehler: Rang 2 ($(hostname)): Arbeitsverzeichnis $root/none (FUZZCLUST_WORKDIR) gibt es nicht; keine Clusterzahl wurde begonnen"
  [ "$(tail -1 "$dir/out.txt")" = "$want" ] || fault "workdir: last line '$(tail -1 "$dir/out.txt")'"
  grep -q "^Center" "$dir/out.txt" && fault "workdir: a count was started"
  [ -z "$(ls "$dir/dats" | grep -v '^iris\.\(in[dz]\|labels\|columns\)$')" ] || fault "workdir: files in dats"
  cmp -s "$dir/dats/iris.inz" "$root/iris.inz" || fault "workdir: parameter file changed"
  leftovers "$dir/work"
}

# The records of every count split over the ranks: the program, both start
# modes, against one process (a search of 20,000 records once, on two ranks).
records_case() {  # records_case NAME METHOD
  local name=$1 m=$2 base="$root/rec-$1-$2"
  for start in 0 1; do
    local ranks="1 2 3 4"
    [ "$name" != iris ] && [ $start = 0 ] && ranks="2"
    tree "$base-one" "$name"
    [ $start = 1 ] && [ -f "$root/$name.models" ] && cp "$root/$name.models" "$base-one/dats/$name.inz"
    [ $start = 1 ] && [ "$name" = iris ] && cp "$root/rec-models-iris.inz" "$base-one/dats/iris.inz"
    cp "$base-one/dats/$name.inz" "$root/rec-start.inz"
    run_in "$base-one" one "$prog" "$name" "$m" $start
    grep -q "^status 0" "$base-one/out.txt" || fault "records $name $m $start: one process failed"
    [ "$name" = iris ] && [ $start = 0 ] && cp "$base-one/dats/iris.inz" "$root/rec-models-iris.inz"
    for n in $ranks; do
      tree "$base-$n" "$name"
      cp "$root/rec-start.inz" "$base-$n/dats/$name.inz"
      # A single count spreads its records by itself.
      if [ "$name" = single ]; then
        run_in "$base-$n" "$n" "$prog" "$name" "$m" $start
      else
        FUZZCLUST_SPREAD=records run_in "$base-$n" "$n" "$prog" "$name" "$m" $start
      fi
      same_trees "records: fuzzclust $name $m $start -n $n" "$base-one" "$base-$n"
    done
  done
  leftovers "$root/elsewhere" "$root/tmp"
}

# Rank 1 killed during a pass of a count whose records are split: rank 0
# names the count, the run ends with status 1, the data set is as it was;
# the next run removes what the killed rank left.
records_killed_case() {
  local dir="$root/records-killed"
  tree "$dir" big
  (cd "$dir/work" && FUZZCLUST_SPREAD=records exec mpirun --allow-run-as-root --oversubscribe \
     -x FUZZCLUST_THREADS=1 -n 3 "$prog" big 2 1 </dev/null >"$dir/out.txt" 2>"$dir/err.txt") &
  local mp=$!
  await "$dir/work/.fuzzclust-rank1-*/data.zw" || fault "records killed: rank 1 never began a pass"
  local r1
  r1=$(rank_pid $mp 1)
  [ -n "$r1" ] && kill -KILL "$r1"
  wait $mp
  local status=$? last
  [ $status != 0 ] || fault "records killed: mpirun status 0"
  last=$(grep -v '^$' "$dir/out.txt" | tail -1)
  case $last in
    "Fehler: Lauf abgebrochen"*"Clusterzahl "[234]" (Datensaetze auf Rang 0 bis 2)") ;;
    *) fault "records killed: last line '$last'" ;;
  esac
  cmp -s "$dir/dats/big.inz" "$root/big.inz" || fault "records killed: parameter file changed"
  [ -z "$(ls "$dir/dats" | grep -v '^big\.in[dz]$\|^bigc[234]\.\(mem\|zen\|state\)$')" ] ||
    fault "records killed: files in dats: $(ls "$dir/dats")"
  [ -z "$(find "$dir/dats" -name '*.tmp.*')" ] || fault "records killed: temporary files left"
  (cd "$dir/work" && FUZZCLUST_SPREAD=records mpirun --allow-run-as-root --oversubscribe \
     -x FUZZCLUST_THREADS=2 -n 2 "$prog" big 0 1 </dev/null >/dev/null 2>&1)
  leftovers "$dir/work"
}

# SIGTERM to mpirun during a pass of a count whose records are split:
# every rank removes its files, the data set is as it was.
records_interrupted_case() {
  local dir="$root/records-interrupted"
  tree "$dir" big
  (cd "$dir/work" && FUZZCLUST_SPREAD=records exec mpirun --allow-run-as-root --oversubscribe \
     -x FUZZCLUST_THREADS=1 -x FUZZCLUST_WORKDIR="$root/elsewhere" -n 3 \
     "$prog" big 1 1 </dev/null >"$dir/out.txt" 2>"$dir/err.txt") &
  local mp=$!
  await "$root/elsewhere/.fuzzclust-rank2-*/data.zw" || fault "records interrupted: rank 2 never began"
  kill -TERM $mp
  wait $mp
  sleep 1
  leftovers "$dir/work" "$root/elsewhere"
  # The counts written before the signal, if any, are whole; nothing else.
  [ -z "$(ls "$dir/dats" | grep -v '^big\.in[dz]$\|^bigc[234]\.\(mem\|zen\|state\)$')" ] ||
    fault "records interrupted: files in dats: $(ls "$dir/dats")"
  [ -z "$(find "$dir/dats" -name '*.tmp.*')" ] || fault "records interrupted: temporary files left"
  cmp -s "$dir/dats/big.inz" "$root/big.inz" || fault "records interrupted: parameter file changed"
}

# Rank 1 cannot write its weights of three clusters (a file size limit of
# 200 KB: its share of the data, 160 KB, and of the weights of two
# clusters fit): the run stops at count 3 naming the rank and the count;
# count 2 is written as one process writes it, nothing of count 3 or 4.
records_unwritable_case() {
  local dir="$root/records-unwritable" ref="$root/records-unwritable-one"
  tree "$ref" blobs
  cp "$root/blobs.models" "$ref/dats/blobs.inz"
  run_in "$ref" one "$prog" blobs 0 1
  tree "$dir" blobs
  cp "$root/blobs.models" "$dir/dats/blobs.inz"
  (cd "$dir/work" && FUZZCLUST_SPREAD=records mpi -n 1 "$prog" blobs 0 1 : -n 1 \
     bash -c 'trap "" XFSZ; ulimit -f 200; exec "$0" "$@"' "$prog" blobs 0 1 \
     </dev/null >"$dir/out.txt" 2>"$dir/err.txt")
  local status=$? last
  [ $status = 1 ] || fault "records unwritable: mpirun status $status"
  last=$(grep -v '^$' "$dir/out.txt" | tail -1)
  case $last in
    "Fehler: Rang 1 (Clusterzahl 3): "*) ;;
    *) fault "records unwritable: last line '$last'" ;;
  esac
  for ext in mem zen; do
    cmp -s "$dir/dats/blobsc2.$ext" "$ref/dats/blobsc2.$ext" || fault "records unwritable: blobsc2.$ext"
    for k in 3 4; do
      [ -e "$dir/dats/blobsc$k.$ext" ] && fault "records unwritable: blobsc$k.$ext written"
    done
  done
  [ -z "$(find "$dir/dats" -name '*.tmp.*')" ] || fault "records unwritable: temporary files left"
  leftovers "$dir/work"
}

# A rank whose working directory does not exist, records split: refused
# before anything is written.
records_workdir_case() {
  local dir="$root/records-workdir"
  tree "$dir" iris
  (cd "$dir/work" && FUZZCLUST_SPREAD=records mpi -n 2 "$prog" iris 2 0 : -n 1 \
     env FUZZCLUST_WORKDIR="$root/none" "$prog" iris 2 0 </dev/null >"$dir/out.txt" 2>"$dir/err.txt")
  local status=$?
  [ $status = 1 ] || fault "records workdir: mpirun status $status"
  local want="Fehler: Rang 2 ($(hostname)): Arbeitsverzeichnis $root/none (FUZZCLUST_WORKDIR) gibt es nicht; keine Clusterzahl wurde begonnen"
  [ "$(tail -1 "$dir/out.txt")" = "$want" ] || fault "records workdir: last line '$(tail -1 "$dir/out.txt")'"
  grep -q "^Center" "$dir/out.txt" && fault "records workdir: a count was started"
  cmp -s "$dir/dats/iris.inz" "$root/iris.inz" || fault "records workdir: parameter file changed"
  leftovers "$dir/work"
}

# An unknown FUZZCLUST_SPREAD: one line naming it and the two allowed,
# status 1, nothing written, with one process and under mpirun.
spread_value_case() {
  local dir="$root/spread-value" n
  local want="Fehler: FUZZCLUST_SPREAD=rows ist keine der erlaubten Verteilungen: counts (die Clusterzahlen auf die Raenge verteilen, die Vorgabe) oder records (die Datensaetze jeder Clusterzahl auf die Raenge verteilen); die Variable richtig setzen oder weglassen"
  for n in one 2; do
    tree "$dir" iris
    FUZZCLUST_SPREAD=rows run_in "$dir" $n "$prog" iris 0 0
    [ "$(cat "$dir/out.txt")" = "$want"$'\n\nstatus 1' ] || fault "spread value -n $n: '$(cat "$dir/out.txt")'"
    [ -z "$(ls -A "$dir/work")" ] || fault "spread value -n $n: written: $(ls -A "$dir/work")"
    [ -z "$(ls "$dir/dats" | grep -v '^iris\.\(in[dz]\|labels\|columns\)$')" ] || fault "spread value -n $n: files in dats"
  done
}

make_sets
for c in "$@"; do
  case $c in
    same:*:*) IFS=: read -r _ name m <<<"$c"; same_case "$name" "$m" ;;
    records:*:*) IFS=: read -r _ name m <<<"$c"; records_case "$name" "$m" ;;
    records_killed) records_killed_case ;;
    records_interrupted) records_interrupted_case ;;
    records_unwritable) records_unwritable_case ;;
    records_workdir) records_workdir_case ;;
    spread_value) spread_value_case ;;
    killed) killed_case ;;
    report_killed) report_killed_case ;;
    unwritable) unwritable_case ;;
    interrupted) interrupted_case ;;
    workdir) workdir_case ;;
    *) fault "unknown case $c" ;;
  esac
done
[ $faults = 0 ] && echo "mpi_runs: $* the same"
exit $((faults > 0))
