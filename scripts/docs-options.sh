#!/usr/bin/env bash
# Writes the option lists made from the program's option table: the manual page's OPTIONS section
# (dist/quaylink.1) and the guide's page of every option (docs/guide/options.md). Run it after
# changing the table; tst_docs fails while they differ.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_TARGETS=quaylink scripts/build.sh
program=${BUILD_DIR:-build}/bin/quaylink
"$program" --help-markdown > docs/guide/options.md
options=$(mktemp)
trap 'rm -f "$options"' EXIT
"$program" --help-man > "$options"
# The section runs from its heading to the next one.
awk -v options="$options" '
    /^\.SH OPTIONS$/ { while ((getline line < options) > 0) print line; skipping = 1; next }
    skipping && /^\.SH / { skipping = 0 }
    !skipping { print }
' dist/quaylink.1 > dist/quaylink.1.new
mv dist/quaylink.1.new dist/quaylink.1
echo "wrote dist/quaylink.1 (OPTIONS) and docs/guide/options.md"
