#!/usr/bin/env python3
"""Extraction benchmark of zirf against its floor and the usual unpackers.

Run by bench/run.sh (make bench), which builds the programs and installs the
peers first.  For each data set it:

  1. generates the set under the work folder (deterministic: a copy of
     /usr/include, or bytes from a fixed seed), unless a kept one is there;
  2. packs it with mkzirf -m and with each peer, in one sorted name order;
  3. times extraction from a pipe (cat archive | tool) into a fresh empty
     folder, made, checked and removed outside the timed part, the tools
     taking turns round by round after one warm-up round: zirf as it was
     before -j (revision BENCH_BEFORE, built by run.sh), zirf, zirf -j4,
     -j8 and -j64, the floors and the peers;
  4. times list mode the same way (zirf -p, zirf -j8 -p, the floor in list
     mode, tar -t);
  5. on the large set, times extraction read from the file itself
     (tool < archive) for zirf, zirf -j8, zirf -j64 and tar;
  6. times the senders writing to a pipe (mkzirf -m | cat against
     tar -c | cat);
  7. counts system calls (strace -c, small set) and user-space instructions
     (cachegrind, small and tiny sets) of zirf and the floor, which the
     machine's load does not move as it moves times.

Every tool's output is compared with the set (diff -r) after the warm-up, and
every run's exit status is checked, so a fast wrong answer is never reported
as a result.  The tables go to standard output and to bench/out/, and a chart
of the times to bench/results.svg (drawn here, standard library only).

Environment: SETS (default "small tiny large"), RUNS (counted runs per tool
and set; 7 by default, which the targets ask for; fewer for a quick look),
KEEP=1 (keep the sets and archives), BENCH_DIR (work folder, default
bench/out/work), BENCH_BEFORE (set by run.sh: the revision of "zirf before").
"""

import datetime
import html
import os
import platform
import random
import shlex
import shutil
import signal
import statistics
import subprocess
import sys
import time

SEED = "zirf-bench"  # with the set's name, the seed of its random bytes
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "bench", "out")
ALL_SETS = ("small", "tiny", "large")
# Counted runs per tool: the targets are judged on the best and the median of
# at least 7 interleaved rounds.
DEFAULT_RUNS = {"small": 7, "tiny": 7, "large": 7}
TARGET_RUNS = 7
CHART = os.path.join(ROOT, "bench", "results.svg")
DURABLE_SETS = ("small", "tiny")  # the sets the durable runs (-s) go on
RUN_LIMIT = 600  # seconds before a run counts as hung
TIME = shutil.which("time", path="/usr/bin:/bin")  # GNU time, for peak memory
STARTED = time.time()
NOTES = []  # lines about tools left out, for the tables' file too


def log(msg):
    print("[%4.0f s] %s" % (time.time() - STARTED, msg), file=sys.stderr, flush=True)


def note(msg):
    log(msg)
    NOTES.append(msg)


def sh(cmd, **kw):
    """Runs cmd (a list) and fails the benchmark if it fails."""
    subprocess.run(cmd, check=True, **kw)


def output_line(cmd):
    """The first line cmd prints on success; "?" when it fails (a folder
    that is not a git checkout, a command that is missing)."""
    try:
        out = subprocess.run(cmd, capture_output=True, text=True, timeout=30)
        return out.stdout.splitlines()[0].strip() if out.returncode == 0 else "?"
    except (OSError, IndexError, subprocess.SubprocessError):
        return "?"


def first_line(cmd):
    try:
        out = subprocess.run(cmd, capture_output=True, text=True, timeout=30)
        return (out.stdout or out.stderr).splitlines()[0].strip()
    except (OSError, IndexError, subprocess.SubprocessError):
        return "?"


# ---- Data sets ---------------------------------------------------------------

def make_small(dst, rng):
    del rng  # a copy of a real tree: deterministic on a given machine
    sh(["cp", "-a", "/usr/include", dst])
    # The format carries files and links only, so no tool can give back an
    # empty folder (xfsprogs installs one): the set leaves them out too.
    for top, _, _ in os.walk(dst, topdown=False):
        if top != dst and not os.listdir(top):
            os.rmdir(top)


def make_tiny(dst, rng):
    """50,000 files of 0 to 2 KiB, 100 in each of 500 folders."""
    os.mkdir(dst)
    for d in range(500):
        folder = os.path.join(dst, "d%03d" % d)
        os.mkdir(folder)
        for f in range(100):
            data = rng.randbytes(rng.randrange(0, 2049))
            write_file(os.path.join(folder, "f%05d" % (d * 100 + f)), data)


