#!/usr/bin/env python3
"""Extraction benchmark of zirf on each file system, against that file
system's own limit for making the same files.

Run by bench/run.sh after bench/bench.py (make bench), or alone (make
bench-fs, or sh bench/run.sh fs), as root: it makes file systems.  For each
data set (bench.py's generators and packing) and each file system it:

  1. makes the file system fresh: an image file (sparse, sized with room to
     spare for the set) on a loop device with direct I/O, so that the image's
     blocks are not cached twice, made by mkfs.ext4 (inode tables and journal
     initialised at once: no lazy initialisation writing behind the runs),
     mkfs.xfs with its default allocation groups and with -d agcount=16
     (the workers of zirf -j contend on the allocation groups' locks),
     mkfs.btrfs; or a tmpfs of that size;
  2. times extraction from a pipe (cat archive | tool) into a fresh empty
     folder on it, made, checked and removed outside the timed part, the
     tools taking turns round by round after one warm-up round: one-thread
     zirf, zirf -j2, -j4, -j8, zirf -j0 (the automatic choice of workers,
     when the binary accepts it), GNU tar, bsdtar, and beside them the file
     system's creation limit (bench/create_floor.cpp) on 1, 2, 4 and 8
     threads: the same files made from memory, its work list read from the
     archive before its clock starts, so that its time is creation alone;
  3. after each run, removes the folder and syncs (and, on the loop images,
     trims the freed blocks with fstrim), outside the timed part, so that
     one run's write-back does not land in the next run's time;
  4. unmounts the file system, detaches the loop device and removes the
     image, also after a failure, Ctrl-C or SIGTERM.

Every tool's output is compared with the set after the warm-up (as in
bench.py), and every run's exit status is checked.  Each zirf figure is read
against the limit for its number of threads (× limit(N)).  The tables go to
standard output and to bench/out/fs-latest.md (and a dated copy), the chart,
one panel per set and file system, to bench/results-fs.svg.

Environment:
  FILESYSTEMS  the file systems, of "ext4 xfs xfs-ag16 btrfs tmpfs" (all by
               default); empty to skip this part
  FS_SETS      the sets (default: SETS without large, else "small tiny";
               large needs images of several GiB)
  RUNS         counted rounds (5 by default)
  FSTRIM=0     no fstrim between runs on the loop images (on by default)
  FS_PLAIN=0   leave out the limit made with plain exclusive opens
               (create-floor -c, on 1 and 8 threads), which shows what the
               nameless files cost on each file system
  KEEP=1, BENCH_DIR as for bench.py.
"""

import contextlib
import datetime
import os
import shutil
import signal
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench as B  # noqa: E402  (the sets, packing, timing and chart code)

ALL_FILESYSTEMS = ("ext4", "xfs", "xfs-ag16", "btrfs", "tmpfs")
DEFAULT_RUNS = 5
LIMIT_THREADS = (1, 2, 4, 8)
CHART = os.path.join(B.ROOT, "bench", "results-fs.svg")
GIB = 1 << 30

# File system -> the mkfs command for an image (None: a tmpfs, no image).
MKFS = {
    "ext4": ["mkfs.ext4", "-q", "-F", "-E", "lazy_itable_init=0,lazy_journal_init=0"],
    "xfs": ["mkfs.xfs", "-q", "-f"],
    "xfs-ag16": ["mkfs.xfs", "-q", "-f", "-d", "agcount=16"],
    "btrfs": ["mkfs.btrfs", "-q", "-f"],
    "tmpfs": None,
}

log, note = B.log, B.note


# ---- File systems ------------------------------------------------------------

def quiet(cmd):
    """Runs cmd; True when it succeeded.  For the cleaning up, which must go on
    whatever fails; in a session of its own, so that a Ctrl-C at the terminal
    does not end it half way."""
    try:
        return subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              start_new_session=True, timeout=120).returncode == 0
    except (OSError, subprocess.SubprocessError):
        return False


def image_size(info):
    """Bytes for an image that holds the set several times over: its data
    and a block for each entry and folder, times four, and at least 8 GiB.
    The images are sparse, so the size costs little, but btrfs needs it: it
    gives a 2 GiB file system 100 MiB of metadata, and making the tiny set
    there waits on the reservations of metadata space, three times as long
    as on 8 GiB."""
    need = info["bytes"] + (info["entries"] + info["folders"]) * 4096
    size = max(8 * GIB, 4 * need)
    return (size + (256 << 20) - 1) // (256 << 20) * (256 << 20)


