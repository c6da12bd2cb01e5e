#!/bin/sh
# Builds every fuzz target and runs each for a bounded time (default 60 s), starting from its
# seed corpus. Fails on any crash, leak, timeout or sanitizer report; prints executions per target.
#   tools/fuzz/run.sh [seconds]        (BUILD_DIR overrides build-fuzz)
set -eu
seconds=${1:-60}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${BUILD_DIR:-$root/build-fuzz}

if [ ! -f "$build/build.ninja" ]; then
  CXX=clang++-14 CC=clang-14 cmake -S "$root" -B "$build" -G Ninja -DTARSEL_FUZZ=ON -DTARSEL_TESTS=OFF \
    -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_C_COMPILER=clang-14 >/dev/null
fi
targets="host_link xymodem zmodem kermit bplus engines"
ninja -C "$build" $(for t in $targets; do printf '%s_fuzz ' "$t"; done) >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
for t in $targets; do
  mkdir -p "$work/$t/corpus" "$work/$t/artifacts"
  cp "$here/corpus/$t/"* "$work/$t/corpus/" 2>/dev/null || true
  if (cd "$work/$t" && UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
      "$build/tools/fuzz/${t}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$work/$t/artifacts/" "$work/$t/corpus" >"$work/$t/log" 2>&1); then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$t/log")
    printf '%-10s ok    %s executions in %s s\n' "$t" "$runs" "$seconds"
  else
    failed=1
    printf '%-10s FAILED\n' "$t"
    grep -E 'ERROR|SUMMARY|runtime error|Test unit written' "$work/$t/log" | head -20 || true
    for a in "$work/$t/artifacts/"*; do
      [ -f "$a" ] && cp "$a" "$root/" && echo "  reproducer: $root/$(basename "$a")"
    done
  fi
done
exit $failed
