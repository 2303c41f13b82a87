#!/usr/bin/env bash
# Builds the Debian package of Quaylink into build-package/ (or $BUILD_DIR) and checks it with
# lintian, which must report no error.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
build_dir=${BUILD_DIR:-build-package}
BUILD_DIR=$build_dir scripts/build.sh -DCMAKE_INSTALL_PREFIX=/usr \
    -DQUAYLINK_DEBIAN=ON -DQUAYLINK_SYSTEMD_UNITDIR=/lib/systemd/system -DBUILD_TESTING=OFF
rm -f "$build_dir"/quaylink_*.deb
(cd "$build_dir" && cpack -G DEB >/dev/null)
package=$(ls "$build_dir"/quaylink_*.deb)
lintian --fail-on error "$package"
echo "$package"
