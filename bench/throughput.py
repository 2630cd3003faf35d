"""Single-stream TCP throughput in both directions, and the CPU seconds each chain spends per GB."""

import json
import subprocess
import sys
import time

import lib
from lib import HOST

# (test, Fenro chain, peer chains, load tool)
GROUPS = [
    ("direct loopback, iperf3 (ceiling)", "direct", [], "iperf"),
    ("direct loopback, loadgen (ceiling)", "direct", [], "bulk"),
    ("encrypted, tunnel+server", "fenro-tunnel", ["ss-tunnel-gcm"], "iperf"),
    ("encrypted, client+server (SOCKS5)", "fenro-client", ["ss-local-gcm"], "bulk"),
    ("stream, streamclient+streamserver", "fenro-stream", ["ss-local-cfb"], "bulk"),
    ("ss mode, ssclient+ssserver", "fenro-ss", ["ss-local-cfb"], "bulk"),
    ("raw SOCKS5, socks5", "fenro-socks5", ["microsocks", "dante"], "bulk"),
    ("relay", "fenro-relay", ["socat"], "iperf"),
]


def iperf_run(ctx, chain, down, seconds):
    argv = ["iperf3", "-c", HOST, "-p", str(chain.entry), "-t", str(max(1, round(seconds))), "-J",
            "--connect-timeout", "3000"] + (["-R"] if down else [])
    try:
        r = subprocess.run(argv, capture_output=True, text=True, timeout=seconds + 20,
                           stdin=subprocess.DEVNULL)
        data = json.loads(r.stdout)
        s = data["end"]["sum_received"]
        return s["bytes"], s["seconds"]
    except (subprocess.TimeoutExpired, ValueError, KeyError) as e:
        ctx.log(f"    iperf3 through {chain.label} failed: {e}")
        return None


def bulk_run(ctx, chain, down, seconds):
    out = lib.run_json([ctx.loadgen, "bulk"] + lib.route_args(ctx, chain) +
                       ["--dir", "down" if down else "up", "--seconds", str(seconds)],
                       timeout=seconds + 20)
    if "error" in out or out.get("broken") or not out.get("bytes"):
        ctx.log(f"    loadgen bulk through {chain.label} failed: {out}")
        return None
    return out["bytes"], out["seconds"]


def run(ctx):
    seconds = 1 if ctx.quick else 3
    metrics = [("up", "throughput", ", up", "MB/s", "higher"),
               ("down", "throughput", ", down", "MB/s", "higher")]
    cpu_metric = [("cpu_gb", "CPU per GB", "", "CPU s/GB", "lower")]
    for test, fkey, peers, tool in GROUPS:
        runner = iperf_run if tool == "iperf" else bulk_run
        dest = ctx.iperf if tool == "iperf" else ctx.target

        def measure(chain):
            values, cpu, moved = {}, 0.0, 0
            for down in (False, True):
                c0 = chain.cpu()
                r = runner(ctx, chain, down, seconds)
                time.sleep(0.2)  # lets a forking peer reap the child that served the run
                if r is None or not chain.alive():
                    return values
                cpu += chain.cpu() - c0
                moved += r[0]
                values["down" if down else "up"] = r[0] / r[1] / 1e6
            if chain.procs and moved:
                values["cpu_gb"] = cpu / (moved / 1e9)
            return values

        ctx.log(f"  throughput: {test}")
        lib.paired(ctx, [(test, fkey, peers, dest)], measure,
                   metrics + (cpu_metric if peers else []))


if __name__ == "__main__":
    import suite
    sys.exit(suite.main(["--only", "throughput"] + sys.argv[1:]))
