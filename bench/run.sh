#!/bin/sh
# make bench: builds zirf, mkzirf and the floor programs in Release in a build
# folder of their own, installs the peers that are missing (as root, with
# apt-get), and runs the measurements of bench/bench.py, which prints the
# tables and writes them to bench/out/; then, as root, those of
# bench/bench_fs.py on fresh ext4, xfs and btrfs images and a tmpfs.
# sh bench/run.sh fs (make bench-fs) runs the second part alone.
#
#   SETS="small tiny large"   the data sets to run (all three by default)
#   RUNS=n                    counted runs per tool and set (7 by default, which
#                             the targets ask for; fewer for a quick look)
#   KEEP=1                    keep the data sets and archives for the next run
#   BENCH_DIR=folder          where the sets and runs go (bench/out/work); the
#                             extraction folders are made in it, so the data
#                             and the output share one file system
#   BENCH_BUILD=folder        the build folder (build-bench)
#   BENCH_BEFORE=revision     the zirf that one-thread zirf must be no slower
#                             than: 9993ee9, the last before -j did anything;
#                             empty to leave it out
#   FILESYSTEMS="ext4 xfs xfs-ag16 btrfs tmpfs"
#                             the file systems of the second part (all by
#                             default, as root); empty to leave it out
#   FS_SETS="small tiny"      its sets (SETS without large by default)
#   FSTRIM=0, FS_PLAIN=0      see bench/bench_fs.py
set -eu
cd "$(dirname "$0")/.."
build=${BENCH_BUILD:-build-bench}
part=${1:-all}
case $part in
all|fs) ;;
*) echo "usage: sh bench/run.sh [fs]" >&2; exit 2 ;;
esac
# The second part runs when there is something to run it on, and as root.
fs_part=
if [ -n "${FILESYSTEMS-x}" ]; then
	if [ "$(id -u)" = 0 ]; then
		fs_part=1
	else
		echo "bench: the runs on each file system are left out: they mount file systems, which needs root" >&2
	fi
else
	echo "bench: FILESYSTEMS is empty: the runs on each file system are left out" >&2
fi
[ "$part" = all ] || [ -n "$fs_part" ] || exit 0

echo "bench: building zirf, mkzirf and the floors in $build" >&2
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DZIRF_TESTS=OFF -DZIRF_BENCH=ON >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target zirf mkzirf floor floor-confined create-floor >/dev/null

# Installs the Debian packages of the program:package pairs given whose
# program is missing (as root, with apt-get).
install_missing() {
	missing=
	for pair in "$@"; do
		command -v "${pair%%:*}" >/dev/null 2>&1 || missing="$missing ${pair#*:}"
	done
	[ -x /usr/bin/time ] || [ "$part" = fs ] || missing="$missing time"	# GNU time, for peak memory
	[ -n "$missing" ] || return 0
	if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
		echo "bench: installing$missing" >&2
		export DEBIAN_FRONTEND=noninteractive
		apt-get update -qq >/dev/null 2>&1 || true
		for pkg in $missing; do
			apt-get install -y -qq "$pkg" >/dev/null 2>&1 ||
				echo "bench: could not install $pkg" >&2
		done
	else
		echo "bench: not root, so not installing:$missing" >&2
	fi
}

# The file systems' tools; util-linux (losetup, mount, fstrim) is part of
# every Debian.
if [ -n "$fs_part" ]; then
	PATH=$PATH:/usr/sbin:/sbin
	install_missing bsdtar:libarchive-tools mkfs.xfs:xfsprogs mkfs.btrfs:btrfs-progs \
		python3:python3
fi
if [ "$part" = fs ]; then
	command -v python3 >/dev/null 2>&1 || { echo "bench: python3 is needed" >&2; exit 1; }
	exec python3 bench/bench_fs.py "$build"
fi

# zirf as it was, from the revision's own files (git archive: no checkout or
# worktree is touched), built the same way into $build/before.
BENCH_BEFORE=${BENCH_BEFORE-9993ee9}
export BENCH_BEFORE
rm -rf "$build/before" "$build/before-src"
if [ -n "$BENCH_BEFORE" ] && git rev-parse -q --verify "$BENCH_BEFORE^{commit}" >/dev/null 2>&1; then
	echo "bench: building zirf of revision $BENCH_BEFORE in $build/before" >&2
	mkdir -p "$build/before-src"
	git archive "$BENCH_BEFORE" | tar -x -C "$build/before-src"
	cmake -S "$build/before-src" -B "$build/before" -DCMAKE_BUILD_TYPE=Release -DZIRF_TESTS=OFF >/dev/null &&
		cmake --build "$build/before" -j "$(nproc 2>/dev/null || echo 2)" --target zirf >/dev/null ||
		echo "bench: could not build revision $BENCH_BEFORE" >&2
elif [ -n "$BENCH_BEFORE" ]; then
	echo "bench: revision $BENCH_BEFORE not found: zirf before is left out" >&2
fi

# Program name:Debian package.  tar, diff and cat are part of every Debian.
install_missing bsdtar:libarchive-tools pax:pax cpio:cpio strace:strace valgrind:valgrind python3:python3
command -v python3 >/dev/null 2>&1 || { echo "bench: python3 is needed" >&2; exit 1; }
if [ -z "$fs_part" ]; then
	exec python3 bench/bench.py "$build"
fi
# The second part uses the sets of the first, which are kept for it and
# removed after it unless KEEP asks otherwise.
status=0
KEEP=1 python3 bench/bench.py "$build" || status=$?
python3 bench/bench_fs.py "$build" || [ "$status" != 0 ] || status=$?
if [ "${KEEP:-0}" = 0 ]; then
	rm -rf --one-file-system "${BENCH_DIR:-bench/out/work}"
fi
exit $status
