"""socks5tohttp end to end: curl as an HTTP proxy client through the converter to `fenro socks5`
and to microsocks, for plain requests and CONNECT; a proxy that is down, an over-long head and a
malformed request line each close the connection with the error logged."""
import hashlib
import shutil
import socket
import time

import pytest

from conftest import body_of, curl, free_port, wait_tcp


@pytest.fixture(params=["fenro", "microsocks"])
def socks_port(request, procs):
    port = free_port()
    if request.param == "fenro":
        procs.fenro("socks5", "-l", f"127.0.0.1:{port}", "-i", "127.0.0.1", wait_port=port)
    else:
        exe = shutil.which("microsocks")
        if not exe:
            pytest.skip("microsocks is not installed")
        p = procs.start([exe, "-i", "127.0.0.1", "-p", str(port)])
        wait_tcp(port, proc=p)
    return port


def closed_without_answer(c):
    try:
        return c.recv(100) == b""
    except ConnectionResetError:
        return True


def start_converter(procs, socks_port):
    port = free_port()
    p = procs.fenro("socks5tohttp", "-l", f"127.0.0.1:{port}", "-s", f"127.0.0.1:{socks_port}",
                    wait_port=port)
    return port, p


def test_plain_request_and_connect(procs, http_server, socks_port):
    port, _ = start_converter(procs, socks_port)
    # A plain request names a host without resolving it here; the proxy resolves "localhost".
    # The head reaches the server unchanged, absolute URL included.
    url = f"http://localhost:{http_server}/plain"
    rc, body, err = curl("-x", f"http://127.0.0.1:{port}", url)
    assert rc == 0, err
    assert body == f"hello from {url}\n".encode()
    size = 5 * 1000 * 1000
    rc, body, err = curl("-p", "-x", f"http://127.0.0.1:{port}",
                         f"http://localhost:{http_server}/bytes/{size}", timeout=60)
    assert rc == 0, err
    assert hashlib.sha256(body).digest() == hashlib.sha256(body_of(size)).digest()


def test_connect_answer_is_exact(procs, http_server, socks_port):
    port, _ = start_converter(procs, socks_port)
    with socket.create_connection(("127.0.0.1", port), timeout=5) as c:
        c.settimeout(5)
        # The head arrives in small pieces and is gathered until its blank line.
        for piece in (b"CONNECT 127.0.0.1:", str(http_server).encode(), b" HTTP/1.1\r\n",
                      b"Host: x\r\n", b"\r\n"):
            c.sendall(piece)
            time.sleep(0.02)
        want = b"HTTP/1.1 200 Connection established\r\n\r\n"
        got = b""
        while len(got) < len(want):
            chunk = c.recv(len(want) - len(got))
            assert chunk
            got += chunk
        assert got == want
        c.sendall(b"GET /tunnelled HTTP/1.0\r\n\r\n")
        reply = b""
        while True:
            chunk = c.recv(65536)
            if not chunk:
                break
            reply += chunk
        assert reply.endswith(b"hello from /tunnelled\n")


def test_proxy_down_closes_without_answer(procs):
    port, p = start_converter(procs, free_port())
    with socket.create_connection(("127.0.0.1", port), timeout=5) as c:
        c.settimeout(5)
        c.sendall(b"GET http://127.0.0.1:9/ HTTP/1.1\r\nHost: x\r\n\r\n")
        assert closed_without_answer(c)
    assert p.wait_log("refused"), p.log()
    assert p.poll() is None


@pytest.mark.parametrize("request_bytes,message", [
    (b"GET http://127.0.0.1/ HTTP/1.1\r\n" + b"X-Pad: " + b"a" * 2100, "HTTP header too long"),
    (b"GARBAGE\r\n\r\n", "Invalid Request"),
])
def test_bad_heads_close_and_log(procs, request_bytes, message):
    port, p = start_converter(procs, free_port())
    with socket.create_connection(("127.0.0.1", port), timeout=5) as c:
        c.settimeout(5)
        c.sendall(request_bytes)
        assert closed_without_answer(c)
    assert p.wait_log(message), p.log()
    assert p.poll() is None
