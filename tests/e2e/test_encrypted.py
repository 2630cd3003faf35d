"""client and server of the encrypted protocol end to end: curl over SOCKS5, PySocks UDP, a wrong
password, an unreachable server, and the multi-instance servers command."""
import hashlib
import socket
import struct

import pytest
import socks

from conftest import body_of, curl, free_port, wait_tcp


def start_server(procs, password="enc-pw", extra=()):
    port = free_port()
    procs.fenro("server", "-l", f"127.0.0.1:{port}", "-p", password, *extra, wait_port=port)
    return port


def start_client(procs, server_port, password="enc-pw", http=False, extra=()):
    port = free_port()
    flags = ["--http"] if http else []
    proc = procs.fenro("client", "-l", f"127.0.0.1:{port}", "-i", "127.0.0.1", "-s",
                       f"127.0.0.1:{server_port}", "-p", password, *flags, *extra,
                       wait_port=port)
    return port, proc


def digest(b):
    return hashlib.sha256(b).hexdigest()


@pytest.mark.parametrize("size", [1000, 50 * 1000 * 1000])
def test_socks5_connect_carries_bodies_intact(procs, http_server, size):
    sport = start_server(procs)
    cport, _ = start_client(procs, sport)
    # The host name travels unresolved and the server resolves it.
    rc, body, err = curl("--socks5-hostname", f"127.0.0.1:{cport}",
                         f"http://localhost:{http_server}/bytes/{size}", timeout=120)
    assert rc == 0, err
    assert len(body) == size
    assert digest(body) == digest(body_of(size))


def test_udp_replies_carry_the_applications_own_address(procs, udp_echo):
    sport = start_server(procs)
    cport, _ = start_client(procs, sport)
    s = socks.socksocket(socket.AF_INET, socket.SOCK_DGRAM)
    s.set_proxy(socks.SOCKS5, "127.0.0.1", cport)
    s.settimeout(5)
    try:
        for payload in (b"first", b"y" * 1400, b"third"):
            s.sendto(payload, ("127.0.0.1", udp_echo))
            data, addr = s.recvfrom(65535)
            assert data == payload
            # The header names the application itself, not the echo server.
            assert addr == ("127.0.0.1", s.getsockname()[1])
    finally:
        s.close()


def test_wrong_password_closes_and_is_logged(procs, http_server):
    sport = start_server(procs, password="right")
    server = procs.all[-1]
    cport, _ = start_client(procs, sport, password="wrong")
    rc, body, err = curl("--socks5-hostname", f"127.0.0.1:{cport}",
                         f"http://127.0.0.1:{http_server}/x", timeout=15)
    assert rc != 0
    assert body == b""
    assert server.wait_log("authentication failed"), server.log()


@pytest.mark.parametrize("atyp,addr,reply_len,reply_atyp", [
    (1, socket.inet_aton("127.0.0.1"), 10, 1),
    (3, b"\x09localhost", 10, 1),
    (4, socket.inet_pton(socket.AF_INET6, "::1"), 22, 4),
])
def test_server_down_gives_rep_5(procs, atyp, addr, reply_len, reply_atyp):
    dead = free_port()  # nothing listens here
    cport, client = start_client(procs, dead)
    with socket.create_connection(("127.0.0.1", cport), timeout=15) as s:
        s.sendall(b"\x05\x01\x00")
        assert s.recv(2) == b"\x05\x00"
        s.sendall(bytes([5, 1, 0, atyp]) + addr + struct.pack(">H", 80))
        reply = b""
        while True:
            chunk = s.recv(64)
            if not chunk:
                break
            reply += chunk
    assert reply == bytes([5, 5, 0, reply_atyp]) + b"\x00" * (reply_len - 4)
    assert client.wait_log("refused"), client.log()


def test_servers_serves_every_listen_password_pair(procs, http_server):
    p1, p2 = free_port(), free_port()
    procs.fenro("servers", "-l", f"127.0.0.1:{p1} one", "-l", f"127.0.0.1:{p2} two",
                wait_port=p1)
    wait_tcp(p2)
    for port, password in ((p1, "one"), (p2, "two")):
        cport, _ = start_client(procs, port, password=password)
        rc, body, err = curl("--socks5-hostname", f"127.0.0.1:{cport}",
                             f"http://127.0.0.1:{http_server}/via-{password}")
        assert rc == 0, err
        assert body == f"hello from /via-{password}\n".encode()
