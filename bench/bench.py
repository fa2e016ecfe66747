#!/usr/bin/env python3
"""Extraction benchmark of zirf against its floor and the usual unpackers.

Run by bench/run.sh (make bench), which builds the programs and installs the
peers first.  For each data set it:

  1. generates the set under the work folder (deterministic: a copy of
     /usr/include, or bytes from a fixed seed), unless a kept one is there;
  2. packs it with mkzirf -m and with each peer, in one sorted name order;
  3. times extraction from a pipe (cat archive | tool) into a fresh empty
     folder, made, checked and removed outside the timed part, the tools
     taking turns round by round after one warm-up round;
  4. times list mode the same way (zirf -p, the floor in list mode, tar -t);
  5. counts system calls (strace -c, small set) and user-space instructions
     (cachegrind, small and tiny sets) of zirf and the floor, which the
     machine's load does not move as it moves times.

Every tool's output is compared with the set (diff -r) after the warm-up, and
every run's exit status is checked, so a fast wrong answer is never reported
as a result.  The tables go to standard output and to bench/out/.

Environment: SETS (default "small tiny large"), RUNS (counted runs per tool
and set, at least 5; by default 7 on small and 5 on the others), KEEP=1 (keep
the sets and archives), BENCH_DIR (work folder, default bench/out/work).
"""

import datetime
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
# Counted runs per tool: more where runs are short, within the 10 minutes.
DEFAULT_RUNS = {"small": 7, "tiny": 5, "large": 5}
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
    tools = {
        "zirf": {"extract": [os.path.join(build, "zirf"), "-m", "-i"],
                 "list": [os.path.join(build, "zirf"), "-m", "-p"], "archive": "zirf"},
        "floor": {"extract": [os.path.join(build, "floor")],
                  "list": [os.path.join(build, "floor"), "-p"], "archive": "zirf"},
        "floor+confine": {"extract": [os.path.join(build, "floor-confined")], "list": None,
                        "archive": "zirf"},
    }
    for name, (pack, extract, listing) in PEERS.items():
        if shutil.which(name):
            tools[name] = {"extract": extract, "list": listing, "archive": name, "pack": pack}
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


def timed(cmd, archive, cwd, rss_file=None):
    """Runs `cat archive | cmd` in cwd; returns (seconds, status, maxrss KiB,
    CPU seconds of the tool).

    With rss_file the tool runs under /usr/bin/time, which reports the peak
    resident memory of its own child: the rusage that this script could get
    from wait4 would also count its own memory, since Linux carries a
    process's high-water mark over fork and exec.  A run that hangs is killed.
    """
    if rss_file:
        cmd = [TIME, "-f", "%M", "-o", rss_file, "--"] + cmd
    r, w = os.pipe()
    start = time.perf_counter()
    cat = subprocess.Popen(["cat", archive], stdout=w)
    os.close(w)
    tool = subprocess.Popen(cmd, stdin=r, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, cwd=cwd)
    os.close(r)
    signal.alarm(RUN_LIMIT)
    try:
        _, status, usage = os.wait4(tool.pid, 0)
        os.wait4(cat.pid, 0)
    except Hung:
        for p in (tool, cat):
            p.kill()
            p.wait()
        return RUN_LIMIT, -1, 0, 0
    finally:
        signal.alarm(0)
    seconds = time.perf_counter() - start
    tool.returncode = cat.returncode = 0  # both reaped above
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
    """Times each tool's mode ("extract" or "list") on set name: one warm-up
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
                                           rss_file)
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


# ---- System calls ------------------------------------------------------------

def strace_counts(work, tools, archives):
    """tool -> {syscall: (calls, errors)} for one extraction under strace -c."""
    counts = {}
    run = os.path.join(work, "run")
    for tname, tool in tools.items():
        report = os.path.join(work, "strace-%s.txt" % tname)
        os.mkdir(run)
        _, status, _, _ = timed(["strace", "-c", "-U", "name,calls,errors", "-o", report,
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


def time_table(results, archives, tools, mode):
    rows = ["| tool | command | median s | min-max s | CPU s | MB/s | files/s "
            "| time / zirf | peak RSS MiB | archive MB |",
            "|---|---|--:|--:|--:|--:|--:|--:|--:|--:|"]
    for tname, res in results.items():
        cmd = " ".join(os.path.basename(w) if i == 0 else w
                       for i, w in enumerate(tools[tname][mode]))
        size = os.path.getsize(archives[tools[tname]["archive"]]) / 1e6
        if res["error"] or "median" not in res:
            rows.append("| %s | `%s` | failed: %s | | | | | | | %.1f |"
                        % (tname, cmd, res["error"] or "no run", size))
            continue
        r = ratio(results, tname, "zirf")
        rows.append("| %s | `%s` | %.3f | %.3f-%.3f | %.3f | %.1f | %s | %s | %s | %.1f |" % (
            tname, cmd, res["median"], min(res["times"]), max(res["times"]),
            res["cpu_median"], res["mbs"],
            fmt_int(res["fps"]), "%.2f" % r if r else "-",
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
        "floor making entries as zirf does (confined, named once verified)." % ", ".join(
            "%d on %s" % (runs[n], n) for n in sets),
        "",
    ]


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


def timing_lines(work, name, info, tools, archives, runs, targets):
    """Times extraction and list mode on set name; returns the tables."""
    extractors = dict(tools)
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
    targets += targets_for(name, ext, lst)
    return lines


def counting_lines(work, name, info, tools, archives, targets):
    """Counts system calls and instructions on set name; returns the tables."""
    lines, calls, instr = [], {}, {}
    if name == "small" and shutil.which("strace"):
        log("%s: counting system calls" % name)
        # Of the peers, only those quick under strace: cpio and bsdtar take
        # half a minute there, which the ten minutes cannot spare.
        traced = {t: tools[t] for t in ("zirf", "floor", "floor+confine", "tar", "pax")
                  if t in tools}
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
    lines += timing_lines(work, name, info, tools, archives, runs, targets)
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
    runs = {name: max(5, int(os.environ.get("RUNS") or DEFAULT_RUNS[name])) for name in sets}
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