def make_large(dst, rng):
    """4 files of 256 MiB of random bytes, written 1 MiB at a time."""
    os.mkdir(dst)
    for i in range(4):
        fd = os.open(os.path.join(dst, "random%d.bin" % i),
                     os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
        try:
            for _ in range(256):
                os.write(fd, rng.randbytes(1 << 20))
        finally:
            os.close(fd)


def write_file(path, data):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
    try:
        os.write(fd, data)
    finally:
        os.close(fd)


MAKERS = {"small": make_small, "tiny": make_tiny, "large": make_large}


def describe(root):
    """Counts what a set holds: entries zirf carries, and their data bytes."""
    files = links = folders = data = 0
    for top, dirs, names in os.walk(root):
        folders += 1
        for name in names + [d for d in dirs if os.path.islink(os.path.join(top, d))]:
            path = os.path.join(top, name)
            if os.path.islink(path):
                links += 1
            else:
                files += 1
                data += os.lstat(path).st_size
    return {"files": files, "links": links, "folders": folders, "bytes": data,
            "entries": files + links}


# ---- Tools -------------------------------------------------------------------

# Peer name -> (pack command for sh, extraction argv, list argv or None).  Pack
# commands take the sorted names from {list}, so that every archive holds the
# entries in one order.  Extraction leaves owners alone, as it does for the
# users who run these tools without root.
PEERS = {
    "tar": ("tar --format=gnu --no-recursion -cf {out} -T {list}",
            ["tar", "-xf", "-", "--no-same-owner"], ["tar", "-tf", "-"]),
    "bsdtar": ("bsdtar --format=pax -n -cf {out} -T {list}",
               ["bsdtar", "-xf", "-", "--no-same-owner"], None),
    "pax": ("pax -w -d -x ustar -f {out} < {list}", ["pax", "-r"], None),
    "cpio": ("cpio -o -H newc --quiet < {list} > {out}",
             ["cpio", "-i", "-d", "--no-preserve-owner", "--quiet"], None),
}


def find_tools(build):
    """The tools to run, in turn order: name -> record.

    floor+confine is the floor built to make entries as zirf does: beneath
    held folder descriptors, files named once verified (bench/floor.cpp).
    """
    zirf = os.path.join(build, "zirf")
    tools = {}
    before = os.path.join(build, "before", "zirf")
    if os.access(before, os.X_OK):
        tools["zirf before"] = {"extract": [before, "-m", "-i"], "list": [before, "-m", "-p"],
                                "archive": "zirf"}
    else:
        note("Skipped zirf before: run.sh could not build revision %s."
             % os.environ.get("BENCH_BEFORE", "?"))
    tools.update({
        "zirf": {"extract": [zirf, "-m", "-i"], "list": [zirf, "-m", "-p"], "archive": "zirf",
                 "file": [zirf, "-m", "-i"]},
        "zirf -j4": {"extract": [zirf, "-m", "-i", "-j4"], "list": None, "archive": "zirf"},
        "zirf -j8": {"extract": [zirf, "-m", "-i", "-j8"], "list": [zirf, "-m", "-p", "-j8"],
                     "archive": "zirf", "file": [zirf, "-m", "-i", "-j8"]},
        # The memory of the run must not grow with the workers.
        "zirf -j64": {"extract": [zirf, "-m", "-i", "-j64"], "list": None, "archive": "zirf",
                      "file": [zirf, "-m", "-i", "-j64"]},
        # Durable (-s), on the small and tiny sets, against tar followed
        # by a sync of the file system it wrote on.
        "zirf -s": {"extract": [zirf, "-m", "-i", "-s"], "list": None, "archive": "zirf",
                    "sets": DURABLE_SETS},
        "zirf -j8 -s": {"extract": [zirf, "-m", "-i", "-j8", "-s"], "list": None,
                        "archive": "zirf", "sets": DURABLE_SETS},
        "floor": {"extract": [os.path.join(build, "floor")],
                  "list": [os.path.join(build, "floor"), "-p"], "archive": "zirf"},
        "floor+confine": {"extract": [os.path.join(build, "floor-confined")], "list": None,
                        "archive": "zirf"},
    })
    for name, (pack, extract, listing) in PEERS.items():
        if shutil.which(name):
            tools[name] = {"extract": extract, "list": listing, "archive": name, "pack": pack}
            if name == "tar":
                tools[name]["file"] = extract
                tools["tar && sync"] = {"extract": ["sh", "-c", " ".join(extract) + " && sync -f ."],
                                        "list": None, "archive": name, "sets": DURABLE_SETS}
        else:
            note("Skipped %s: not installed, and it could not be installed here." % name)
    return tools


def pack(work, name, tools, build):
    """Packs set name with every tool's format, all at once since packing is
    not timed; returns format -> archive path."""
    sets = os.path.join(work, "sets")
    archives = {"zirf": os.path.join(work, name + ".zirf")}
    listing = os.path.join(work, name + ".list")
    paths = [name]
    for top, dirs, files in os.walk(os.path.join(sets, name)):
        rel = os.path.relpath(top, sets)
        paths.extend(os.path.join(rel, n) for n in dirs + files)
    with open(listing, "w") as out:
        out.write("".join(p + "\n" for p in sorted(paths)))
    q = shlex.quote
    commands = {"zirf": "%s -m %s > %s" % (q(os.path.join(build, "mkzirf")), q(name),
                                           q(archives["zirf"]))}
    for tname, tool in tools.items():
        if "pack" in tool:
            archives[tname] = os.path.join(work, "%s.%s" % (name, tname))
            commands[tname] = tool["pack"].format(out=q(archives[tname]), list=q(listing))
    running = {t: subprocess.Popen(["sh", "-c", c], cwd=sets, stderr=subprocess.DEVNULL)
               for t, c in commands.items()}
    for tname, proc in running.items():
        if proc.wait() == 0:
            continue
        if tname == "zirf":
            sys.exit("bench: mkzirf could not pack %s" % name)
        note("Skipped %s on set %s: packing failed (%s)." % (tname, name, commands[tname]))
        del archives[tname]
    return archives


# ---- Timing ------------------------------------------------------------------

class Hung(Exception):
    pass


def on_alarm(signum, frame):
    raise Hung()


def timed(cmd, archive, cwd, rss_file=None, from_file=False):
    """Runs `cat archive | cmd` (or `cmd < archive` with from_file) in cwd;
    returns (seconds, status, maxrss KiB, CPU seconds of the tool).

    With rss_file the tool runs under /usr/bin/time, which reports the peak
    resident memory of its own child: the rusage that this script could get
    from wait4 would also count its own memory, since Linux carries a
    process's high-water mark over fork and exec.  A run that hangs is killed.
    """
    if rss_file:
        cmd = [TIME, "-f", "%M", "-o", rss_file, "--"] + cmd
    if from_file:
        r, w = os.open(archive, os.O_RDONLY), None
    else:
        r, w = os.pipe()
    start = time.perf_counter()
    procs = []
    if w is not None:
        procs.append(subprocess.Popen(["cat", archive], stdout=w))
        os.close(w)
    tool = subprocess.Popen(cmd, stdin=r, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, cwd=cwd)
    os.close(r)
    signal.alarm(RUN_LIMIT)
    try:
        _, status, usage = os.wait4(tool.pid, 0)
        for p in procs:
            os.wait4(p.pid, 0)
    except Hung:
        for p in [tool] + procs:
            p.kill()
            p.wait()
        return RUN_LIMIT, -1, 0, 0
    except BaseException:
        # Interrupted (Ctrl-C, a signal): the tool must not go on writing
        # into a folder that the caller is about to remove or unmount.
        for p in [tool] + procs:
            p.kill()
            p.wait()
        raise
    finally:
        signal.alarm(0)
    seconds = time.perf_counter() - start
    for p in [tool] + procs:
        p.returncode = 0  # reaped above
    rss = 0
    if rss_file:
        with open(rss_file) as f:
            words = f.read().split()
        rss = int(words[-1]) if words and words[-1].isdigit() else 0
    cpu = usage.ru_utime + usage.ru_stime
    return seconds, os.waitstatus_to_exitcode(status), rss, cpu


def check_output(run, source, name, mode):
    """None when the run left what it should: the set itself after an
    extraction, nothing after a listing; else what is wrong."""
    left = os.listdir(run)
    if mode == "list":
        return None if not left else "list mode created %s" % left[:3]
    if left != [name]:
        return "made %s instead of %s" % (left[:3], name)
    diff = subprocess.run(["diff", "-r", "--no-dereference", source, os.path.join(run, name)],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return None if diff.returncode == 0 else "output differs from the set"


def measure(work, name, tools, archives, mode, runs):
    """Times each tool's mode ("extract", "list", or "file": extraction with
    the archive itself on standard input) on set name: one warm-up
    round, then runs rounds, the tools in turn within each round.  Returns
    tool -> {"times", "cpu", "rss", "error"}: wall and CPU seconds of the
    counted runs, peak memory in KiB, and why the tool was dropped, if it was."""
    source = os.path.join(work, "sets", name)
    run = os.path.join(work, "run")
    results = {t: {"times": [], "cpu": [], "rss": 0, "error": None} for t in tools}
    for rnd in range(1 + runs):
        for tname, tool in tools.items():
            res = results[tname]
            if res["error"]:
                continue
            os.mkdir(run)
            # The warm-up run also gives the peak memory and the output to check.
            rss_file = os.path.join(work, "rss.txt") if rnd == 0 and TIME else None
            secs, status, rss, cpu = timed(tool[mode], archives[tool["archive"]], run,
                                           rss_file, from_file=mode == "file")
            if status != 0:
                res["error"] = "exit status %d" % status
            elif rnd == 0:
                res["error"] = check_output(run, source, name, mode)
            sh(["rm", "-rf", run])
            os.sync()  # so that one tool's write-back never lands in the next one's run
            if not res["error"] and rnd > 0:
                res["times"].append(secs)
                res["cpu"].append(cpu)
            res["rss"] = max(res["rss"], rss)
        log("  %s %s: round %d of %d done" % (name, mode, rnd, runs))
    return results


# ---- Senders -----------------------------------------------------------------

def timed_sender(cmd, cwd):
    """Runs `cmd | cat > /dev/null` in cwd; returns (seconds, status of cmd,
    CPU seconds of cmd).  The pipe is what a sender usually writes to, and
    what makes GNU tar read its files at all (it skips that for /dev/null)."""
    r, w = os.pipe()
    start = time.perf_counter()
    tool = subprocess.Popen(cmd, stdout=w, stderr=subprocess.DEVNULL, cwd=cwd)
    os.close(w)
    cat = subprocess.Popen(["cat"], stdin=r, stdout=subprocess.DEVNULL)
    os.close(r)
    signal.alarm(RUN_LIMIT)
    try:
        _, status, usage = os.wait4(tool.pid, 0)
        os.wait4(cat.pid, 0)
    except Hung:
        for p in (tool, cat):
            p.kill()
            p.wait()
        return RUN_LIMIT, -1, 0
    finally:
        signal.alarm(0)
    seconds = time.perf_counter() - start
    tool.returncode = cat.returncode = 0  # both reaped above
    return seconds, os.waitstatus_to_exitcode(status), usage.ru_utime + usage.ru_stime


def measure_senders(work, name, build, runs):
    """Times mkzirf -m and tar -c packing set name into a pipe, taking turns
    after one warm-up round; returns sender -> {"times", "cpu", "error",
    "cmd"} as measure does."""
    senders = {"mkzirf": [os.path.join(build, "mkzirf"), "-m", name]}
    if shutil.which("tar"):
        senders["tar -c"] = ["tar", "--format=gnu", "-cf", "-", name]
    sets = os.path.join(work, "sets")
    results = {t: {"times": [], "cpu": [], "rss": 0, "error": None, "cmd": c}
               for t, c in senders.items()}
    for rnd in range(1 + runs):
        for sname, cmd in senders.items():
            res = results[sname]
            if res["error"]:
                continue
            secs, status, cpu = timed_sender(cmd, sets)
            if status != 0:
                res["error"] = "exit status %d" % status
            elif rnd > 0:
                res["times"].append(secs)
                res["cpu"].append(cpu)
        log("  %s senders: round %d of %d done" % (name, rnd, runs))
    return results


def sender_table(results, info):
    rows = ["| sender | command | median s | min-max s | CPU s | MB/s | time / tar -c |",
            "|---|---|--:|--:|--:|--:|--:|"]
    for sname, res in results.items():
        cmd = " ".join([os.path.basename(res["cmd"][0])] + res["cmd"][1:]) + " \\| cat"
        if res["error"] or "median" not in res:
            rows.append("| %s | `%s` | failed: %s | | | | |" % (sname, cmd, res["error"] or "no run"))
            continue
        r = ratio(results, sname, "tar -c")
        rows.append("| %s | `%s` | %.3f | %.3f-%.3f | %.3f | %.1f | %s |" % (
            sname, cmd, res["median"], min(res["times"]), max(res["times"]), res["cpu_median"],
            res["mbs"], "%.2f" % r if r else "-"))
    return rows


# ---- System calls ------------------------------------------------------------

def strace_counts(work, tools, archives):
    """tool -> {syscall: (calls, errors)} for one extraction under strace -c."""
    counts = {}
    run = os.path.join(work, "run")
    for tname, tool in tools.items():
        report = os.path.join(work, "strace-%s.txt" % tname)
        os.mkdir(run)
        _, status, _, _ = timed(["strace", "-f", "-c", "-U", "name,calls,errors", "-o", report,
                                 "--"] + tool["extract"], archives[tool["archive"]], run)
        sh(["rm", "-rf", run])
        if status != 0:
            continue
        table = {}
        with open(report) as f:
            for line in f:
                words = line.split()
                if len(words) >= 2 and words[1].isdigit() and words[0] != "total":
                    table[words[0]] = (int(words[1]), int(words[2]) if len(words) > 2 else 0)
        counts[tname] = table
    return counts


def instructions(work, tool, mode, archive):
    """User-space instructions of one run of the tool under cachegrind, or
    None.  Unlike times they do not move with the machine's load."""
    run = os.path.join(work, "run")
    out = os.path.join(work, "cachegrind.out")
    os.mkdir(run)
    _, status, _, _ = timed(["valgrind", "--tool=cachegrind", "--cache-sim=no",
                             "--cachegrind-out-file=" + out] + tool[mode], archive, run)
    sh(["rm", "-rf", run])
    if status != 0:
        return None
    with open(out) as f:
        for line in f:
            if line.startswith("summary:"):
                return int(line.split()[1])
    return None


def instruction_table(work, tools, archives):
    """zirf's user-space instructions against the floor's, in both modes;
    returns the table and the counts, mode -> tool -> instructions or None."""
    rows = ["| mode | zirf | floor | floor+confine | zirf / floor | zirf / floor+confine |",
            "|---|--:|--:|--:|--:|--:|"]
    counts = {}
    for mode in ("extract", "list"):
        n = counts[mode] = {}
        for t in ("zirf", "floor", "floor+confine"):
            n[t] = instructions(work, tools[t], mode, archives["zirf"]) if tools[t][mode] else None
        cells = [fmt_int(n[t]) if n[t] else "-" for t in n]
        ratios = ["%.3f" % (n["zirf"] / n[b]) if n["zirf"] and n[b] else "-"
                  for b in ("floor", "floor+confine")]
        rows.append("| %s | %s |" % (mode, " | ".join(cells + ratios)))
    return rows, counts


def counted_targets(name, calls, instr, entries):
    """Target rows from the counts, which the machine's load does not move."""
    total = {t: sum(k for k, _ in c.values()) for t, c in calls.items()}
    rows = []
    if "zirf" in total and "floor+confine" in total:
        extra = total["zirf"] - total["floor+confine"]
        rows.append(("no extra system calls per entry", name,
                     "%+d calls in all over floor+confine (%+.3f per entry)"
                     % (extra, extra / entries), extra / entries < 0.01))
    parts = []
    if "floor" in total and "floor+confine" in total:
        parts.append(("system calls", (total["floor+confine"] / total["floor"] - 1) * 100))
    ext = instr.get("extract", {})
    if ext.get("floor") and ext.get("floor+confine"):
        parts.append(("user instructions", (ext["floor+confine"] / ext["floor"] - 1) * 100))
    if parts:
        limit = confine_limit(name)
        rows.append(("confinement under %d%% (counted)" % limit, name,
                     ", ".join("%+.2f%% %s" % (v, what) for what, v in parts),
                     max(v for _, v in parts) < limit))
    return rows


# ---- Tables ------------------------------------------------------------------

def fmt_int(n):
    return "{:,}".format(int(round(n)))


def summarize(results, info):
    """Adds median, min, max, MB/s, files/s to each result with times."""
    for res in results.values():
        t = res["times"]
        if t:
            res["median"] = statistics.median(t)
            res["cpu_median"] = statistics.median(res["cpu"])
            res["mbs"] = info["bytes"] / 1e6 / res["median"]
            res["fps"] = info["entries"] / res["median"]


def ratio(results, a, b):
    ra, rb = results.get(a, {}), results.get(b, {})
    if "median" in ra and "median" in rb:
        return ra["median"] / rb["median"]
    return None


def best_ratio(results, a, b):
    """The ratio of the best (shortest) runs of a and b, or None."""
    ra, rb = results.get(a, {}), results.get(b, {})
    if ra.get("times") and rb.get("times") and not ra["error"] and not rb["error"]:
        return min(ra["times"]) / min(rb["times"])
    return None


def time_table(results, archives, tools, mode):
    rows = ["| tool | command | median s | min-max s | CPU s | MB/s | files/s "
            "| time / zirf | time / tar | peak RSS MiB | archive MB |",
            "|---|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|"]
    for tname, res in results.items():
        cmd = " ".join(os.path.basename(w) if i == 0 else w
                       for i, w in enumerate(tools[tname][mode]))
        if mode == "file":
            cmd += " < archive"
        size = os.path.getsize(archives[tools[tname]["archive"]]) / 1e6
        if res["error"] or "median" not in res:
            rows.append("| %s | `%s` | failed: %s | | | | | | | | %.1f |"
                        % (tname, cmd, res["error"] or "no run", size))
            continue
        r = ratio(results, tname, "zirf")
        rt = ratio(results, tname, "tar")
        rows.append("| %s | `%s` | %.3f | %.3f-%.3f | %.3f | %.1f | %s | %s | %s | %s | %.1f |" % (
            tname, cmd, res["median"], min(res["times"]), max(res["times"]),
            res["cpu_median"], res["mbs"],
            fmt_int(res["fps"]), "%.2f" % r if r else "-", "%.2f" % rt if rt else "-",
            "%.2f" % (res["rss"] / 1024) if res["rss"] else "-", size))
    return rows


def strace_table(counts, entries):
    """Calls per tool, most frequent first; the start-up calls that every
    tool makes a few times are summed in one row."""
    names = list(counts)
    calls = sorted({c for t in counts.values() for c in t},
                   key=lambda c: -max(t.get(c, (0, 0))[0] for t in counts.values()))
    rows = ["| system call | " + " | ".join(names) + " |",
            "|---|" + "--:|" * len(names)]
    rare = [c for c in calls if max(t.get(c, (0, 0))[0] for t in counts.values()) < 10]
    for c in calls:
        if c in rare:
            continue
        cells = []
        for n in names:
            k, e = counts[n].get(c, (0, 0))
            cells.append(fmt_int(k) + (" (%s failed)" % fmt_int(e) if e else ""))
        rows.append("| %s | %s |" % (c, " | ".join(cells)))
    if rare:
        rows.append("| start-up and other (%d kinds) | %s |" % (len(rare), " | ".join(
            fmt_int(sum(counts[n].get(c, (0, 0))[0] for c in rare)) for n in names)))
    totals = [sum(k for k, _ in counts[n].values()) for n in names]
    rows.append("| **total** | " + " | ".join(fmt_int(t) for t in totals) + " |")
    rows.append("| **per entry** | " + " | ".join("%.2f" % (t / entries) for t in totals) + " |")
    return rows


def confine_limit(name):
    """What confinement may cost over the plain floor on set name, in
    percent: more on the tiny set, where every entry is a new file."""
    return 10 if name == "tiny" else 5


def targets_for(name, ext, lst, rss_limit=4 * 1024):
    """Rows (target, set, measured, holds) for the goals zirf is held to."""
    rows = []
    limit = confine_limit(name)

    def add(target, value, text, holds):
        rows.append((target, name, text % value if value is not None else "not measured",
                     None if value is None else holds(value)))

    add("zirf within %.2fx of the floor" % (1 + limit / 100.0), ratio(ext, "zirf", "floor"),
        "%.3fx", lambda v: v <= 1 + limit / 100.0)
    add("zirf ahead of cpio", ratio(ext, "cpio", "zirf"), "cpio takes %.2fx zirf's time",
        lambda v: v > 1)
    if name != "large":
        add("zirf ahead of bsdtar", ratio(ext, "bsdtar", "zirf"),
            "bsdtar takes %.2fx zirf's time", lambda v: v > 1)
    check = ratio(ext, "floor+confine", "floor")
    add("confinement under %d%%" % limit, None if check is None else (check - 1) * 100,
        "%+.1f%% (floor+confine over floor)", lambda v: v < limit)
    rss = ext.get("zirf", {}).get("rss") if not ext.get("zirf", {}).get("error") else None
    add("zirf peak RSS under 4 MiB", None if not rss else rss / 1024, "%.2f MiB",
        lambda v: v * 1024 < rss_limit)
    add("zirf -p within 1.05x of floor -p", ratio(lst, "zirf", "floor"), "%.3fx",
        lambda v: v <= 1.05)
    return rows


def speed_targets(name, runs, ext, lst, from_file, senders):
    """Rows for the goals of the worker threads, the read-ahead and the
    sender: each judged on the median ratio of the interleaved rounds, the
    best runs' ratio shown beside it."""
    rows = []
    few = "" if runs >= TARGET_RUNS else "; %d rounds, fewer than the %d asked" % (
        runs, TARGET_RUNS)

    def add(target, results, a, b, limit, what):
        med, best = ratio(results, a, b), best_ratio(results, a, b)
        if med is None:
            rows.append((target, name, "not measured", None))
            return
        rows.append((target, name, "%s: median %.2fx, best %.2fx%s" % (what, med, best, few),
                     med <= limit))

    if name != "large":
        add("zirf -j8 at most 0.35x tar (through a pipe)", ext, "zirf -j8", "tar", 0.35,
            "zirf -j8 / tar")
    if from_file:
        add("zirf -j8 at most 0.5x tar (read from a file)", from_file, "zirf -j8", "tar", 0.5,
            "zirf -j8 / tar")
    add("zirf -j8 -p at most tar -t", lst, "zirf -j8", "tar", 1.0, "zirf -j8 -p / tar -t")
    # Within the spread that repeated runs of one program show here.
    add("one-thread zirf no slower than before (within 3%)", ext, "zirf", "zirf before", 1.03,
        "zirf / zirf before")
    add("mkzirf within 1.1x of tar -c (into a pipe)", senders, "mkzirf", "tar -c", 1.1,
        "mkzirf / tar -c")
    if name in DURABLE_SETS:
        add("zirf -j8 -s at most 0.8x tar -x && sync", ext, "zirf -j8 -s", "tar && sync", 0.8,
            "zirf -j8 -s / tar && sync")
        add("zirf -s at most 1.3x tar -x && sync", ext, "zirf -s", "tar && sync", 1.3,
            "zirf -s / tar && sync")
    return rows


def target_table(rows):
    out = ["| target | set | measured | holds |", "|---|---|---|---|"]
    for target, name, text, holds in rows:
        out.append("| %s | %s | %s | %s |" % (
            target, name, text, {True: "yes", False: "**no**", None: "-"}[holds]))
    return out


def machine_lines(sets, runs):
    cpu = "?"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    mem = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") / 2**30
    fs = output_line(["findmnt", "-n", "-o", "FSTYPE", "--target", OUT])
    rev = output_line(["git", "-C", ROOT, "describe", "--always", "--dirty"])
    return [
        "Made by `make bench` (SETS=\"%s\") on %s, revision %s." % (
            " ".join(sets), datetime.date.today().isoformat(), rev),
        "Machine: %s, %d cores, %.0f GiB, Linux %s, %s file system." % (
            cpu, os.cpu_count(), mem, platform.release(), fs),
        "Peers: %s; %s; pax %s; %s." % (
            first_line(["tar", "--version"]), first_line(["bsdtar", "--version"]),
            first_line(["dpkg-query", "-W", "-f", "${Version}", "pax"]),
            first_line(["cpio", "--version"])),
        "Each run is `cat archive | tool` into a fresh empty folder, with standard "
        "error and output to /dev/null; one warm-up round, then counted rounds "
        "(%s) in which the tools take turns. CPU s is the tool's user and system "
        "time; MB are 10^6 bytes of file data; files/s counts entries (files and "
        "links); time / zirf above 1 means zirf is faster; floor+confine is the "
        "floor making entries as zirf does (confined, named once verified); zirf "
        "before is zirf of revision %s, before -j did anything; zirf -jN makes "
        "regular files on N worker threads and reads the input ahead." % (", ".join(
            "%d on %s" % (runs[n], n) for n in sets), os.environ.get("BENCH_BEFORE", "?")),
        "",
    ]


# ---- Chart -------------------------------------------------------------------
#
# One panel per set and measurement: a bar for each tool's median time, a
# whisker from its best to its worst run, a dashed line at the reference
# (GNU tar, or tar -c for the senders).  Plain SVG written by hand, so that
# the benchmark needs nothing beyond the standard library.

PANELS = []  # (set, title, [(tool, median, min, max)], reference tool)


def chart_panel(name, title, results, ref="tar"):
    bars = [(t, r["median"], min(r["times"]), max(r["times"]))
            for t, r in results.items() if not r["error"] and "median" in r]
    if bars:
        PANELS.append((name, title, bars, ref))


def bar_colour(tool):
    if tool.startswith("zirf -j"):
        return "#08519c" if tool.endswith("8") else "#3182bd"
    if tool in ("zirf", "mkzirf"):
        return "#6baed6"
    if tool == "zirf before":
        return "#c6dbef"
    if tool.startswith("floor") or tool.startswith("limit"):
        return "#bdbdbd"
    return "#fd8d3c"


def chart_svg(header, panels=None):
    """The chart of every panel measured (or of panels), as SVG text."""
    panels = PANELS if panels is None else panels
    width, left, right, row, gap = 900, 150, 230, 18, 34
    plot = width - left - right
    height = 56 + sum(gap + row * len(bars) for _, _, bars, _ in panels) + 10
    esc = html.escape
    out = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" '
           'viewBox="0 0 %d %d" font-family="sans-serif" font-size="12">' % (
               width, height, width, height),
           '<rect width="100%" height="100%" fill="white"/>',
           '<text x="10" y="20" font-size="15" font-weight="bold">%s</text>' % esc(header[0]),
           '<text x="10" y="38" fill="#555">%s</text>' % esc(header[1])]
    y = 56
    for name, title, bars, ref in panels:
        scale = plot / max(hi for _, _, _, hi in bars)
        refs = [m for t, m, _, _ in bars if t == ref]
        out.append('<text x="10" y="%d" font-weight="bold">Set %s: %s</text>'
                   % (y + 16, esc(name), esc(title)))
        y += gap - 10
        top = y
        for tool, med, lo, hi in bars:
            w = med * scale
            out.append('<text x="%d" y="%d" text-anchor="end">%s</text>'
                       % (left - 6, y + row - 5, esc(tool)))
            out.append('<rect x="%d" y="%d" width="%.1f" height="%d" fill="%s"/>'
                       % (left, y + 2, w, row - 4, bar_colour(tool)))
            out.append('<line x1="%.1f" x2="%.1f" y1="%d" y2="%d" stroke="#333"/>'
                       % (left + lo * scale, left + hi * scale, y + row // 2, y + row // 2))
            label = "%.3f s" % med
            if refs and tool != ref:
                label += " (%.2fx %s)" % (med / refs[0], ref)
            out.append('<text x="%.1f" y="%d" fill="#333">%s</text>'
                       % (left + hi * scale + 6, y + row - 5, esc(label)))
            y += row
        if refs:
            x = left + refs[0] * scale
            out.append('<line x1="%.1f" x2="%.1f" y1="%d" y2="%d" stroke="#d62728" '
                       'stroke-dasharray="4 3"/>' % (x, x, top, y))
        y += 10
    out.append("</svg>")
    return "\n".join(out) + "\n"


def ensure_set(work, name):
    """Generates set name under the work folder unless a kept copy is there;
    returns its path."""
    dst = os.path.join(work, "sets", name)
    if not os.path.exists(dst + ".done"):
        sh(["rm", "-rf", dst])
        log("%s: generating" % name)
        MAKERS[name](dst, random.Random(SEED + "-" + name))
        open(dst + ".done", "w").close()
    return dst


def timing_lines(work, name, info, tools, archives, runs, targets, build):
    """Times extraction and list mode on set name; returns the tables."""
    extractors = {t: tool for t, tool in tools.items() if name in tool.get("sets", (name,))}
    ext = measure(work, name, extractors, archives, "extract", runs)
    listers = {t: tool for t, tool in tools.items() if tool["list"]}
    lst = measure(work, name, listers, archives, "list", runs)
    summarize(ext, info)
    summarize(lst, info)
    lines = ["Extraction:", ""] + time_table(ext, archives, tools, "extract")
    check = ratio(ext, "floor+confine", "floor")
    if check:
        cpu = ext["floor+confine"]["cpu_median"] / ext["floor"]["cpu_median"]
        lines += ["", "Confinement (floor+confine over floor): %+.1f%% wall time, "
                  "%+.1f%% CPU time." % ((check - 1) * 100, (cpu - 1) * 100)]
    lines += ["", "List mode (read and verify, nothing created):", ""]
    lines += time_table(lst, archives, tools, "list") + [""]
    chart_panel(name, "extraction, cat archive | tool", ext)
    chart_panel(name, "list mode, cat archive | tool", lst)
    from_file = {}
    if name == "large":
        readers = {t: tool for t, tool in tools.items() if tool.get("file")}
        from_file = measure(work, name, readers, archives, "file", runs)
        summarize(from_file, info)
        lines += ["Extraction read from the file itself (`tool < archive`):", ""]
        lines += time_table(from_file, archives, tools, "file") + [""]
        chart_panel(name, "extraction, tool < archive", from_file)
    senders = measure_senders(work, name, build, runs)
    summarize(senders, info)
    lines += ["Senders, writing the set into a pipe (`sender | cat > /dev/null`):", ""]
    lines += sender_table(senders, info) + [""]
    chart_panel(name, "sender | cat", senders, ref="tar -c")
    targets += targets_for(name, ext, lst)
    targets += speed_targets(name, runs, ext, lst, from_file, senders)
    return lines


def counting_lines(work, name, info, tools, archives, targets):
    """Counts system calls and instructions on set name; returns the tables."""
    lines, calls, instr = [], {}, {}
    if name == "small" and shutil.which("strace"):
        log("%s: counting system calls" % name)
        # Of the peers, only those quick under strace: cpio and bsdtar take
        # half a minute there, which the ten minutes cannot spare.
        traced = {t: tools[t] for t in ("zirf", "zirf -j8", "floor", "floor+confine", "tar",
                                        "pax") if t in tools}
        calls = strace_counts(work, traced, archives)
        if calls:
            lines += ["System calls of one extraction of the %s set (`strace -c`, "
                      "calls that failed in parentheses):" % name, ""]
            lines += strace_table(calls, info["entries"]) + [""]
    if shutil.which("valgrind"):
        log("%s: counting instructions" % name)
        table, instr = instruction_table(work, tools, archives)
        lines += ["User-space instructions of one run on the %s set (cachegrind):" % name,
                  ""] + table + [""]
    targets += counted_targets(name, calls, instr, info["entries"])
    return lines


def bench_set(work, name, tools, build, runs, targets):
    """Generates, packs and measures one set; returns its markdown lines."""
    info = describe(ensure_set(work, name))
    log("%s: packing" % name)
    archives = pack(work, name, tools, build)
    tools = {t: tool for t, tool in tools.items() if tool["archive"] in archives}
    lines = ["### Set %s: %s entries (%s files, %s symbolic links) in %s folders, "
             "%.1f MB of file data" % (name, fmt_int(info["entries"]), fmt_int(info["files"]),
                                       fmt_int(info["links"]), fmt_int(info["folders"]),
                                       info["bytes"] / 1e6), ""]
    lines += timing_lines(work, name, info, tools, archives, runs, targets, build)
    if name != "large":
        lines += counting_lines(work, name, info, tools, archives, targets)
    return lines


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: bench.py BUILD-FOLDER")
    build = os.path.abspath(sys.argv[1])
    sets = os.environ.get("SETS", " ".join(ALL_SETS)).split()
    for name in sets:
        if name not in ALL_SETS:
            sys.exit("bench: unknown set %s (known: %s)" % (name, " ".join(ALL_SETS)))
    runs = {name: max(1, int(os.environ.get("RUNS") or DEFAULT_RUNS[name])) for name in sets}
    keep = os.environ.get("KEEP", "") not in ("", "0")
    work = os.path.abspath(os.environ.get("BENCH_DIR") or os.path.join(OUT, "work"))
    signal.signal(signal.SIGALRM, on_alarm)
    os.makedirs(os.path.join(work, "sets"), exist_ok=True)
    sh(["rm", "-rf", os.path.join(work, "run")])
    tools = find_tools(build)
    lines = ["## Performance", ""] + machine_lines(sets, runs)
    targets = []
    started = time.time()
    try:
        for name in sets:
            lines += bench_set(work, name, tools, build, runs[name], targets)
    finally:
        if not keep:
            sh(["rm", "-rf", work])
    if NOTES:
        lines += NOTES + [""]
    lines += ["### Targets", ""] + target_table(targets)
    lines += ["", "Benchmark time: %.0f s." % (time.time() - started)]
    if PANELS:
        rev = output_line(["git", "-C", ROOT, "describe", "--always", "--dirty"])
        with open(CHART, "w") as f:
            f.write(chart_svg((
                "zirf against its floor and the usual tools: median wall time",
                "%s, revision %s; bars: median of %s rounds, whiskers: best to worst, "
                "dashed line: the reference (GNU tar)" % (
                    datetime.date.today().isoformat(), rev,
                    "/".join(str(runs[n]) for n in sets)))))
        log("bench: chart written to bench/results.svg")
    text = "\n".join(lines) + "\n"
    print(text)
    os.makedirs(OUT, exist_ok=True)
    stamp = datetime.datetime.now().strftime("%Y%m%d-%H%M%S")
    for fname in ("bench-%s.md" % stamp, "latest.md"):
        with open(os.path.join(OUT, fname), "w") as f:
            f.write(text)
    log("bench: tables written to bench/out/bench-%s.md and bench/out/latest.md" % stamp)


if __name__ == "__main__":
    main()