def mounted_at(path):
    return quiet(["mountpoint", "-q", path])


def unmount(mnt):
    """Unmounts mnt, trying again while it is busy, lazily at last."""
    for _ in range(10):
        if not mounted_at(mnt) or quiet(["umount", mnt]):
            return
        time.sleep(0.5)
    quiet(["umount", "-l", mnt])


def detach(image):
    """Detaches the loop devices of image (this run's own, by its file)."""
    out = subprocess.run(["losetup", "-j", image, "-O", "NAME", "-n"], capture_output=True,
                         text=True, start_new_session=True)
    for dev in out.stdout.split():
        quiet(["losetup", "-d", dev])


def clean_leftovers(base):
    """Removes what an earlier run killed without warning left in base: its
    mounts, the loop devices of its images, the images."""
    if not os.path.isdir(base):
        return
    for name in sorted(os.listdir(base)):
        path = os.path.join(base, name)
        if name.startswith("mnt-"):
            unmount(path)
    for name in sorted(os.listdir(base)):
        if name.endswith(".img"):
            detach(os.path.join(base, name))
    shutil.rmtree(base, ignore_errors=True)


@contextlib.contextmanager
def file_system(base, fs, size):
    """A fresh file system fs of size bytes mounted under base; yields
    (mount point, description).  Unmounted and removed on the way out,
    whatever the way out: the signals that would end the cleaning half way
    are held back meanwhile."""
    mnt = os.path.join(base, "mnt-" + fs)
    image = os.path.join(base, fs + ".img")
    os.makedirs(mnt)
    try:
        if MKFS[fs] is None:
            B.sh(["mount", "-t", "tmpfs", "-o", "size=%d" % size, "tmpfs", mnt])
            made = "tmpfs, size=%d MiB" % (size >> 20)
        else:
            with open(image, "wb") as f:
                f.truncate(size)
            B.sh(MKFS[fs] + [image], stdout=subprocess.DEVNULL)
            dev = subprocess.run(["losetup", "--find", "--show", "--direct-io=on", image],
                                 check=True, capture_output=True, text=True).stdout.strip()
            B.sh(["mount", dev, mnt])
            made = "`%s` on an image of %d MiB, loop device with direct I/O" % (
                " ".join(MKFS[fs][:1] + [w for w in MKFS[fs][1:] if w not in ("-q", "-f", "-F")]),
                size >> 20)
        opts = B.output_line(["findmnt", "-n", "-o", "FSTYPE,OPTIONS", mnt])
        if fs.startswith("xfs"):
            ag = subprocess.run(["xfs_info", mnt], capture_output=True, text=True).stdout
            for word in ag.replace(",", " ").split():
                if word.startswith("agcount="):
                    made += ", " + word.replace("agcount=", "agcount ")
        words = opts.split()
        yield mnt, "%s; mounted %s" % (made, " with ".join(words[:2]))
    finally:
        held = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT, signal.SIGTERM,
                                                         signal.SIGHUP})
        try:
            unmount(mnt)
            if os.path.exists(image):
                detach(image)
                os.unlink(image)
            if not mounted_at(mnt):
                os.rmdir(mnt)
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, held)


def settle(mnt, trim):
    """After a run's folder is removed: its write-back done (and the freed
    blocks trimmed), outside the timed part."""
    os.sync()
    if trim:
        quiet(["fstrim", mnt])


# ---- Tools -------------------------------------------------------------------

def probe_auto(zirf, archive):
    """True when this zirf takes -j0 (workers of its own choice)."""
    with open(archive, "rb") as f:
        try:
            return subprocess.run([zirf, "-m", "-p", "-j0"], stdin=f, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL, timeout=B.RUN_LIMIT).returncode == 0
        except subprocess.SubprocessError:
            return False


def find_tools(build, auto, plain, peers):
    """Tool name -> record, in turn order.  A record has "cmd", "archive" (the
    format it reads), "threads" (its limit's thread count, or None) and
    "limit" (True for the creation limit, which times itself)."""
    zirf = os.path.join(build, "zirf")
    floor = os.path.join(build, "create-floor")
    tools = {"zirf": {"cmd": [zirf, "-m", "-i"], "archive": "zirf", "threads": 1}}
    for n in (2, 4, 8):
        tools["zirf -j%d" % n] = {"cmd": [zirf, "-m", "-i", "-j%d" % n], "archive": "zirf",
                                  "threads": n}
    if auto:
        tools["zirf -j0"] = {"cmd": [zirf, "-m", "-i", "-j0"], "archive": "zirf",
                             "threads": None}
    for name in peers:
        tools[name] = {"cmd": B.PEERS[name][1], "archive": name, "threads": 1,
                       "pack": B.PEERS[name][0]}
    for n in LIMIT_THREADS:
        tools["limit(%d)" % n] = {"cmd": [floor, "-t%d" % n], "archive": "zirf", "threads": n,
                                  "limit": True}
    if plain:
        for n in (1, 8):
            tools["limit(%d) excl" % n] = {"cmd": [floor, "-c", "-t%d" % n], "archive": "zirf",
                                           "threads": n, "limit": True}
    return tools


