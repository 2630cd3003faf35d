"""UDP request/response rate of small datagrams (each answered before the next leaves) and the
chain's CPU time per request."""

import sys
import time

import lib

# (test, Fenro chain, peer chains)
GROUPS = [
    ("direct loopback (ceiling)", "direct", []),
    ("encrypted, client+server (SOCKS5)", "fenro-client", ["ss-local-gcm"]),
    ("encrypted, tunnel+server", "fenro-tunnel", ["ss-tunnel-gcm"]),
    ("stream, streamclient+streamserver", "fenro-stream", ["ss-local-cfb"]),
    ("ss mode, ssclient+ssserver", "fenro-ss", ["ss-local-cfb"]),
    ("raw SOCKS5, socks5", "fenro-socks5", ["dante"]),
    ("relay", "fenro-relay", ["socat"]),
]


def run(ctx):
    seconds = 1 if ctx.quick else 1.5
    threads = 2

    def measure(chain):
        # Fresh processes: a short exchange first, so first-use costs stay out of the figure.
        lib.run_json([ctx.loadgen, "udp"] + lib.route_args(ctx, chain) +
                     ["--seconds", "0.2", "--threads", str(threads), "--size", "64"], timeout=20)
        c0 = chain.cpu()
        out = lib.run_json([ctx.loadgen, "udp"] + lib.route_args(ctx, chain) +
                           ["--seconds", str(seconds), "--threads", str(threads), "--size", "64"],
                           timeout=seconds + 20)
        if "error" in out or not out.get("ok") or out.get("setup_fail"):
            ctx.log(f"    udp through {chain.label} failed: {out}")
            return {}
        if out["lost"]:
            ctx.log(f"    udp through {chain.label}: {out['lost']} lost of {out['ok'] + out['lost']}")
        values = {"rate": out["ok"] / out["seconds"]}
        if chain.procs:
            time.sleep(0.2)  # lets a forking peer reap the children that served the run
            values["cpu_req"] = (chain.cpu() - c0) / out["ok"] * 1e6
        return values

    for test, fkey, peers in GROUPS:
        ctx.log(f"  udp: {test}")
        metrics = [("rate", "UDP req/resp", "", "req/s", "higher")]
        if peers:
            metrics.append(("cpu_req", "CPU per UDP request", "", "CPU µs", "lower"))
        lib.paired(ctx, [(test, fkey, peers, ctx.target)], measure, metrics, fresh=True,
                   reps=ctx.reps_short)


if __name__ == "__main__":
    import suite
    sys.exit(suite.main(["--only", "udp"] + sys.argv[1:]))
