#!/usr/bin/env bash
# Installs what is missing (socat and ser2net included), builds, and runs the benchmark of
# Quaylink against socat, ser2net and a direct relay. Arguments go to quaylink_bench, e.g.
# `scripts/bench.sh --rounds 7`, `scripts/bench.sh --only quaylink,socat,direct`.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh socat ser2net
BUILD_DIR=${BUILD_DIR:-build} scripts/build.sh
# `scripts/bench.sh --many [...]` runs the many-bridges benchmark, quaylink_bench_many.
if [ "${1:-}" = "--many" ]; then
    shift
    exec "${BUILD_DIR:-build}/bin/quaylink_bench_many" "$@"
fi
# `scripts/bench.sh --rate [...]` runs the real-rate benchmark, quaylink_bench_rate.
if [ "${1:-}" = "--rate" ]; then
    shift
    exec "${BUILD_DIR:-build}/bin/quaylink_bench_rate" "$@"
fi
# `scripts/bench.sh --api [...]` runs the ESPHome API against the raw port, quaylink_api_bench.
if [ "${1:-}" = "--api" ]; then
    shift
    exec "${BUILD_DIR:-build}/bin/quaylink_api_bench" "$@"
fi
exec "${BUILD_DIR:-build}/bin/quaylink_bench" "$@"
