"""Connection setup rate and CPU per connection: connect, one small request and answer, close."""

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
    ("raw SOCKS5, socks5", "fenro-socks5", ["microsocks", "dante"]),
    ("relay", "fenro-relay", ["socat"]),
]


def run(ctx):
    count = 300 if ctx.quick else 2000
    cap = 2 if ctx.quick else 6  # seconds; a chain slower than count/cap is measured for cap only
    threads = 4

    def measure(chain):
        # Fresh processes: a few connections first, so first-use costs stay out of the figure.
        lib.run_json([ctx.loadgen, "connrate"] + lib.route_args(ctx, chain) +
                     ["--count", "50", "--threads", str(threads), "--max-seconds", str(cap)],
                     timeout=cap + 30)
        c0 = chain.cpu()
        out = lib.run_json([ctx.loadgen, "connrate"] + lib.route_args(ctx, chain) +
                           ["--count", str(count), "--threads", str(threads),
                            "--max-seconds", str(cap)], timeout=cap + 30)
        if "error" in out or not out.get("ok"):
            ctx.log(f"    connrate through {chain.label} failed: {out}")
            return {}
        if out["fail"]:
            ctx.log(f"    connrate through {chain.label}: {out['fail']} of {count} failed")
            if out["fail"] > (out["ok"] + out["fail"]) // 100:
                return {}
        values = {"rate": out["ok"] / out["seconds"]}
        if chain.procs:
            time.sleep(0.2)  # lets a forking peer reap the children that served the run
            values["cpu_conn"] = (chain.cpu() - c0) / out["ok"] * 1000
        return values

    for test, fkey, peers in GROUPS:
        ctx.log(f"  connection rate: {test}")
        metrics = [("rate", "connection rate", "", "conn/s", "higher")]
        if peers:
            metrics.append(("cpu_conn", "CPU per connection", "", "CPU ms", "lower"))
        lib.paired(ctx, [(test, fkey, peers, ctx.target)], measure, metrics, fresh=True,
                   reps=ctx.reps_short)


if __name__ == "__main__":
    import suite
    sys.exit(suite.main(["--only", "connrate"] + sys.argv[1:]))
