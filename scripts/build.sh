#!/usr/bin/env bash
# Configures and builds Quaylink into build/ (or the directory given as $BUILD_DIR); only the
# targets named in $BUILD_TARGETS when it is set. Arguments go to CMake's configuration.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}
# ccache, when installed, spares rebuilding what another build directory already compiled.
launcher=()
if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
    export CCACHE_BASEDIR=$PWD
    # Objects of one source are the same in every build directory (the line tables name the
    # directory that first compiled them).
    export CCACHE_NOHASHDIR=1
fi
cmake -S . -B "$build_dir" "${launcher[@]}" -G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} "$@" >/dev/null
cmake --build "$build_dir" ${BUILD_TARGETS:+--target $BUILD_TARGETS}
