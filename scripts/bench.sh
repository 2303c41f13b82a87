#!/usr/bin/env bash
# Installs what is missing (socat and ser2net included), builds, and runs the benchmark of
# Quaylink against socat, ser2net and a direct relay. Arguments go to quaylink_bench, e.g.
# `scripts/bench.sh --rounds 7`, `scripts/bench.sh --only quaylink,socat,direct`.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
missing=()
for package in socat ser2net; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
        missing+=("$package")
done
if ((${#missing[@]})); then
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
BUILD_DIR=${BUILD_DIR:-build} scripts/build.sh
exec "${BUILD_DIR:-build}/bin/quaylink_bench" "$@"
