"""`fenro socks5` against real clients: curl for CONNECT (with and without credentials) and
PySocks for UDP ASSOCIATE, plus garbage that must not stop the server."""
import hashlib
import socket
import struct
import time

import pytest
import socks

from conftest import body_of, curl, free_port


def start_socks5(procs, *extra):
    port = free_port()
    p = procs.fenro("socks5", "-l", f"127.0.0.1:{port}", "-i", "127.0.0.1", *extra,
                    wait_port=port)
    return port, p


@pytest.mark.parametrize("size", [1000, 10 * 1024 * 1024])
def test_curl_connect_body_intact(procs, http_server, size):
    port, _ = start_socks5(procs)
    code, body, err = curl("--socks5-hostname", f"127.0.0.1:{port}",
                           f"http://127.0.0.1:{http_server}/bytes/{size}")
    assert code == 0, err
    assert len(body) == size
    assert hashlib.sha256(body).digest() == hashlib.sha256(body_of(size)).digest()


def test_curl_with_credentials(procs, http_server):
    port, p = start_socks5(procs, "--username", "alice", "--password", "s3cret")
    url = f"http://127.0.0.1:{http_server}/bytes/5000"
    code, body, err = curl("-x", f"socks5h://alice:s3cret@127.0.0.1:{port}", url)
    assert code == 0, err
    assert body == body_of(5000)
    code, body, _ = curl("-x", f"socks5h://alice:wrong@127.0.0.1:{port}", url)
    assert code != 0 and body == b""
    assert p.wait_log("Invalid Username or Password for Auth")
    # No credentials at all: the server offers no acceptable method.
    code, _, _ = curl("--socks5-hostname", f"127.0.0.1:{port}", url)
    assert code != 0
    assert "s3cret" not in p.log()


def test_garbage_does_not_stop_the_server(procs, http_server):
    port, p = start_socks5(procs)
    garbage = [b"\x04\x01\x00", b"\x05\x00", b"\x05\x01\x00\x05\x01\x00\x02\x01\x02\x03\x04\x00\x50",
               b"\x05\x01\x00\x05\x01\x00\x03\x00\x00\x50", b"\x05\xff" + bytes(255),
               b"GET / HTTP/1.1\r\n\r\n", b""]
    for g in garbage:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            s.sendall(g)
            s.shutdown(socket.SHUT_WR)
            s.settimeout(5)
            # The server answers (or not) and closes; unread bytes turn its close into a reset.
            try:
                while s.recv(4096):
                    pass
            except ConnectionResetError:
                pass
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    for g in [b"", b"\x00", b"\x00\x00\x00\x01\x7f\x00\x00\x01\x00\x35", b"\x00\x00\x00\x09" + bytes(20),
              b"\x00\x00\x00\x03\x00\x00\x35x", b"\x00\x00\x01\x01\x7f\x00\x00\x01\x00\x35x"]:
        udp.sendto(g, ("127.0.0.1", port))
    udp.close()
    assert p.wait_log("Ignore frag 1")
    code, body, err = curl("--socks5-hostname", f"127.0.0.1:{port}",
                           f"http://127.0.0.1:{http_server}/bytes/100")
    assert code == 0, err
    assert p.poll() is None
    for text in ("Invalid Version", "Bad Request"):
        assert text in p.log()


def pysocks_udp(port, username=None, password=None):
    s = socks.socksocket(socket.AF_INET, socket.SOCK_DGRAM)
    s.set_proxy(socks.SOCKS5, "127.0.0.1", port, username=username, password=password)
    s.settimeout(5)
    return s


def test_pysocks_udp_associate(procs, udp_echo):
    port, _ = start_socks5(procs)
    s = pysocks_udp(port)
    try:
        for i in range(5):
            payload = b"datagram %d" % i
            s.sendto(payload, ("127.0.0.1", udp_echo))
            data, (host, from_port) = s.recvfrom(65535)
            assert data == payload
            # The header names the client itself, not the echo server.
            assert (host, from_port) == ("127.0.0.1", s.getsockname()[1])
    finally:
        s.close()


def test_udp_with_credentials_only_from_associated_addresses(procs, udp_echo):
    port, p = start_socks5(procs, "--username", "alice", "--password", "s3cret")
    header = b"\x00\x00\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", udp_echo)
    # Before any association nobody may use the relay.
    raw = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    raw.bind(("127.0.0.1", 0))
    raw.settimeout(1)
    raw.sendto(header + b"early", ("127.0.0.1", port))
    with pytest.raises(socket.timeout):
        raw.recvfrom(65535)
    s = pysocks_udp(port, "alice", "s3cret")
    stranger = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    stranger.bind(("127.0.0.2", 0))
    stranger.settimeout(1)
    try:
        s.sendto(b"hello", ("127.0.0.1", udp_echo))
        data, _ = s.recvfrom(65535)
        assert data == b"hello"
        # An address without an authenticated association is dropped, even while one lives.
        stranger.sendto(header + b"sneak", ("127.0.0.1", port))
        with pytest.raises(socket.timeout):
            stranger.recvfrom(65535)
        assert p.wait_log("Drop UDP datagram from 127.0.0.2")
    finally:
        s.close()
        stranger.close()
        raw.close()
    bad = pysocks_udp(port, "alice", "wrong")
    with pytest.raises(Exception):
        bad.sendto(b"x", ("127.0.0.1", udp_echo))
    bad.close()
