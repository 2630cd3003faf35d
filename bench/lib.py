"""Shared pieces of the benchmark suite: processes, proxy chains, measurements and result rows."""

import json
import os
import random
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BENCH = ROOT / "bench"
RELEASE_BIN = ROOT / "build/release/cli/fenro/fenro"
PASSWORD = "bench-only-password"
HOST = "127.0.0.1"


class SuiteBroken(Exception):
    """The harness or a peer failed: the suite itself cannot measure."""


# ------------------------------------------------------------------------------------------ context


class Ctx:
    """Settings of one run plus everything it started, so that every process ends with it."""

    def __init__(self, quick=False, fenro=None, loadgen=None, workdir=None):
        self.quick = quick
        self.reps = 1 if quick else 3
        # The short per-connection and per-datagram figures swing most between runs on a shared
        # machine, and each of their measurements has processes of its own: more, shorter
        # repetitions keep their medians steadier in the same time.
        self.reps_short = 1 if quick else 7
        self.fenro = str(fenro or os.environ.get("FENRO_BIN")
                         or RELEASE_BIN)
        self.loadgen = str(loadgen or os.environ.get("FENRO_LOADGEN")
                           or ROOT / "build/bench-tools/loadgen")
        self.tmp = Path(workdir or tempfile.mkdtemp(prefix="fenro-bench-"))
        self.procs = []
        self.mode_status = {}  # fenro sub-command -> "ok" or the reason it cannot run
        self.rows = []
        self.target = None  # loadgen server port (TCP echo/sink/source and UDP echo)
        self.iperf = None  # iperf3 server port
        self._seq = 0

    def log(self, text):
        print(text, flush=True)

    def name(self, base):
        self._seq += 1
        return f"{self._seq:03d}-{base}"

    def start_targets(self):
        out = self.tmp / "loadgen-server.port"
        p = Proc(self, "loadgen-server", [self.loadgen, "server", "--host", HOST], stdout=out)
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            text = out.read_text().strip() if out.exists() else ""
            if text:
                self.target = int(text)
                break
            if p.exited():
                break
            time.sleep(0.02)
        if not self.target:
            raise SuiteBroken("loadgen server did not start: " + p.tail())
        self.iperf = free_port()
        ip = Proc(self, "iperf3-server", ["iperf3", "-s", "-B", HOST, "-p", str(self.iperf)])
        if not wait_listen(self.iperf, ip, 5):
            raise SuiteBroken("iperf3 server did not start: " + ip.tail())

    def close(self):
        for p in reversed(self.procs):
            p.stop()
        self.procs.clear()


def raise_file_limit(want=65536):
    """Raises the soft descriptor limit towards want (root may lift the hard limit as well)."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < want:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (want, max(hard, want)))
        except (ValueError, OSError):
            try:
                resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
            except (ValueError, OSError):
                pass
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


# ---------------------------------------------------------------------------------------- processes


class Proc:
    """One started program in its own session, so that it and its forked children end together."""

    def __init__(self, ctx, label, argv, stdout=None):
        self.label = label
        self.logpath = ctx.tmp / f"{ctx.name(label)}.log"
        log = open(self.logpath, "wb")
        out = open(stdout, "wb") if stdout else log
        self.p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=log,
                                  start_new_session=True)
        log.close()
        if stdout:
            out.close()
        ctx.procs.append(self)

    @property
    def pid(self):
        return self.p.pid

    def exited(self):
        return self.p.poll() is not None

    def tail(self, n=400):
        try:
            return self.logpath.read_text(errors="replace").strip()[-n:]
        except OSError:
            return ""

    def stop(self):
        if self.p.poll() is None:
            try:
                os.killpg(self.p.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                self.p.wait(2)
            except subprocess.TimeoutExpired:
                try:
                    os.killpg(self.p.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                self.p.wait(2)


def free_port():
    """A port free for both TCP and UDP on the loopback address, taken from below the kernel's
    ephemeral range: a port from inside it may be handed to some outgoing connection between
    this check and the moment the program under test binds it."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        low = 32768
    first = max(1024, low - 20000)
    if low - first < 1000:  # the range starts too low to leave room below it
        first, low = 1024, 65536
    for _ in range(200):
        port = random.randrange(first, low)
        try:
            with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as t, \
                    socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
                t.bind((HOST, port))
                u.bind((HOST, port))
            return port
        except OSError:
            continue
    raise SuiteBroken("no free port")


