"""Runs the benchmark figures, prints the table of Fenro against its peers and writes the report."""

import argparse
import datetime
import os
import platform
import shutil
import signal
import subprocess
import sys
import time
import traceback
from pathlib import Path

import lib
from lib import fmt, ratio

FIGURES = ["throughput", "connrate", "udp", "memory"]
FIGURE_ORDER = [
    "throughput", "CPU per GB", "connection rate", "CPU per connection", "UDP req/resp",
    "CPU per UDP request", "memory"]


def verdict(row):
    if ratio(row) is None:
        return None
    return lib.ahead(row["fenro"], row["peer"], row["better"])


def runs_text(row, form="ahead in {} of {}"):
    """How many repetitions Fenro was ahead in, for a comparison repeated more than once."""
    ahead_in, compared = row.get("runs") or (0, 0)
    return form.format(ahead_in, compared) if compared > 1 else ""


def table(ctx):
    rows = sorted(ctx.rows, key=lambda r: FIGURE_ORDER.index(r["figure"]))
    lines = ["| Figure | Test | Fenro | Fenro value | Peer | Peer value | Fenro/peer |",
             "|---|---|---|---|---|---|---|"]
    for r in rows:
        if r["status"] != "ok":
            fval = r["status"]
        else:
            fval = fmt(r["fenro"], r["unit"])
        rr = ratio(r)
        if rr is None:
            rtext = "-"
        else:
            rtext = f"{rr:.2f}" + (" (better)" if verdict(r) else " (worse)")
            if runs_text(r):
                rtext += "; " + runs_text(r)
        lines.append(f"| {r['figure']} | {r['test']} | {r['fenro_label']} | {fval} | "
                     f"{r['peer_label'] or '-'} | {fmt(r['peer'], r['unit']) if r['peer_label'] else '-'}"
                     f" | {rtext} |")
    return lines


def summary(ctx):
    """Where Fenro stands in a few lines: how many comparisons it wins, and the ones it does not."""
    rows = sorted((r for r in ctx.rows if r["peer_label"]),
                  key=lambda r: FIGURE_ORDER.index(r["figure"]))
    if not rows:
        return []
    failed = [r for r in rows if r["status"] != "ok"]
    behind = [r for r in rows if r["status"] == "ok" and verdict(r) is False]
    ahead = len(rows) - len(failed) - len(behind)
    lines = [f"**Fenro is ahead in {ahead} of {len(rows)} comparisons.**"]
    if behind:
        lines += ["", "Behind:"]
        for r in behind:
            line = f"- {r['figure']}, {r['test']} vs {r['peer_label']}: {ratio(r):.2f}"
            if runs_text(r):
                line += f", {runs_text(r)} repetitions"
            lines.append(line)
    if failed:
        lines += ["", "Not measured:"] + [
            f"- {r['figure']}, {r['test']} vs {r['peer_label']}: {r['status']}" for r in failed]
    return lines + [""]


