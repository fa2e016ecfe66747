#!/usr/bin/env bash
# Builds the libFuzzer harnesses (clang++, AddressSanitizer and
# UndefinedBehaviorSanitizer), replays the committed seeds and regression
# inputs, then fuzzes the three harnesses side by side for FUZZ_SECONDS each
# (60 by default).  Exits non-zero on any finding; the input that shows it is
# left in BUILD/fuzz-artifacts/.  Once the fault is fixed, commit that input
# to fuzz/regressions/<harness>/ so that every later run replays it.
#
# Usage: fuzz/run.sh [BUILD]	(BUILD defaults to build-fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-fuzz}
seconds=${FUZZ_SECONDS:-60}
harnesses=(list extract gen)

echo "== fuzz: building in $build"
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	-DZIRF_WERROR=ON -DZIRF_SANITIZE=ON -DZIRF_FUZZ=ON -DZIRF_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" \
	--target fuzz_list fuzz_extract fuzz_gen >/dev/null

logs=$build/fuzz-logs
artifacts=$build/fuzz-artifacts
mkdir -p "$logs" "$artifacts"
# The harnesses' sandboxes, removed whatever happens (an aborted harness
# leaves its own behind).
shm=/dev/shm
[ -w "$shm" ] || shm=${TMPDIR:-/tmp}
ZIRF_FUZZ_TMP=$(mktemp -d "$shm/zirf-fuzz-run.XXXXXX")
export ZIRF_FUZZ_TMP
trap 'rm -rf "$ZIRF_FUZZ_TMP"' EXIT
shopt -s nullglob
failed=0

# Prints the findings of a failed run: the violation or sanitizer report and
# the input it wrote.
report() {
	local log=$1
	grep -E "violation|ERROR|SUMMARY|runtime error|Test unit written|Timeout|out-of-memory" "$log" | head -20 || true
}

echo "== fuzz: replaying seeds and regressions"
for h in "${harnesses[@]}"; do
	inputs=(fuzz/corpus/"$h"/* fuzz/regressions/"$h"/*)
	if ! "$build/fuzz_$h" -timeout=10 -artifact_prefix="$artifacts/replay-$h-" \
		"${inputs[@]}" >"$logs/replay-$h.log" 2>&1; then
		echo "fuzz_$h: replay failed"
		report "$logs/replay-$h.log"
		failed=1
	else
		echo "fuzz_$h: ${#inputs[@]} inputs replayed"
	fi
done
[ "$failed" = 0 ] || exit 1

echo "== fuzz: fuzzing each harness for $seconds s"
pids=()
for h in "${harnesses[@]}"; do
	# New inputs go to a scratch corpus in the build folder, never into the
	# committed seeds.
	mkdir -p "$build/fuzz-corpus/$h"
	"$build/fuzz_$h" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
		-dict=fuzz/zirf.dict -print_final_stats=1 -artifact_prefix="$artifacts/$h-" \
		"$build/fuzz-corpus/$h" fuzz/corpus/"$h" fuzz/regressions/"$h" \
		>"$logs/$h.log" 2>&1 &
	pids+=($!)
done
for i in "${!harnesses[@]}"; do
	h=${harnesses[$i]}
	log=$logs/$h.log
	if wait "${pids[$i]}"; then status=ok; else status=FAILED; failed=1; fi
	runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
	cov=$(grep -Eo 'cov: [0-9]+ ft: [0-9]+' "$log" | tail -n 1 || true)
	echo "fuzz_$h: $status, ${runs:-?} executions, ${cov:-no coverage figure}"
	[ "$status" = ok ] || report "$log"
done
exit "$failed"