def wait_listen(port, proc, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc is not None and proc.exited():
            return False
        try:
            with socket.create_connection((HOST, port), timeout=0.2):
                return True
        except OSError:
            time.sleep(0.03)
    return False


def run_json(argv, timeout):
    """Runs a load client and returns its one JSON line."""
    try:
        r = subprocess.run(argv, capture_output=True, text=True, timeout=timeout,
                           stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired:
        return {"error": f"timed out after {timeout}s"}
    lines = [line for line in r.stdout.splitlines() if line.startswith("{")]
    if not lines:
        return {"error": (r.stderr or r.stdout or f"exit {r.returncode}").strip()[-300:]}
    return json.loads(lines[-1])


# --------------------------------------------------------------------------------------- /proc reads


def _stat_fields(pid):
    with open(f"/proc/{pid}/stat") as f:
        data = f.read()
    return data[data.rindex(")") + 2:].split()


def _children(pid):
    kids = []
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/children") as f:
                kids += [int(x) for x in f.read().split()]
    except OSError:
        pass
    return kids


def cpu_seconds(pid):
    """CPU time of a process, its live descendants and the children it has already reaped."""
    try:
        f = _stat_fields(pid)
    except OSError:
        return 0.0
    # Fields after the command: utime, stime, cutime, cstime are the 12th to 15th.
    ticks = sum(int(x) for x in f[11:15])
    total = ticks / os.sysconf("SC_CLK_TCK")
    return total + sum(cpu_seconds(k) for k in _children(pid))


def rss_bytes(pid):
    """Resident set of a process and its live descendants."""
    total = 0
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    total = int(line.split()[1]) * 1024
    except OSError:
        return 0
    return total + sum(rss_bytes(k) for k in _children(pid))


# ------------------------------------------------------------------------------------------- chains


class Chain:
    """A proxy chain in front of a destination: where a load client connects, and how."""

    def __init__(self, key, label, kind):
        self.key = key
        self.label = label
        self.kind = kind  # "fenro", "peer" or "base"
        self.procs = []
        self.entry = None  # port a load client connects to
        self.socks = False  # entry speaks SOCKS5 (else it forwards to the fixed destination)
        self.status = "ok"

    @property
    def ok(self):
        return self.status == "ok"

    def cpu(self):
        return sum(cpu_seconds(p.pid) for p in self.procs)

    def rss(self):
        return sum(rss_bytes(p.pid) for p in self.procs)

    def alive(self):
        return all(not p.exited() for p in self.procs)

    def stop(self):
        for p in reversed(self.procs):
            p.stop()


def _fenro_proc(ctx, chain, mode, args, port):
    """Starts one fenro sub-command; records why not when it does not come up."""
    if ctx.mode_status.get(mode, "ok") != "ok":
        chain.status = ctx.mode_status[mode]
        return False
    p = Proc(ctx, f"fenro-{mode}", [ctx.fenro, mode] + args)
    chain.procs.append(p)
    if wait_listen(port, p, 5):
        ctx.mode_status[mode] = "ok"
        return True
    text = p.tail()
    if "not built yet" in text or (p.exited() and p.p.returncode == 0):
        # An exit without error before the command line dispatches means the same.
        reason = "not built"
    elif p.exited():
        reason = "failed: " + (text.splitlines()[-1] if text else f"exit {p.p.returncode}")
    else:
        reason = "failed: not listening"
    # A sub-command that is not there stays absent for the whole run; a failure may be local.
    if reason == "not built":
        ctx.mode_status[mode] = reason
    chain.status = reason
    return False


def _peer_proc(ctx, chain, label, argv, port):
    p = Proc(ctx, label, argv)
    chain.procs.append(p)
    if not wait_listen(port, p, 5):
        chain.status = f"peer failed: {label}: " + (p.tail().splitlines() or ["not listening"])[-1]
        return False
    return True


def _ss_pair(ctx, chain, method, local_cmd, extra):
    sport = free_port()
    if not _peer_proc(ctx, chain, "ss-server",
                      ["ss-server", "-s", HOST, "-p", str(sport), "-k", PASSWORD, "-m", method,
                       "-u"], sport):
        return chain
    lport = free_port()
    _peer_proc(ctx, chain, local_cmd,
               [local_cmd, "-s", HOST, "-p", str(sport), "-b", HOST, "-l", str(lport), "-k",
                PASSWORD, "-m", method, "-u"] + extra, lport)
    chain.entry = lport
    return chain


def _fenro_pair(ctx, chain, server_mode, client_mode, client_args):
    sport = free_port()
    if not _fenro_proc(ctx, chain, server_mode,
                       ["-l", f"{HOST}:{sport}", "-p", PASSWORD], sport):
        return chain
    lport = free_port()
    _fenro_proc(ctx, chain, client_mode,
                ["-l", f"{HOST}:{lport}"] + client_args(sport) + ["-p", PASSWORD], lport)
    chain.entry = lport
    return chain


def build_direct(ctx, dest):
    c = Chain("direct", "direct loopback", "base")
    c.entry = dest
    return c


def build_fenro_client(ctx, dest):
    c = Chain("fenro-client", "fenro client+server", "fenro")
    c.socks = True
    return _fenro_pair(ctx, c, "server", "client",
                       lambda s: ["-i", HOST, "-s", f"{HOST}:{s}"])


def build_fenro_tunnel(ctx, dest):
    c = Chain("fenro-tunnel", "fenro tunnel+server", "fenro")
    return _fenro_pair(ctx, c, "server", "tunnel",
                       lambda s: ["-t", f"{HOST}:{dest}", "-s", f"{HOST}:{s}"])


def build_fenro_stream(ctx, dest):
    c = Chain("fenro-stream", "fenro streamclient+streamserver", "fenro")
    c.socks = True
    return _fenro_pair(ctx, c, "streamserver", "streamclient",
                       lambda s: ["-i", HOST, "-s", f"{HOST}:{s}"])


def build_fenro_ss(ctx, dest):
    c = Chain("fenro-ss", "fenro ssclient+ssserver", "fenro")
    c.socks = True
    return _fenro_pair(ctx, c, "ssserver", "ssclient",
                       lambda s: ["-i", HOST, "-s", f"{HOST}:{s}"])


def build_fenro_socks5(ctx, dest):
    c = Chain("fenro-socks5", "fenro socks5", "fenro")
    c.socks = True
    port = free_port()
    _fenro_proc(ctx, c, "socks5", ["-l", f"{HOST}:{port}", "-i", HOST], port)
    c.entry = port
    return c


def build_fenro_relay(ctx, dest):
    c = Chain("fenro-relay", "fenro relay", "fenro")
    port = free_port()
    _fenro_proc(ctx, c, "relay", ["-l", f"{HOST}:{port}", "-r", f"{HOST}:{dest}"], port)
    c.entry = port
    return c


def build_ss_local_gcm(ctx, dest):
    c = Chain("ss-local-gcm", "ss-local+ss-server aes-256-gcm", "peer")
    c.socks = True
    return _ss_pair(ctx, c, "aes-256-gcm", "ss-local", [])


def build_ss_tunnel_gcm(ctx, dest):
    c = Chain("ss-tunnel-gcm", "ss-tunnel+ss-server aes-256-gcm", "peer")
    return _ss_pair(ctx, c, "aes-256-gcm", "ss-tunnel", ["-L", f"{HOST}:{dest}"])


def build_ss_local_cfb(ctx, dest):
    c = Chain("ss-local-cfb", "ss-local+ss-server aes-256-cfb", "peer")
    c.socks = True
    return _ss_pair(ctx, c, "aes-256-cfb", "ss-local", [])


def build_microsocks(ctx, dest):
    c = Chain("microsocks", "microsocks", "peer")
    c.socks = True
    port = free_port()
    _peer_proc(ctx, c, "microsocks", ["microsocks", "-i", HOST, "-p", str(port)], port)
    c.entry = port
    return c


def build_dante(ctx, dest):
    c = Chain("dante", "dante (danted)", "peer")
    c.socks = True
    port = free_port()
    conf = ctx.tmp / f"danted-{port}.conf"
    # Loopback only, both for who may connect and for where it may go.
    conf.write_text(f"""logoutput: stderr
internal: {HOST} port = {port}
external: {HOST}
socksmethod: none
clientmethod: none
user.privileged: root
user.unprivileged: nobody
client pass {{ from: 127.0.0.0/8 to: 0.0.0.0/0 }}
socks pass {{ from: 127.0.0.0/8 to: 127.0.0.0/8 command: connect udpassociate }}
socks pass {{ from: 127.0.0.0/8 to: 127.0.0.0/8 command: udpreply }}
""")
    _peer_proc(ctx, c, "danted",
               ["danted", "-f", str(conf), "-p", str(ctx.tmp / f"danted-{port}.pid")], port)
    c.entry = port
    return c


def build_socat(ctx, dest):
    c = Chain("socat", "socat", "peer")
    port = free_port()
    _peer_proc(ctx, c, "socat-tcp",
               ["socat", f"TCP-LISTEN:{port},bind={HOST},reuseaddr,fork,backlog=1024",
                f"TCP:{HOST}:{dest}"], port)
    # UDP through a second socat on the same port number, one child per client address.
    p = Proc(ctx, "socat-udp", ["socat", f"UDP4-LISTEN:{port},bind={HOST},reuseaddr,fork",
                                f"UDP4:{HOST}:{dest}"])
    c.procs.append(p)
    c.entry = port
    time.sleep(0.2)  # a UDP listener cannot be probed without taking its first datagram
    if p.exited():
        c.status = "peer failed: socat-udp: " + p.tail()
    return c


CHAINS = {
    "direct": build_direct,
    "fenro-client": build_fenro_client,
    "fenro-tunnel": build_fenro_tunnel,
    "fenro-stream": build_fenro_stream,
    "fenro-ss": build_fenro_ss,
    "fenro-socks5": build_fenro_socks5,
    "fenro-relay": build_fenro_relay,
    "ss-local-gcm": build_ss_local_gcm,
    "ss-tunnel-gcm": build_ss_tunnel_gcm,
    "ss-local-cfb": build_ss_local_cfb,
    "microsocks": build_microsocks,
    "dante": build_dante,
    "socat": build_socat,
}


def start_chain(ctx, key, dest):
    chain = CHAINS[key](ctx, dest)
    if not chain.ok:
        chain.stop()
    return chain


def route_args(ctx, chain):
    """Load-client arguments that reach the loadgen server through a chain."""
    if chain.socks:
        return ["--target", f"{HOST}:{ctx.target}", "--socks", f"{HOST}:{chain.entry}"]
    return ["--target", f"{HOST}:{chain.entry}"]


# ------------------------------------------------------------------------------------------ results


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def add_row(ctx, figure, test, unit, better, fenro_label, fenro_value, peer_label=None,
            peer_value=None, status="ok", runs=None):
    """runs: (how many repetitions Fenro was ahead in, how many were compared), for a reader to
    tell a steady lead or lag from a median that noise tipped over."""
    ctx.rows.append({
        "figure": figure, "test": test, "unit": unit, "better": better,
        "fenro_label": fenro_label, "fenro": fenro_value,
        "peer_label": peer_label, "peer": peer_value, "status": status, "runs": runs,
    })


def ahead(fenro_value, peer_value, better):
    return fenro_value >= peer_value if better == "higher" else fenro_value <= peer_value


def runs_ahead(fenro_samples, peer_samples, metric, better):
    """Compares the two chains repetition by repetition: each pair was measured side by side."""
    pairs = [(f.get(metric), p.get(metric)) for f, p in zip(fenro_samples, peer_samples)]
    pairs = [(f, p) for f, p in pairs if f is not None and p is not None]
    return sum(ahead(f, p, better) for f, p in pairs), len(pairs)


def ratio(row):
    if row["fenro"] is None or row["peer"] in (None, 0):
        return None
    return row["fenro"] / row["peer"]


def paired(ctx, groups, measure, metrics, fresh=False, reps=None):
    """Runs each group (a Fenro chain against its peers) with the repetitions interleaved A B, B A,
    so each Fenro figure sits right beside its peer's. measure(chain) returns a dict of values (or
    an empty one when the chain broke); metrics lists (key, figure, test suffix, unit, better) and
    gives one row per peer and metric with the medians. With fresh, every measurement gets newly
    started processes: for figures such as memory that a previous load would skew, and for the
    per-connection and per-datagram figures, where one process instance can run several per cent
    faster or slower than another of the same binary for its whole life (for reasons such as where
    its memory landed or which core it settled on). reps overrides the context's repetition
    count."""
    for test, fenro_key, peer_keys, dest in groups:
        chains = {}

        def start(key):
            old = chains.pop(key, None)
            if old:
                old.stop()
            c = chains[key] = start_chain(ctx, key, dest)
            if c.kind != "fenro" and not c.ok:
                raise SuiteBroken(f"{test}: {c.status}")
            return c

        try:
            order = [fenro_key] + peer_keys
            if not fresh:
                for key in order:
                    start(key)
            samples = {key: [] for key in order}
            for rep in range(reps or ctx.reps):
                for key in (order if rep % 2 == 0 else list(reversed(order))):
                    c = start(key) if fresh else chains[key]
                    if c.ok:
                        samples[key].append(measure(c) or {})
                        if not c.alive():
                            dead = next(p for p in c.procs if p.exited())
                            last = (dead.tail().splitlines() or [""])[-1]
                            if c.kind != "fenro":
                                raise SuiteBroken(f"{test}: {dead.label} exited: {last}")
                            rc = dead.p.returncode
                            how = (f"killed by {signal.Signals(-rc).name}" if rc < 0
                                   else f"exited {rc}")
                            c.status = f"failed: {dead.label} {how}" + (f": {last}" if last else "")
                            ctx.log(f"    {c.status}")
                    if fresh:
                        c.stop()
            f = chains[fenro_key]
            for metric, figure, suffix, unit, better in metrics:
                def med(key):
                    return median([s.get(metric) for s in samples[key]])
                st = f.status
                fval = med(fenro_key) if st == "ok" else None
                if st == "ok" and fval is None:
                    if f.kind != "fenro":
                        raise SuiteBroken(f"{test}{suffix}: baseline gave no result")
                    st = "failed: no result"
                if not peer_keys:
                    add_row(ctx, figure, test + suffix, unit, better, f.label, fval, status=st)
                for key in peer_keys:
                    pval = med(key)
                    if pval is None:
                        raise SuiteBroken(f"{test}{suffix}: {chains[key].label} gave no result")
                    runs = (runs_ahead(samples[fenro_key], samples[key], metric, better)
                            if st == "ok" else None)
                    add_row(ctx, figure, test + suffix, unit, better, f.label, fval,
                            chains[key].label, pval, status=st, runs=runs)
        finally:
            for c in chains.values():
                c.stop()


def fmt(value, unit):
    if value is None:
        return "-"
    if abs(value) >= 100:
        return f"{value:,.0f} {unit}"
    if abs(value) >= 10:
        return f"{value:.1f} {unit}"
    return f"{value:.2f} {unit}"


def have(cmd):
    return shutil.which(cmd) is not None
