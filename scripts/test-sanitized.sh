#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and UndefinedBehaviorSanitizer into
# build-asan/ (or $BUILD_DIR), and runs every test there. Any sanitizer report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
build_dir=${BUILD_DIR:-build-asan}
BUILD_DIR="$build_dir" scripts/build.sh -DQUAYLINK_SANITIZE=ON
cd "$build_dir"
# Leaks are reported at exit (LeakSanitizer is part of AddressSanitizer on Linux); the first
# report of any kind ends the test with a failure.
export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
# The stress suite moves less data under the sanitizers, which cost many times the CPU per byte.
export QUAYLINK_SANITIZED=1
QT_QPA_PLATFORM=offscreen ctest --output-on-failure --timeout 900
