"""tunnel end to end: DNS over UDP with dig and TCP with curl through `fenro tunnel` and
`fenro server` to local peers; an unusable destination and a wrong password fail per connection
while the tunnel keeps serving."""
import contextlib
import hashlib
import socket
import struct
import subprocess
import threading
import time

import pytest

from conftest import body_of, curl, free_port

ANSWER = "10.1.2.3"


class DNSResponder:
    """Answers every A query with ANSWER."""

    def __init__(self):
        self.s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.s.bind(("127.0.0.1", 0))
        self.s.settimeout(0.2)
        self.port = self.s.getsockname()[1]
        self.queries = 0
        self.stop = threading.Event()
        self.t = threading.Thread(target=self.serve, daemon=True)
        self.t.start()

    def serve(self):
        while not self.stop.is_set():
            try:
                q, addr = self.s.recvfrom(4096)
            except socket.timeout:
                continue
            except OSError:
                return
            self.queries += 1
            end = 12
            while q[end] != 0:
                end += q[end] + 1
            question = q[12:end + 5]
            head = q[:2] + struct.pack(">HHHHH", 0x8180, 1, 1, 0, 0)
            answer = b"\xc0\x0c" + struct.pack(">HHIH", 1, 1, 60, 4) + socket.inet_aton(ANSWER)
            self.s.sendto(head + question + answer, addr)

    def close(self):
        self.stop.set()
        self.t.join(timeout=2)
        self.s.close()


@pytest.fixture
def dns():
    d = DNSResponder()
    yield d
    d.close()


def start_server(procs, password="tunnel-pw"):
    port = free_port()
    procs.fenro("server", "-l", f"127.0.0.1:{port}", "-p", password, wait_port=port)
    return port


def start_tunnel(procs, to, server_port, password="tunnel-pw"):
    port = free_port()
    p = procs.fenro("tunnel", "-l", f"127.0.0.1:{port}", "-t", to, "-s",
                    f"127.0.0.1:{server_port}", "-p", password, wait_port=port)
    return port, p


def dig(port, name="example.test"):
    r = subprocess.run(["dig", "@127.0.0.1", "-p", str(port), "+short", "+time=3", "+tries=2",
                        name, "A"], capture_output=True, timeout=20)
    return r.stdout.decode().strip()


def test_dig_through_tunnel_and_server(procs, dns):
    sport = start_server(procs)
    tport, _ = start_tunnel(procs, f"127.0.0.1:{dns.port}", sport)
    assert dig(tport) == ANSWER
    assert dig(tport, "second.test") == ANSWER
    assert dns.queries >= 2


@pytest.mark.parametrize("size", [100, 20 * 1000 * 1000])
def test_curl_through_tunnel_and_server(procs, http_server, size):
    sport = start_server(procs)
    tport, _ = start_tunnel(procs, f"localhost:{http_server}", sport)
    rc, body, err = curl(f"http://127.0.0.1:{tport}/bytes/{size}", timeout=120)
    assert rc == 0, err
    assert hashlib.sha256(body).digest() == hashlib.sha256(body_of(size)).digest()


def test_destination_without_port_fails_each_connection(procs, http_server):
    sport = start_server(procs)
    tport, p = start_tunnel(procs, "127.0.0.1", sport)
    for _ in range(2):
        with socket.create_connection(("127.0.0.1", tport), timeout=5) as c:
            c.settimeout(5)
            with contextlib.suppress(ConnectionResetError):
                assert c.recv(1) == b""
    # One line per connection: the two above and the readiness probe of start_tunnel.
    def failures():
        return len([l for l in p.log().splitlines() if "missing port in address" in l])
    end = time.time() + 5
    while failures() < 3 and time.time() < end:
        time.sleep(0.05)
    time.sleep(0.2)
    assert failures() == 3, p.log()
    assert p.poll() is None


def test_wrong_password_closes_connection(procs, http_server):
    sport = start_server(procs, password="right")
    tport, p = start_tunnel(procs, f"127.0.0.1:{http_server}", sport, password="wrong")
    rc, _, _ = curl(f"http://127.0.0.1:{tport}/x", timeout=10)
    assert rc != 0
    assert rc != 28, "the connection must be closed, not left hanging"
    assert p.poll() is None
