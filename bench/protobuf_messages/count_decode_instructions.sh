#!/bin/sh
# Instructions per decode of both sides of protobuf_decode_bench, counted by callgrind for each message: a
# figure that the machine's load does not move. Each side runs in a process of its own, so that neither
# inherits the other's heap (whose state moves the allocator's share of the packed batch by a few percent).
# Usage: bench/protobuf_messages/count_decode_instructions.sh build/release/bench/protobuf_messages/protobuf_decode_bench
set -eu
bench=${1:?the protobuf_decode_bench binary}
out=$(mktemp)
trap 'rm -f "$out"' EXIT

# Instructions per call of the side's decode function.
count() {
  valgrind --tool=callgrind --callgrind-out-file="$out" "$bench" --benchmark_filter="^$1_$2\$" \
    --benchmark_repetitions=1 --benchmark_min_time=0.3 >/dev/null 2>&1
  # In the caller tree each block names a function on its "*" line (with its inclusive cost) after one "<"
  # line per caller (with the number of calls).
  callgrind_annotate --inclusive=yes --tree=caller "$out" 2>/dev/null | awk -v side="$2" '
    function number(text) { gsub(",", "", text); return text + 0 }
    /^$/ { calls = 0; next }
    / < / && match($0, /\(([0-9,]+)x\)/) { calls += number(substr($0, RSTART + 1, RLENGTH - 3)); next }
    / \* / && !/::run</ && $0 ~ ("\\(anonymous namespace\\)::decode_" side "[<_(]") {
      # With debug information, code inlined from headers shows as blocks of its own without callers.
      if (calls > 0) per_call = number($1) / calls
    }
    END { printf "%.0f", per_call }'
}

printf '%-20s %14s %14s %8s\n' message korva libprotobuf ratio
for message in SensorResult ModuleInformation CreateJobRequestV5 PackedBatch; do
  ours=$(count "$message" korva)
  theirs=$(count "$message" libprotobuf)
  awk -v m="$message" -v o="$ours" -v t="$theirs" 'BEGIN { printf "%-20s %14.0f %14.0f %8.3f\n", m, o, t, t / o }'
done