def chart(ctx, png):
    """Horizontal bars of Fenro/peer, green where Fenro is ahead, red where it is behind."""
    rows = [r for r in sorted(ctx.rows, key=lambda r: FIGURE_ORDER.index(r["figure"]))
            if ratio(r) is not None]
    data = ctx.tmp / "chart.dat"
    gp = ctx.tmp / "chart.gp"
    height = max(300, 60 + 22 * len(rows))
    with open(data, "w") as f:
        for i, r in enumerate(reversed(rows)):
            label = f"{r['figure']}: {r['test']} vs {r['peer_label']}".replace('"', "'")
            color = 0x2e9d4f if verdict(r) else 0xc8413b
            f.write(f'{i} {ratio(r):.4f} {color} "{label}" "{runs_text(r, "({}/{})")}"\n')
    lines = [
        f'set terminal pngcairo size 1400,{height} font "Sans,9"',
        f'set output "{png}"',
        'set title "Fenro / peer: green where Fenro is ahead, red where it is behind; '
        '(k/n): ahead in k of n repetitions"',
        "set key off",
        "set grid x",
        "set xlabel 'ratio Fenro / peer (log scale)'",
        "set arrow from 1, graph 0 to 1, graph 1 nohead lw 2 lc rgb '#333333'",
    ]
    if rows:
        # A log scale keeps 0.5 and 2 equally far from parity; bars grow from 1 towards the ratio.
        low = min(0.5, min(ratio(r) for r in rows) / 1.4)
        high = max(2.0, max(ratio(r) for r in rows) * 1.4)
        lines += [
            "set logscale x 2",
            f"set xrange [{low:.3f}:{high:.3f}]",
            f"set yrange [-0.6:{len(rows) - 0.4}]",
            "set ytics nomirror",
            "set rmargin 14",  # room for the label of a bar that reaches the right edge
            f'plot "{data}" using 2:1:($2<1?$2:1):($2<1?1:$2):($1-0.38):($1+0.38):3:ytic(4) '
            "with boxxyerror fill solid 0.8 lc rgb variable, "
            f'"{data}" using ($2<1?1:$2):1:(sprintf(" %.2f %s", $2, strcol(5))) with labels left',
        ]
    else:
        lines += ["unset ytics", "set xlabel 'ratio Fenro / peer'", "set xrange [0.5:2]",
                  "set yrange [0:1]", "set label 'no Fenro mode measured yet' at 1.05,0.5",
                  "plot 2 notitle"]
    gp.write_text("\n".join(lines) + "\n")
    r = subprocess.run(["gnuplot", str(gp)], capture_output=True, text=True, timeout=60)
    if r.returncode != 0:
        raise lib.SuiteBroken("gnuplot: " + r.stderr.strip()[-300:])


