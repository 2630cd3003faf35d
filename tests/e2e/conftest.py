"""Shared fixtures for the end-to-end tests: the fenro binary, free loopback ports, processes
that are always ended, and small local servers (HTTP, UDP echo) to send traffic to."""
import contextlib
import hashlib
import http.server
import os
import random
import shutil
import socket
import socketserver
import subprocess
import tempfile
import threading
import time

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def fenro_bin():
    path = os.environ.get("FENRO_BIN")
    if not path:
        for flavour in ("test", "release"):
            candidate = os.path.join(ROOT, "build", flavour, "cli", "fenro", "fenro")
            if os.path.exists(candidate):
                return candidate
        pytest.fail("FENRO_BIN is not set and no build was found")
    return path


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
                t.bind(("127.0.0.1", port))
                u.bind(("127.0.0.1", port))
            return port
        except OSError:
            continue
    raise RuntimeError("no free port")


def wait_tcp(port, host="127.0.0.1", timeout=15.0, proc=None):
    end = time.time() + timeout
    while time.time() < end:
        if proc is not None and proc.poll() is not None:
            raise RuntimeError(f"process exited early with {proc.returncode}: {proc.log()}")
        with contextlib.suppress(OSError):
            with socket.create_connection((host, port), timeout=0.5):
                return
        time.sleep(0.05)
    raise TimeoutError(f"nothing listens on {host}:{port}")


def wait_udp(port, timeout=15.0):
    """Waits until a UDP socket is bound to port (a listener's UDP side may open just after its
    TCP side, and a datagram sent before then is lost)."""
    want = f":{port:04X}"
    end = time.time() + timeout
    while time.time() < end:
        for table in ("/proc/net/udp", "/proc/net/udp6"):
            with contextlib.suppress(OSError), open(table) as f:
                if any(line.split()[1].endswith(want) for line in list(f)[1:]):
                    return
        time.sleep(0.05)
    raise TimeoutError(f"no UDP socket on port {port}")


class Proc:
    """A child process whose stdout and stderr go to files, ended when the test ends."""

    def __init__(self, args, env=None):
        self.args = [str(a) for a in args]
        self.out = tempfile.NamedTemporaryFile(prefix="fenro-out-", delete=False)
        self.err = tempfile.NamedTemporaryFile(prefix="fenro-err-", delete=False)
        full_env = dict(os.environ)
        full_env.update(env or {})
        self.p = subprocess.Popen(self.args, stdout=self.out, stderr=self.err,
                                  stdin=subprocess.DEVNULL, env=full_env)

    def poll(self):
        return self.p.poll()

    @property
    def returncode(self):
        return self.p.returncode

    def wait(self, timeout=30):
        return self.p.wait(timeout=timeout)

    def log(self):
        with open(self.err.name, "rb") as f:
            return f.read().decode(errors="replace")

    def stdout(self):
        with open(self.out.name, "rb") as f:
            return f.read()

    def wait_log(self, text, timeout=10.0):
        end = time.time() + timeout
        while time.time() < end:
            if text in self.log():
                return True
            time.sleep(0.05)
        return False

    def stop(self):
        if self.p.poll() is None:
            self.p.terminate()
            try:
                self.p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()
        for f in (self.out, self.err):
            f.close()
            with contextlib.suppress(OSError):
                os.unlink(f.name)


class Procs:
    def __init__(self):
        self.all = []

    def start(self, args, env=None):
        p = Proc(args, env)
        self.all.append(p)
        return p

    def fenro(self, *args, wait_port=None):
        """Starts fenro with args; waits until wait_port accepts TCP connections."""
        p = self.start([fenro_bin(), *args])
        if wait_port is not None:
            wait_tcp(wait_port, proc=p)
        return p

    def stop_all(self):
        for p in reversed(self.all):
            p.stop()


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    setattr(item, "report_" + report.when, report)


@pytest.fixture
def procs(request):
    ps = Procs()
    yield ps
    # A failure that shows up only now and then is diagnosed from what the processes logged.
    report = getattr(request.node, "report_call", None)
    if report is not None and report.failed:
        for p in ps.all:
            print(f"--- {' '.join(p.args)}: standard error ---\n{p.log()[-4000:]}")
    ps.stop_all()


def run_fenro(*args, timeout=20, input=None):
    """Runs fenro to completion; returns the CompletedProcess with bytes output."""
    return subprocess.run([fenro_bin(), *[str(a) for a in args]], capture_output=True,
                          timeout=timeout, input=input)


def body_of(size):
    """Deterministic content of the given size, so large bodies can be compared by digest."""
    block = hashlib.sha256(str(size).encode()).digest() * 2048  # 64 KiB
    reps, rest = divmod(size, len(block))
    return block * reps + block[:rest]


class _HTTPHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        # /bytes/N serves N deterministic bytes; anything else a short text.
        if self.path.startswith("/bytes/"):
            size = int(self.path.split("/")[2])
            self.send_response(200)
            self.send_header("Content-Length", str(size))
            self.end_headers()
            data = body_of(size)
            view = memoryview(data)
            for i in range(0, size, 1 << 20):
                self.wfile.write(view[i:i + (1 << 20)])
            return
        body = f"hello from {self.path}\n".encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class _ThreadingHTTPServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


@pytest.fixture
def http_server():
    """A local HTTP server; yields its port."""
    server = _ThreadingHTTPServer(("127.0.0.1", 0), _HTTPHandler)
    t = threading.Thread(target=server.serve_forever, daemon=True)
    t.start()
    yield server.server_address[1]
    server.shutdown()
    server.server_close()


@pytest.fixture
def udp_echo():
    """A local UDP echo server; yields its port."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    s.settimeout(0.2)
    stop = threading.Event()

    def serve():
        while not stop.is_set():
            try:
                data, addr = s.recvfrom(65535)
            except socket.timeout:
                continue
            except OSError:
                return
            s.sendto(data, addr)

    t = threading.Thread(target=serve, daemon=True)
    t.start()
    yield s.getsockname()[1]
    stop.set()
    t.join(timeout=2)
    s.close()


def curl(*args, timeout=60):
    """Runs curl; returns (exit code, body bytes, stderr text)."""
    exe = shutil.which("curl")
    r = subprocess.run([exe, "-sS", "--max-time", str(timeout), *[str(a) for a in args]],
                       capture_output=True, timeout=timeout + 10)
    return r.returncode, r.stdout, r.stderr.decode(errors="replace")
