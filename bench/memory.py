"""Resident memory of a chain's processes idle and holding many idle relayed TCP connections."""

import json
import subprocess
import sys
import threading
import time

import lib

GROUPS = [
    ("encrypted, client+server (SOCKS5)", "fenro-client", ["ss-local-gcm"]),
]


def run(ctx):
    count = 500 if ctx.quick else 5000
    limit = lib.raise_file_limit()
    if limit < 2 * count + 100:
        raise lib.SuiteBroken(f"file-descriptor limit {limit} is too low for {count} connections")

    def measure(chain):
        time.sleep(0.5)
        rss0 = chain.rss()
        p = subprocess.Popen([ctx.loadgen, "idle"] + lib.route_args(ctx, chain) +
                             ["--count", str(count), "--hold", "120"],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        guard = threading.Timer(120, p.kill)
        guard.start()
        try:
            line = p.stdout.readline()
            out = json.loads(line) if line.startswith("{") else {"error": line}
            if "error" in out or out.get("ok", 0) < count * 0.99:
                ctx.log(f"    idle connections through {chain.label} failed: {out}")
                return {}
            time.sleep(1)
            rss1 = chain.rss()
            alive = chain.alive()
        finally:
            p.stdin.close()
            try:
                p.wait(15)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
            guard.cancel()
        if not alive:
            return {}
        return {"rss0": rss0 / 2**20, "rss1": rss1 / 2**20,
                "per_conn": (rss1 - rss0) / out["ok"] / 1024}

    metrics = [("rss0", "memory", ", no connections", "MiB", "lower"),
               ("rss1", "memory", f", {count} idle connections", "MiB", "lower"),
               ("per_conn", "memory", ", per connection", "KiB", "lower")]
    for test, fkey, peers in GROUPS:
        ctx.log(f"  memory: {test}")
        lib.paired(ctx, [(test, fkey, peers, ctx.target)], measure, metrics, fresh=True)


if __name__ == "__main__":
    import suite
    sys.exit(suite.main(["--only", "memory"] + sys.argv[1:]))
