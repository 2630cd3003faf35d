"""relay and relays end to end: plain TCP and UDP forwarding, a relay in front of an encrypted
server carrying its frames and sealed datagrams, one remote socket per UDP client, and an
unreachable remote that fails each connection alone."""
import contextlib
import hashlib
import socket
import threading
import time

import pytest
import socks

from conftest import body_of, curl, free_port, wait_tcp, wait_udp


class PortReporter:
    """A UDP peer that answers each datagram with the sender's port, a colon and the datagram."""

    def __init__(self):
        self.s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.s.bind(("127.0.0.1", 0))
        self.s.settimeout(0.2)
        self.port = self.s.getsockname()[1]
        self.seen = set()
        self.stop = threading.Event()
        self.t = threading.Thread(target=self.serve, daemon=True)
        self.t.start()

    def serve(self):
        while not self.stop.is_set():
            try:
                data, addr = self.s.recvfrom(65535)
            except socket.timeout:
                continue
            except OSError:
                return
            self.seen.add(addr[1])
            self.s.sendto(str(addr[1]).encode() + b":" + data, addr)

    def close(self):
        self.stop.set()
        self.t.join(timeout=2)
        self.s.close()


@pytest.fixture
def reporter():
    r = PortReporter()
    yield r
    r.close()


def ask(sock, port, data):
    sock.sendto(data, ("127.0.0.1", port))
    reply, _ = sock.recvfrom(65535)
    return reply


def start_relay(procs, remote_port, *extra):
    port = free_port()
    p = procs.fenro("relay", "-l", f"127.0.0.1:{port}", "-r", f"127.0.0.1:{remote_port}", *extra,
                    wait_port=port)
    wait_udp(port)
    return port, p


@pytest.mark.parametrize("size", [10, 30 * 1000 * 1000])
def test_tcp_bodies_pass_unchanged(procs, http_server, size):
    port, _ = start_relay(procs, http_server)
    rc, body, err = curl(f"http://127.0.0.1:{port}/bytes/{size}", timeout=120)
    assert rc == 0, err
    assert hashlib.sha256(body).digest() == hashlib.sha256(body_of(size)).digest()


def test_udp_clients_get_their_own_remote_sockets(procs, reporter):
    port, _ = start_relay(procs, reporter.port)
    a = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    b = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    with a, b:
        a.settimeout(5)
        b.settimeout(5)
        a1 = ask(a, port, b"a1")
        b1 = ask(b, port, b"b1")
        a2 = ask(a, port, b"a2")
    pa1, da1 = a1.split(b":", 1)
    pb1, db1 = b1.split(b":", 1)
    pa2, _ = a2.split(b":", 1)
    assert (da1, db1) == (b"a1", b"b1")
    assert pa1 == pa2, "a client keeps its remote socket"
    assert pa1 != pb1, "each client has a remote socket of its own"
    assert len(reporter.seen) == 2


def test_idle_exchange_ends_and_is_logged(procs, reporter):
    port, p = start_relay(procs, reporter.port, "--udpDeadline", "1")
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as a:
        a.settimeout(5)
        first = ask(a, port, b"x").split(b":")[0]
        assert p.wait_log("i/o timeout", timeout=10), p.log()
        second = ask(a, port, b"y").split(b":")[0]
    assert first != second, "a new exchange opens a new remote socket"


def test_unreachable_remote_fails_each_connection_and_keeps_listening(procs):
    dead = free_port()
    port, p = start_relay(procs, dead)
    for _ in range(3):
        with socket.create_connection(("127.0.0.1", port), timeout=5) as c:
            c.settimeout(5)
            with contextlib.suppress(ConnectionResetError):
                assert c.recv(1) == b""
    # One line per connection: the three above and the readiness probe of start_relay.
    def refused():
        return len([l for l in p.log().splitlines() if "refused" in l])
    end = time.time() + 5
    while refused() < 4 and time.time() < end:
        time.sleep(0.05)
    time.sleep(0.2)
    assert refused() == 4, p.log()
    assert p.poll() is None


def test_relay_in_front_of_server_carries_frames_and_sealed_datagrams(procs, http_server,
                                                                      udp_echo):
    sport = free_port()
    procs.fenro("server", "-l", f"127.0.0.1:{sport}", "-p", "relay-pw", wait_port=sport)
    rport, _ = start_relay(procs, sport)
    cport = free_port()
    procs.fenro("client", "-l", f"127.0.0.1:{cport}", "-i", "127.0.0.1", "-s",
                f"127.0.0.1:{rport}", "-p", "relay-pw", wait_port=cport)
    rc, body, err = curl("--socks5-hostname", f"127.0.0.1:{cport}",
                         f"http://localhost:{http_server}/bytes/2000000", timeout=60)
    assert rc == 0, err
    assert hashlib.sha256(body).digest() == hashlib.sha256(body_of(2000000)).digest()
    s = socks.socksocket(socket.AF_INET, socket.SOCK_DGRAM)
    s.set_proxy(socks.SOCKS5, "127.0.0.1", cport)
    s.settimeout(5)
    with s:
        for payload in (b"one", b"two" * 500):
            s.sendto(payload, ("127.0.0.1", udp_echo))
            data, _ = s.recvfrom(65535)
            assert data == payload


def test_relays_serves_every_pair(procs, http_server, reporter):
    p1, p2 = free_port(), free_port()
    procs.fenro("relays", "-l", f"127.0.0.1:{p1} 127.0.0.1:{http_server}",
                "-l", f"127.0.0.1:{p2} 127.0.0.1:{reporter.port}")
    wait_tcp(p1)
    wait_tcp(p2)
    rc, body, err = curl(f"http://127.0.0.1:{p1}/hi")
    assert rc == 0, err
    assert body == b"hello from /hi\n"
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as a:
        a.settimeout(5)
        assert ask(a, p2, b"z").endswith(b":z")
