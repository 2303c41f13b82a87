#!/usr/bin/env bash
# Installs what is missing, builds the plain-Qt variant (QUAYLINK_PORTABLE=ON, what Windows and
# macOS build) with clang into build-portable/ (or $BUILD_DIR), and runs the tests there (by
# default all but the stress suite and the radio drivers: the main and sanitized runs have
# those, and the platform code they reach is what the other tests reach). Tests that need
# Linux-only behaviour say so and skip. The Linux platform code is compiled with clang
# too, so that both compilers see every file with warnings as errors.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
export CXX=clang++
BUILD_DIR=build-clang BUILD_TARGETS=quaylink_components scripts/build.sh
build_dir=${BUILD_DIR:-build-portable}
BUILD_DIR="$build_dir" scripts/build.sh -DQUAYLINK_PORTABLE=ON
cd "$build_dir"
(($#)) || set -- -LE 'stress|drivers'
QT_QPA_PLATFORM=offscreen ctest --output-on-failure --timeout 600 "$@"
