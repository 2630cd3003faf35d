#!/usr/bin/env python3
"""Lists the functions the fenro binary runs, for the linker to lay them out side by side.

Page faults on program text map the 64 KiB around the page touched, so code that runs, scattered
among code that never does, keeps most of the binary resident. This script runs the main chains
under callgrind (startup, short connections, a bulk transfer and UDP through each), collects the
functions of the fenro binary that ran, and writes them to cli/fenro/hot-functions.txt. What
processes run while starting comes first, so an idle process keeps only that range resident; after
it, what serves traffic. Within each, functions that every process runs come first and the rest
are grouped by the sub-commands that run them, so each process touches one compact range.

Run it after large changes to the code (stale names are harmless: the linker skips them):
    python3 bench/hot_functions.py
It needs the Release build and the load generator (bench/run --quick builds both) and valgrind.
"""

import collections
import os
import shutil
import signal
import subprocess
import sys
import tempfile
from pathlib import Path

import lib

OUT = lib.ROOT / "cli/fenro/hot-functions.txt"
CHAINS = ["fenro-client", "fenro-tunnel", "fenro-stream", "fenro-ss", "fenro-socks5",
          "fenro-relay"]


def profiled_fenro(tmp, real):
    """A stand-in for the binary that runs it under callgrind, one output file per process."""
    wrapper = tmp / "fenro-callgrind"
    wrapper.write_text(
        "#!/bin/sh\n"
        f"exec valgrind --tool=callgrind --show-below-main=yes --demangle=no --dump-instr=no "
        f"--compress-strings=no "
        f"--callgrind-out-file={tmp}/cg.$1.%p {real} \"$@\"\n")
    wrapper.chmod(0o755)
    return wrapper


def mark_started(chain):
    """Ends each process's first profile part, which then holds what starting up ran."""
    for p in chain.procs:
        subprocess.run(["callgrind_control", "--dump", str(p.pid)], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=60, check=False)


def load(ctx, chain):
    args = lib.route_args(ctx, chain)
    for argv in (["connrate", "--count", "100", "--threads", "2", "--max-seconds", "20"],
                 ["bulk", "--dir", "up", "--seconds", "1"],
                 ["bulk", "--dir", "down", "--seconds", "1"],
                 ["udp", "--seconds", "1", "--threads", "1"]):
        out = lib.run_json([ctx.loadgen] + argv[:1] + args + argv[1:], timeout=60)
        if "error" in out:
            ctx.log(f"  {argv[0]} through {chain.label}: {out['error']}")


def stop(chain):
    # Callgrind writes its file when the process ends; give it time instead of killing at once.
    for p in chain.procs:
        if not p.exited():
            os.killpg(p.pid, signal.SIGTERM)
    for p in chain.procs:
        try:
            p.p.wait(60)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            p.p.wait()


def local_functions(binary):
    """Address to name of the binary's file-local functions, which callgrind shows as addresses
    (the C runtime's start-up helpers among them)."""
    out = subprocess.run(["nm", "--defined-only", binary], capture_output=True, text=True,
                         check=True).stdout
    return {int(f[0], 16): f[2] for f in (line.split() for line in out.splitlines())
            if len(f) == 3 and f[1] == "t"}


def executed(path, binary, local):
    """Names of the functions of binary that ran, as callgrind recorded them."""
    names = set()
    ob = None
    for line in open(path, errors="replace"):
        if line.startswith("ob="):
            ob = line[3:].strip()
        elif line.startswith("fn=") and ob == binary:
            name = line[3:].strip()
            if name.startswith("0x"):
                name = local.get(int(name, 16), name)
            names.add(name)
    return names


def main():
    real = str(lib.RELEASE_BIN)
    tmp = Path(tempfile.mkdtemp(prefix="fenro-hot-"))
    ctx = lib.Ctx(fenro=profiled_fenro(tmp, real), workdir=tmp)
    lib.raise_file_limit()
    try:
        ctx.start_targets()
        for key in CHAINS:
            ctx.log(f"profiling {key}")
            chain = lib.start_chain(ctx, key, ctx.target)
            if not chain.ok:
                raise lib.SuiteBroken(f"{key} did not start: {chain.status}")
            mark_started(chain)
            load(ctx, chain)
            stop(chain)
    finally:
        ctx.close()

    users = collections.defaultdict(set)  # function -> sub-commands that ran it
    startup = collections.defaultdict(set)  # function -> sub-commands that ran it starting
    files = sorted(tmp.glob("cg.*"))
    local = local_functions(real)
    for f in files:
        # cg.<sub-command>.<pid>.1 is the part up to the end of startup.
        parts = f.name.split(".")
        mode = parts[1]
        for name in executed(f, real, local):
            # Split-off error paths stay out of the way; bare addresses left are not symbols.
            if not name.endswith(".cold") and not name.startswith(("(", "0x")):
                users[name].add(mode)
                if parts[-1] == "1":
                    startup[name].add(mode)
    if not startup:
        raise lib.SuiteBroken("no startup profile was written (callgrind_control failed)")
    # Start-up code is grouped by the sub-commands that run it while starting, not by all that
    # ever run it: an idle process then touches little beyond its own groups.
    order = sorted(users, key=lambda n: (n not in startup, -len(startup.get(n) or users[n]),
                                         sorted(startup.get(n) or users[n]), n))
    OUT.write_text("".join(n + "\n" for n in order))
    ctx.log(f"{len(order)} functions ({len(startup)} of them run at startup) from "
            f"{len(files)} profile parts written to {OUT}")
    shutil.rmtree(tmp, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
