#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang (QUAYLINK_FUZZ=ON: AddressSanitizer,
# UndefinedBehaviorSanitizer and libFuzzer's coverage) into build-fuzz/ (or $BUILD_DIR) and runs
# each for the seconds given as argument (60 by default), as many at once as there are cores
# ($FUZZ_JOBS), each on a scratch copy of its checked-in corpus so that what the run finds stays
# out of the tree. Any crash, leak, sanitizer report or failed check fails the run; the input that
# caused it is kept in the build directory's fuzz-artifacts/, beside each target's output. Prints
# each target's executions per second and coverage. The program itself is built there too, so
# that clang (as on macOS) sees every file of it with warnings as errors.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
scripts/deps.sh
export CXX=clang++
build_dir=${BUILD_DIR:-build-fuzz}
BUILD_DIR="$build_dir" BUILD_TARGETS="quaylink_fuzz quaylink" scripts/build.sh -DQUAYLINK_FUZZ=ON \
    -DBUILD_TESTING=OFF

source_dir=$PWD
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
artifacts=$build_dir/fuzz-artifacts
mkdir -p "$artifacts"
artifacts=$(cd "$artifacts" && pwd)
export ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export QT_QPA_PLATFORM=offscreen

run_target() {
    local name=$1 dict=()
    mkdir -p "$scratch/$name" "$artifacts/$name"
    cp -r "tests/fuzz/corpus/$name/." "$scratch/$name/"
    [ -n "$2" ] && dict=(-dict="$source_dir/tests/fuzz/$2.dict")
    local status=0
    # Run from the scratch directory: files a target makes stay there.
    (cd "$scratch" && "$source_dir/$build_dir/bin/fuzz_$name" "${dict[@]}" \
        -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$artifacts/$name/" "$scratch/$name") </dev/null >"$artifacts/$name.log" 2>&1 ||
        status=$?
    echo "$status" >"$scratch/$name.status"
}

# Each line: a target's name and its dictionary's, if any.
targets=()
jobs=${FUZZ_JOBS:-$(nproc)}
while read -r name dict; do
    targets+=("$name")
    while (($(jobs -rp | wc -l) >= jobs)); do wait -n || true; done
    run_target "$name" "${dict:-}" &
done <"$build_dir/fuzz-targets.txt"
wait

failed=0
printf '%-16s %10s %8s %8s  %s\n' target exec/s cov ft result
for name in "${targets[@]}"; do
    status=$(cat "$scratch/$name.status")
    # libFuzzer's last status line: "#RUNS DONE cov: N ft: N corp: ... exec/s: N rss: ...".
    done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE ' "$artifacts/$name.log" | tail -1 || true)
    field() { sed -nE "s|.* $1: ([0-9]+).*|\\1|p" <<<"$done_line"; }
    result=passed
    if [ "$status" != 0 ]; then
        result="FAILED (exit $status), inputs in $artifacts/$name/"
        failed=1
    fi
    printf '%-16s %10s %8s %8s  %s\n' "$name" "$(field exec/s)" "$(field cov)" "$(field ft)" \
        "$result"
done
if ((failed)); then
    for name in "${targets[@]}"; do
        [ "$(cat "$scratch/$name.status")" = 0 ] && continue
        echo "=== fuzz_$name"
        tail -n 60 "$artifacts/$name.log"
    done
    exit 1
fi
