"""Destinations that speak first. Every client holds its request to the server back for a moment,
so that it leaves together with the application's first bytes; an application that waits to be
spoken to must still hear its destination, through every client and front."""
import socket
import threading
import time

import pytest
import socks

from conftest import free_port, wait_tcp
from test_encrypted import start_client, start_server
from test_ss import fenro_ssclient, fenro_ssserver, ss_server
from test_stream import start_pair
from test_tunnel import start_tunnel

GREETING = b"220 fenro-test ready\r\n"


@pytest.fixture
def greeter():
    """A TCP server that greets each connection before reading anything, then echoes."""
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(16)

    def serve(c):
        with c:
            c.sendall(GREETING)
            while data := c.recv(65536):
                c.sendall(data)

    def accept():
        while True:
            try:
                c, _ = srv.accept()
            except OSError:
                return
            threading.Thread(target=serve, args=(c,), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    yield srv.getsockname()[1]
    srv.close()


def encrypted(procs):
    port, _ = start_client(procs, start_server(procs))
    return port


def stream(procs):
    return start_pair(procs)


def ss_mode(procs):
    return fenro_ssclient(procs, fenro_ssserver(procs))


def ss_mode_to_ss_libev(procs):
    return fenro_ssclient(procs, ss_server(procs))


def hears_then_echoes(s):
    s.settimeout(5)
    start = time.monotonic()
    got = b""
    while len(got) < len(GREETING):
        chunk = s.recv(100)
        assert chunk, "closed before the greeting"
        got += chunk
    waited = time.monotonic() - start
    assert got == GREETING
    s.sendall(b"hello")
    assert s.recv(100) == b"hello"
    return waited


@pytest.mark.parametrize("chain", [encrypted, stream, ss_mode, ss_mode_to_ss_libev])
def test_silent_socks5_application_hears_the_destination(procs, greeter, chain):
    port = chain(procs)
    for _ in range(3):
        s = socks.socksocket()
        s.set_proxy(socks.SOCKS5, "127.0.0.1", port)
        with s:
            s.connect(("127.0.0.1", greeter))
            # The hold is a few milliseconds, far below this bound even on a loaded machine.
            assert hears_then_echoes(s) < 2.0


@pytest.mark.parametrize("front", ["client", "streamclient"])
def test_silent_application_behind_http_connect_hears_the_destination(procs, greeter, front):
    if front == "client":
        port, _ = start_client(procs, start_server(procs), http=True)
    else:
        port = start_pair(procs, http=True)
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(f"CONNECT 127.0.0.1:{greeter} HTTP/1.1\r\n\r\n".encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = s.recv(1)
            assert chunk
            head += chunk
        assert head.startswith(b"HTTP/1.1 200")
        assert hears_then_echoes(s) < 2.0


def test_silent_application_through_the_tunnel_hears_the_destination(procs, greeter):
    port, _ = start_tunnel(procs, f"127.0.0.1:{greeter}", start_server(procs, "tunnel-pw"))
    with socket.create_connection(("127.0.0.1", port)) as s:
        assert hears_then_echoes(s) < 2.0
