#!/bin/sh
# Instructions per publish of both sides of bench_nats_publish, counted by callgrind: a figure that the
# machine's load does not move. Usage: bench/nats/count_instructions.sh build/release/bench/nats/bench_nats_publish
set -eu
bench=${1:?the bench_nats_publish binary}
out=$(mktemp)
trap 'rm -f "$out"' EXIT
valgrind --tool=callgrind --callgrind-out-file="$out" "$bench" --benchmark_filter='/0/' >/dev/null 2>&1
# In the caller tree each block names a function on its "*" line (with its inclusive cost) after one "<" line
# per caller (with the number of calls).
callgrind_annotate --inclusive=yes --tree=caller "$out" 2>/dev/null | awk '
  function number(text) { gsub(",", "", text); return text + 0 }
  /^$/ { calls = 0; next }
  / < / && match($0, /\(([0-9,]+)x\)/) { calls += number(substr($0, RSTART + 1, RLENGTH - 3)); next }
  / \* / && /\(anonymous namespace\)::publish_(raw|supervised)\(/ {
    side = ($0 ~ /publish_raw/) ? "raw" : "supervised"
    per_call[side] = number($1) / calls
  }
  END {
    printf "instructions per publish: raw nats.c %.1f, supervised %.1f, raw / supervised %.1f %%\n",
           per_call["raw"], per_call["supervised"], 100 * per_call["raw"] / per_call["supervised"]
  }'
