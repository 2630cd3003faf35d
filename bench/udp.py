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


# Clients, each with one datagram outstanding: one is bound by latency alone; with more, the
# chain's processes share the cores with each other and the load generator.
CLIENTS = [1, 2, 4]


def run(ctx):
    seconds = 0.5 if ctx.quick else 1.0  # per client count

    def load(chain, clients, secs):
        return lib.run_json([ctx.loadgen, "udp"] + lib.route_args(ctx, chain) +
                            ["--seconds", str(secs), "--threads", str(clients), "--size", "64"],
                            timeout=secs + 20)

    def measure(chain):
        # Fresh processes: a short exchange first, so first-use costs stay out of the figure.
        load(chain, 2, 0.2)
        values = {}
        for clients in CLIENTS:
            c0 = chain.cpu()
            out = load(chain, clients, seconds)
            if "error" in out or not out.get("ok") or out.get("setup_fail"):
                ctx.log(f"    udp through {chain.label}, {clients} client(s) failed: {out}")
                return {}
            if out["lost"]:
                ctx.log(f"    udp through {chain.label}, {clients} client(s): {out['lost']} lost "
                        f"of {out['ok'] + out['lost']}")
            values[f"rate{clients}"] = out["ok"] / out["seconds"]
            if chain.procs:
                time.sleep(0.2)  # lets a forking peer reap the children that served the run
                values[f"cpu{clients}"] = (chain.cpu() - c0) / out["ok"] * 1e6
        return values

    for test, fkey, peers in GROUPS:
        ctx.log(f"  udp: {test}")
        metrics = []
        for clients in CLIENTS:
            suffix = f", {clients} client{'s' if clients > 1 else ''}"
            metrics.append((f"rate{clients}", "UDP req/resp", suffix, "req/s", "higher"))
            if peers:
                metrics.append((f"cpu{clients}", "CPU per UDP request", suffix, "CPU µs", "lower"))
        lib.paired(ctx, [(test, fkey, peers, ctx.target)], measure, metrics, fresh=True,
                   reps=ctx.reps_short)


if __name__ == "__main__":
    import suite
    sys.exit(suite.main(["--only", "udp"] + sys.argv[1:]))