def git_head():
    """The commit measured, marked when the sources differ from it."""
    def git(*args):
        return subprocess.run(["git", "-C", str(lib.ROOT), *args], capture_output=True,
                              text=True, timeout=10).stdout.strip()
    try:
        head = git("rev-parse", "--short", "HEAD")
        if git("status", "--porcelain", "--", "CMakeLists.txt", "cli", "fenro", "plugin",
               "socks5", "toolbox"):
            head += " with uncommitted changes"
        return head
    except (OSError, subprocess.TimeoutExpired):
        return "?"


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--quick", action="store_true", help="one short repetition per figure")
    ap.add_argument("--only", default=",".join(FIGURES), help="comma-separated figures to run")
    ap.add_argument("--out", default=None, help="report name in bench/results (no extension)")
    args = ap.parse_args(argv)
    figures = [f for f in args.only.split(",") if f]
    for f in figures:
        if f not in FIGURES:
            ap.error(f"unknown figure {f}; known: {', '.join(FIGURES)}")
    name = args.out or ("quick" if args.quick else
                        "latest" if figures == FIGURES else "partial")

    def stop(signum, frame):
        raise SystemExit(f"stopped by signal {signum}")

    # A time limit from outside must still end every started process through the finally below.
    signal.signal(signal.SIGTERM, stop)
    ctx = lib.Ctx(quick=args.quick)
    broken = []
    started = time.monotonic()
    load_before = os.getloadavg()
    for tool in ["iperf3", "ss-server", "ss-local", "ss-tunnel", "microsocks", "danted", "socat",
                 "gnuplot"]:
        if not lib.have(tool):
            broken.append(f"{tool} is not installed (bench/run installs it)")
    for path in [ctx.fenro, ctx.loadgen]:
        if not os.access(path, os.X_OK):
            broken.append(f"{path} is missing (bench/run builds it)")
    if not broken:
        lib.raise_file_limit()
        ctx.log(f"fenro: {ctx.fenro}\nwork dir: {ctx.tmp}\n"
                f"{'quick' if ctx.quick else 'full'} run, {ctx.reps} repetition(s) "
                f"({ctx.reps_short} for connection rate and UDP), median reported")
        try:
            ctx.start_targets()
            for fig in figures:
                module = __import__(fig)
                ctx.log(f"{fig}:")
                try:
                    module.run(ctx)
                except lib.SuiteBroken as e:
                    broken.append(f"{fig}: {e}")
                    ctx.log(f"  BROKEN: {e}")
        except (lib.SuiteBroken, SystemExit) as e:
            broken.append(str(e))
        except Exception:  # noqa: BLE001 - any harness fault is reported, then the run fails
            broken.append(traceback.format_exc())
        finally:
            ctx.close()
    elapsed = time.monotonic() - started

    lines = table(ctx)
    statuses = sorted({f"`{m}`: {s}" for m, s in ctx.mode_status.items()})
    header = [
        f"# Fenro benchmarks against peers ({'quick smoke run' if ctx.quick else 'full run'})",
        "",
        f"- date: {datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M} UTC, commit "
        f"{git_head()}, {os.cpu_count()} cores, kernel {platform.release()}",
        *([f"- binary measured: {ctx.fenro}"]
          if Path(ctx.fenro).resolve() != lib.RELEASE_BIN.resolve()
          else []),
        f"- load average before/after: {load_before[0]:.2f} / {os.getloadavg()[0]:.2f}; "
        f"suite took {elapsed:.0f} s",
        f"- {ctx.reps} repetition(s) per figure ({ctx.reps_short} for connection rate and UDP), "
        "median reported; each Fenro measurement is taken "
        "right beside its peer's (order A B, then B A); connection rate, UDP and memory start new "
        "processes for every measurement; all traffic on 127.0.0.1",
        "- ratio = Fenro / peer: above 1 is better for throughput and rates, below 1 is better "
        "for CPU and memory; \"ahead in k of n\": the repetitions in which Fenro's measurement "
        "beat the peer's taken beside it (a ratio near 1 with a split count is within the noise)",
        "- throughput: one TCP stream per direction (iperf3, or bench/loadgen through SOCKS5 "
        "fronts); CPU figures count the proxy processes only (utime+stime from /proc, reaped "
        "children included); connection rate: connect, 32-byte request and echo, close, 4 "
        "clients, a fixed count capped by time; UDP: 64-byte datagrams, one outstanding per "
        "client, with 1, 2 and 4 clients in turn through the same processes; memory: resident "
        "set of all the chain's processes",
        f"- Fenro sub-commands: {', '.join(statuses) if statuses else 'none probed'}",
        "",
    ]
    # Only the load from before the start tells of other work: the suite's own loads keep both
    # cores busy, so the load average at the end is always high.
    busy = load_before[0]
    if busy > (os.cpu_count() or 1):
        header += [f"**The machine was busy** (load average {busy:.1f} on {os.cpu_count()} "
                   "cores before the start, from other work): absolute figures are low and ratios "
                   "noisier than on a quiet machine.", ""]
    if broken:
        header += ["**Suite broken:**", ""] + [f"- {b.strip()}" for b in broken] + [""]
    report = "\n".join(header + summary(ctx) + lines) + "\n"
    print()
    print(report)
    results = lib.BENCH / "results"
    results.mkdir(exist_ok=True)
    (results / f"{name}.md").write_text(report + f"\n![ratios]({name}.png)\n")
    try:
        chart(ctx, results / f"{name}.png")
    except (lib.SuiteBroken, OSError, subprocess.TimeoutExpired) as e:
        broken.append(f"chart: {e}")
        print(f"chart failed: {e}", file=sys.stderr)
    print(f"wrote {results / (name + '.md')} and {results / (name + '.png')}")
    if broken:
        print(f"suite broken; process logs kept in {ctx.tmp}", file=sys.stderr)
        return 1
    shutil.rmtree(ctx.tmp, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
