#!/bin/sh
# make demo: lists the bundled sample with zirf -p, extracts it with zirf -i
# into a fresh temporary folder, shows what was made, and removes the folder.
#
#   sh examples/demo.sh BUILD_DIR
set -eu

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build}
zirf=$(cd "$build" && pwd)/zirf
sample=$here/sample.zirf

tmp=$(mktemp -d "${TMPDIR:-/tmp}/zirf-demo.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
trap 'exit 1' INT TERM HUP

echo "== zirf -m -p < examples/sample.zirf (list and verify)"
"$zirf" -m -p < "$sample"

echo
echo "== zirf -m -i < examples/sample.zirf (extract into $tmp)"
(cd "$tmp" && "$zirf" -m -i < "$sample")

echo
echo "== what was made (inode, mode, links, size, name)"
(cd "$tmp" && ls -liR sample)

