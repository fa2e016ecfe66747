#!/bin/sh
# Packs examples/tree into examples/sample.zirf with mkzirf -m.
#
#   sh examples/make-sample.sh [BUILD_DIR [OUTPUT]]
#
# git keeps neither exact modes nor hard links, so the tree is copied to a
# temporary folder first, given its modes, and bin/hi.sh is linked to
# bin/hello.sh there.  The stream holds no times or owners, so the same tree
# always gives the same bytes.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build}
out=${2:-$here/sample.zirf}
mkzirf=$(cd "$build" && pwd)/mkzirf

tmp=$(mktemp -d "${TMPDIR:-/tmp}/zirf-sample.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
trap 'exit 1' INT TERM HUP

cp -RP "$here/tree" "$tmp/sample"
cd "$tmp"
find sample -type d -exec chmod 755 {} +
find sample -type f -exec chmod 644 {} +
chmod 755 sample/bin/hello.sh
chmod 600 sample/docs/private.txt
ln sample/bin/hello.sh sample/bin/hi.sh

"$mkzirf" -m sample > "$tmp/sample.zirf"
mv "$tmp/sample.zirf" "$out"
