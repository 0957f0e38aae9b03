#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build/fuzz and runs each for a
# bounded time from its seed corpus. Any finding (crash, sanitizer report,
# failed check, leak, timeout) ends the script with a non-zero status; the
# reproducer is left in build/fuzz/findings/<target>/.
#   FUZZ_SECONDS   seconds per target (default 60)
#   FUZZ_JOBS      build jobs (default 8)
#   FUZZ_BUILD     build folder (default build/fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-60}
build=$(realpath -m "${FUZZ_BUILD:-build/fuzz}")

cmake -S . -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Release \
      -DFUZZCLUST_FUZZ=ON -DFUZZCLUST_TESTS=OFF >/dev/null
cmake --build "$build" -j "${FUZZ_JOBS:-8}" --target fuzz_parameter_file fuzz_data_file fuzz_answers fuzz_csv_reader

# Inputs up to 8 KB: enough for a token longer than the reader's 4096-byte
# limit; the data target pads its input across the reader's buffer edge itself.
status=0
for target in parameter_file data_file answers csv_reader; do
  findings="$build/findings/$target"
  work="$build/corpus/$target"   # grows while fuzzing; the committed seeds stay as they are
  mkdir -p "$findings" "$work"
  echo "== fuzz_$target: ${seconds} s"
  if ! "$build/fuzz/fuzz_$target" "$work" "$PWD/fuzz/corpus/$target" \
        -max_total_time="$seconds" -max_len=8192 -timeout=10 -rss_limit_mb=2048 \
        -artifact_prefix="$findings/" -print_final_stats=1 2>"$build/$target.log"; then
    tail -n 40 "$build/$target.log"
    echo "fuzz_$target: finding, see $findings/"
    status=1
  else
    grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb)' "$build/$target.log" || true
  fi
done
exit $status
