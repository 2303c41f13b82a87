#!/usr/bin/env bash
# Installs what is missing, builds the plain-Qt variant (QUAYLINK_PORTABLE=ON, what Windows and
# macOS build) into build-portable/ (or $BUILD_DIR), and runs the tests there (by default all
# but the stress suite and the radio drivers: the main and sanitized runs have those, and the
# platform code they reach is what the other tests reach). Tests that need Linux-only
# behaviour say so and skip. It is built by the main build's compiler with the main build's
# flags: only the platform files differ, so ccache gives every other object from the main
# build. clang sees the program's files in the fuzz build (scripts/test-fuzz.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
build_dir=${BUILD_DIR:-build-portable}
BUILD_DIR="$build_dir" scripts/build.sh -DQUAYLINK_PORTABLE=ON
cd "$build_dir"
(($#)) || set -- -LE 'stress|drivers'
QT_QPA_PLATFORM=offscreen ctest --output-on-failure --timeout 600 "$@"