def timed_limit(cmd, archive, cwd):
    """Runs the creation limit on archive in cwd; returns (seconds and CPU
    seconds of the creation, as it measured them, and its status)."""
    with open(archive, "rb") as f:
        proc = subprocess.Popen(cmd, stdin=f, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, cwd=cwd)
    signal.alarm(B.RUN_LIMIT)
    try:
        out = proc.stdout.read()
        _, status, _ = os.wait4(proc.pid, 0)
    except BaseException:
        proc.kill()
        proc.wait()
        if sys.exc_info()[0] is B.Hung:
            return B.RUN_LIMIT, -1, 0
        raise
    finally:
        signal.alarm(0)
        proc.stdout.close()
    proc.returncode = 0  # reaped above
    status = os.waitstatus_to_exitcode(status)
    try:
        seconds, cpu = (float(w) for w in out.split()[:2])
    except ValueError:
        return 0, status or -2, 0
    return seconds, status, cpu


def measure(mnt, source, name, tools, archives, runs, trim):
    """One warm-up round, then runs rounds, the tools in turn within each;
    returns tool -> {"times", "cpu", "error"} as bench.measure does."""
    run = os.path.join(mnt, "run")
    results = {t: {"times": [], "cpu": [], "rss": 0, "error": None} for t in tools}
    for rnd in range(1 + runs):
        settling = 0
        for tname, tool in tools.items():
            res = results[tname]
            if res["error"]:
                continue
            os.mkdir(run)
            archive = archives[tool["archive"]]
            if tool.get("limit"):
                secs, status, cpu = timed_limit(tool["cmd"], archive, run)
            else:
                secs, status, _, cpu = B.timed(tool["cmd"], archive, run)
            if status != 0:
                res["error"] = "exit status %d" % status
            elif rnd == 0:
                res["error"] = B.check_output(run, source, name, "extract")
            B.sh(["rm", "-rf", run])
            t = time.perf_counter()
            settle(mnt, trim)
            settling += time.perf_counter() - t
            if not res["error"] and rnd > 0:
                res["times"].append(secs)
                res["cpu"].append(cpu)
        log("  %s: round %d of %d done (%.1f s in sync%s)" % (
            name, rnd, runs, settling, " and fstrim" if trim else ""))
    return results


# ---- Tables ------------------------------------------------------------------

def limit_of(results, tool, tools):
    """The name of the limit that tool's time is read against: the one of
    its thread count, or for zirf -j0 the fastest limit measured."""
    if tool.get("limit"):
        return None
    n = tool["threads"]
    if n is None:
        done = [t for t in results if tools[t].get("limit") and "median" in results[t]
                and not t.endswith("excl")]
        return min(done, key=lambda t: results[t]["median"]) if done else None
    return "limit(%d)" % n


def fmt_ratio(med, best):
    if med is None:
        return "-"
    return "%.2f" % med if best is None else "%.2f (%.2f)" % (med, best)


def fs_table(results, tools, info):
    rows = ["| tool | command | best s | median s | CPU s | files/s | × tar | × zirf "
            "| × limit(N) |",
            "|---|---|--:|--:|--:|--:|--:|--:|--:|"]
    for tname, res in results.items():
        tool = tools[tname]
        cmd = " ".join(os.path.basename(w) if i == 0 else w for i, w in enumerate(tool["cmd"]))
        cmd = cmd + " < archive" if tool.get("limit") else "cat archive \\| " + cmd
        if res["error"] or "median" not in res:
            rows.append("| %s | `%s` | failed: %s | | | | | | |" % (
                tname, cmd, res["error"] or "no run"))
            continue
        lim = limit_of(results, tool, tools)
        lim_cell = fmt_ratio(B.ratio(results, tname, lim), B.best_ratio(results, tname, lim))
        if lim and tool["threads"] is None and lim_cell != "-":
            lim_cell += " vs %s" % lim
        rows.append("| %s | `%s` | %.3f | %.3f | %.3f | %s | %s | %s | %s |" % (
            tname, cmd, min(res["times"]), res["median"], res["cpu_median"],
            B.fmt_int(info["entries"] / res["median"]),
            fmt_ratio(B.ratio(results, tname, "tar"), None),
            fmt_ratio(B.ratio(results, tname, "zirf"), None), lim_cell))
    return rows


