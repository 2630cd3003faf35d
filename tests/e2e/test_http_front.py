"""The client's HTTP proxy front end to end: plain requests, HTTPS through CONNECT to a local TLS
server, the request-head rules, and a taken port."""
import contextlib
import http.server
import os
import socket
import socketserver
import ssl
import subprocess
import tempfile
import threading
import time

import pytest

from conftest import body_of, curl, free_port, run_fenro

PASSWORD = "http-front-pw"


@pytest.fixture
def front(procs):
    """server + client --http; yields (client port, client process)."""
    sport, cport = free_port(), free_port()
    procs.fenro("server", "-l", f"127.0.0.1:{sport}", "-p", PASSWORD, wait_port=sport)
    client = procs.fenro("client", "-l", f"127.0.0.1:{cport}", "-i", "127.0.0.1", "-s",
                         f"127.0.0.1:{sport}", "-p", PASSWORD, "--http", wait_port=cport)
    yield cport, client


class _Hello(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        body = f"tls hello {self.path}\n".encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class _TLSServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


@pytest.fixture
def tls_server():
    """A local HTTPS server with a self-signed certificate; yields its port."""
    with tempfile.TemporaryDirectory() as d:
        key, cert = os.path.join(d, "key.pem"), os.path.join(d, "cert.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                        key, "-out", cert, "-days", "1", "-subj", "/CN=localhost"],
                       check=True, capture_output=True, timeout=60)
        server = _TLSServer(("127.0.0.1", 0), _Hello)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
        t = threading.Thread(target=server.serve_forever, daemon=True)
        t.start()
        yield server.server_address[1]
        server.shutdown()
        server.server_close()


def raw_exchange(port, chunks, pause=0.1, timeout=10):
    """Sends chunks with pauses between them and returns everything received until close."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        for c in chunks:
            s.sendall(c)
            time.sleep(pause)
        got = b""
        with contextlib.suppress(ConnectionResetError):
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                got += chunk
        return got


def test_plain_get_and_large_body_through_connect(front, http_server):
    cport, _ = front
    url = f"http://127.0.0.1:{http_server}/a"
    rc, body, err = curl("-x", f"http://127.0.0.1:{cport}", url)
    assert rc == 0, err
    # The request reaches the destination unchanged, absolute URL included.
    assert body == f"hello from {url}\n".encode()
    # A large body through a CONNECT tunnel (-p), to a name the server resolves.
    rc, body, err = curl("-p", "-x", f"http://127.0.0.1:{cport}",
                         f"http://localhost:{http_server}/bytes/3000000", timeout=60)
    assert rc == 0, err
    assert body == body_of(3000000)


def test_https_through_connect(front, tls_server):
    cport, _ = front
    rc, body, err = curl("-k", "-x", f"http://127.0.0.1:{cport}",
                         f"https://localhost:{tls_server}/secure")
    assert rc == 0, err
    assert body == b"tls hello /secure\n"


def test_connect_answer_is_exact(front, http_server):
    cport, _ = front
    with socket.create_connection(("127.0.0.1", cport), timeout=10) as s:
        s.sendall(f"CONNECT 127.0.0.1:{http_server} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        answer = b""
        while len(answer) < 39:
            answer += s.recv(39 - len(answer))
        assert answer == b"HTTP/1.1 200 Connection established\r\n\r\n"
        s.sendall(b"GET /tunnelled HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        rest = b""
        while True:
            chunk = s.recv(4096)
            if not chunk:
                break
            rest += chunk
    assert rest.endswith(b"hello from /tunnelled\n")


def test_head_split_across_reads_is_accepted(front, http_server):
    cport, _ = front
    filler = "X-Fill: " + "f" * 1480 + "\r\n"
    first = f"GET http://127.0.0.1:{http_server}/split HTTP/1.1\r\n{filler}".encode()
    assert len(first) > 1500
    got = raw_exchange(cport, [first, b"Host: x\r\nConnection: close\r\n\r\n"])
    assert got.endswith(f"hello from http://127.0.0.1:{http_server}/split\n".encode())


@pytest.mark.parametrize("chunks,logged", [
    ([b"GET http://127.0.0.1:1/ HTTP/1.1\r\nX-Long: " + b"a" * 1100, b"b" * 1100],
     "HTTP header too long"),
    ([b"GARBAGE\r\n\r\n"], "Invalid Request"),
])
def test_bad_heads_close_without_answer(front, chunks, logged):
    cport, client = front
    assert raw_exchange(cport, chunks) == b""
    assert client.wait_log(logged), client.log()


def test_taken_port_exits_with_status_1():
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        r = run_fenro("client", "-l", f"127.0.0.1:{port}", "-i", "127.0.0.1", "-s",
                      "127.0.0.1:1", "-p", PASSWORD, "--http")
    assert r.returncode == 1
    assert b"address already in use" in r.stderr.lower()
