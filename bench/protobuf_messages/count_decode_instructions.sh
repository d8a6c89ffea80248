#!/bin/sh
# Instructions per decode of both sides of protobuf_decode_bench, counted by callgrind for each message: a
# figure that the machine's load does not move.
# Usage: bench/protobuf_messages/count_decode_instructions.sh build/release/bench/protobuf_messages/protobuf_decode_bench
set -eu
bench=${1:?the protobuf_decode_bench binary}
out=$(mktemp)
trap 'rm -f "$out"' EXIT
printf '%-20s %14s %14s %8s\n' message korva libprotobuf ratio
for message in SensorResult ModuleInformation CreateJobRequestV5 PackedBatch; do
  valgrind --tool=callgrind --callgrind-out-file="$out" "$bench" --benchmark_filter="^${message}_" \
    --benchmark_repetitions=1 --benchmark_min_time=0.3 >/dev/null 2>&1
  # In the caller tree each block names a function on its "*" line (with its inclusive cost) after one "<"
  # line per caller (with the number of calls).
  callgrind_annotate --inclusive=yes --tree=caller "$out" 2>/dev/null | awk -v message="$message" '
    function number(text) { gsub(",", "", text); return text + 0 }
    /^$/ { calls = 0; next }
    / < / && match($0, /\(([0-9,]+)x\)/) { calls += number(substr($0, RSTART + 1, RLENGTH - 3)); next }
    / \* / && !/::run</ && /\(anonymous namespace\)::decode_(korva|libprotobuf)[<_(]/ {
      side = ($0 ~ /decode_korva/) ? "korva" : "libprotobuf"
      # With debug information, code inlined from headers shows as blocks of its own without callers.
      if (calls > 0) per_call[side] = number($1) / calls
    }
    END {
      printf "%-20s %14.0f %14.0f %8.3f\n", message, per_call["korva"], per_call["libprotobuf"],
             per_call["libprotobuf"] / per_call["korva"]
    }'
done