def summary_table(summary, tools):
    """One row per set and file system: each zirf against its limit."""
    zirfs = [t for t in tools if t.startswith("zirf")]
    rows = ["| set | file system | " + " | ".join("%s × %s" % (t, limit_of_name(tools, t))
                                                 for t in zirfs) + " | zirf -j8 × tar |",
            "|---|---|" + "--:|" * (len(zirfs) + 1)]
    for name, fs, results in summary:
        cells = []
        for t in zirfs:
            lim = limit_of(results, tools[t], tools)
            cells.append(fmt_ratio(B.ratio(results, t, lim), None) if "median" in
                         results.get(t, {}) else "-")
        cells.append(fmt_ratio(B.ratio(results, "zirf -j8", "tar"), None))
        rows.append("| %s | %s | %s |" % (name, fs, " | ".join(cells)))
    return rows


def limit_of_name(tools, t):
    n = tools[t]["threads"]
    return "limit(%d)" % n if n else "fastest limit"


def header_lines(sets, runs, trim, filesystems):
    load = os.getloadavg()
    rev = B.output_line(["git", "-C", B.ROOT, "describe", "--always", "--dirty"])
    return [
        "### Per file system",
        "",
        "Made by `make bench-fs` (FILESYSTEMS=\"%s\", FS_SETS=\"%s\", RUNS=%d; "
        "`make bench` runs the same after its own tables) on %s, "
        "revision %s, Linux %s, %d cores; load average %.2f, %.2f, %.2f at the start." % (
            " ".join(filesystems), " ".join(sets), runs, datetime.date.today().isoformat(),
            rev, os.uname().release, os.cpu_count(), *load),
        "",
        "Each run is `cat archive | tool` into a fresh empty folder on the file "
        "system (the archive and the set stay on the machine's own file system), "
        "one warm-up round, then %d counted rounds in which the tools take turns. "
        "limit(N) is `create-floor -tN` (bench/create_floor.cpp): the same files "
        "made from memory on N threads, each thread owning whole folders, with "
        "O_TMPFILE, fchmod and linkat as zirf makes them; its work list is read from "
        "the archive before its clock starts, so its time is creation alone; "
        "limit(N) excl makes them with plain exclusive opens by name instead "
        "(`create-floor -c`). "
        "× tar and × zirf are ratios of medians; × limit(N) is the median ratio "
        "to the limit of the same thread count (zirf -j0: the fastest limit), the "
        "ratio of the best runs in parentheses. Between runs, outside the timed "
        "part: the folder removed, `sync`%s." % (
            runs, ", and `fstrim` on the loop images" if trim else ""),
        "",
    ]


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: bench_fs.py BUILD-FOLDER")
    build = os.path.abspath(sys.argv[1])
    filesystems = os.environ.get("FILESYSTEMS", " ".join(ALL_FILESYSTEMS)).split()
    if not filesystems:
        print("bench: FILESYSTEMS is empty: no per-file-system runs", file=sys.stderr)
        return
    if os.geteuid() != 0:
        print("bench: per-file-system runs skipped: they mount file systems, "
              "which needs root", file=sys.stderr)
        return
    for fs in filesystems:
        if fs not in ALL_FILESYSTEMS:
            sys.exit("bench: unknown file system %s (known: %s)" % (fs, " ".join(ALL_FILESYSTEMS)))
    if "FS_SETS" in os.environ:
        sets = os.environ["FS_SETS"].split()
    elif "SETS" in os.environ:
        sets = [s for s in os.environ["SETS"].split() if s != "large"]
    else:
        sets = ["small", "tiny"]
    for name in sets:
        if name not in B.ALL_SETS:
            sys.exit("bench: unknown set %s (known: %s)" % (name, " ".join(B.ALL_SETS)))
    if not sets:
        print("bench: no set for the per-file-system runs (large only with FS_SETS)",
              file=sys.stderr)
        return
    for fs in filesystems:
        tool = (MKFS[fs] or ["mount"])[0]
        if not shutil.which(tool):
            sys.exit("bench: %s is needed for %s" % (tool, fs))
    runs = max(1, int(os.environ.get("RUNS") or DEFAULT_RUNS))
    trim = os.environ.get("FSTRIM", "1") not in ("", "0")
    plain = os.environ.get("FS_PLAIN", "1") not in ("", "0")
    keep = os.environ.get("KEEP", "") not in ("", "0")
    work = os.path.abspath(os.environ.get("BENCH_DIR") or os.path.join(B.OUT, "work"))
    base = os.path.join(work, "fs")

    def on_signal(signum, frame):
        raise SystemExit("bench: stopped by signal %d; the file systems are unmounted "
                         "and removed" % signum)

    signal.signal(signal.SIGALRM, B.on_alarm)
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGHUP, on_signal)
    clean_leftovers(base)
    os.makedirs(os.path.join(work, "sets"), exist_ok=True)
    lines = header_lines(sets, runs, trim, filesystems)
    panels, summary, tools = [], [], None
    peers = [p for p in ("tar", "bsdtar") if shutil.which(p)]
    for p in ("tar", "bsdtar"):
        if p not in peers:
            note("Skipped %s: not installed, and it could not be installed here." % p)
    started = time.time()
    try:
        for name in sets:
            info = B.describe(B.ensure_set(work, name))
            log("%s: packing" % name)
            archives = B.pack(work, name, find_tools(build, False, plain, peers), build)
            if tools is None:
                auto = probe_auto(os.path.join(build, "zirf"), archives["zirf"])
                if not auto:
                    note("Left out zirf -j0: this zirf does not take -j0 "
                         "(`zirf -m -p -j0 < archive` failed).")
                tools = find_tools(build, auto, plain, peers)
            set_tools = {t: tool for t, tool in tools.items() if tool["archive"] in archives}
            lines += ["#### Set %s: %s entries (%s files, %s symbolic links) in %s folders, "
                      "%.1f MB of file data" % (
                          name, B.fmt_int(info["entries"]), B.fmt_int(info["files"]),
                          B.fmt_int(info["links"]), B.fmt_int(info["folders"]),
                          info["bytes"] / 1e6), ""]
            source = os.path.join(work, "sets", name)
            for fs in filesystems:
                os.makedirs(base, exist_ok=True)
                log("%s on %s: making the file system" % (name, fs))
                with file_system(base, fs, image_size(info)) as (mnt, made):
                    results = measure(mnt, source, name, set_tools, archives, runs,
                                      trim and MKFS[fs] is not None)
                B.summarize(results, info)
                lines += ["%s: %s." % (fs, made), ""] + fs_table(results, set_tools, info) + [""]
                summary.append((name, fs, results))
                bars = [(t, r["median"], min(r["times"]), max(r["times"]))
                        for t, r in results.items() if not r["error"] and "median" in r]
                if bars:
                    panels.append(("%s on %s" % (name, fs), "cat archive | tool; limit(N): creation alone",
                                   bars, "tar"))
    finally:
        clean_leftovers(base)
        if not keep:
            shutil.rmtree(work, ignore_errors=True)
    if summary:
        lines += ["#### Each zirf against the limit of its thread count (median ratios)", ""]
        lines += summary_table(summary, tools) + [""]
    if B.NOTES:
        lines += B.NOTES + [""]
    load = os.getloadavg()
    lines += ["Benchmark time: %.0f s; load average %.2f, %.2f, %.2f at the end." % (
        time.time() - started, *load)]
    if panels:
        rev = B.output_line(["git", "-C", B.ROOT, "describe", "--always", "--dirty"])
        with open(CHART, "w") as f:
            f.write(B.chart_svg((
                "zirf on each file system, against the file system's creation limit",
                "%s, revision %s; bars: median of %d rounds, whiskers: best to worst, "
                "dashed line: GNU tar; limit(N): create-floor on N threads" % (
                    datetime.date.today().isoformat(), rev, runs)), panels))
        log("bench: chart written to bench/results-fs.svg")
    text = "\n".join(lines) + "\n"
    print(text)
    os.makedirs(B.OUT, exist_ok=True)
    stamp = datetime.datetime.now().strftime("%Y%m%d-%H%M%S")
    for fname in ("fs-%s.md" % stamp, "fs-latest.md"):
        with open(os.path.join(B.OUT, fname), "w") as f:
            f.write(text)
    log("bench: tables written to bench/out/fs-%s.md and bench/out/fs-latest.md" % stamp)


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit("bench: interrupted; the file systems are unmounted and removed")
