"""streamclient and streamserver end to end: SOCKS5 (curl, PySocks UDP), the HTTP proxy front,
and the set-once connection deadline."""
import hashlib
import os
import shutil
import socket
import subprocess
import threading
import time

import pytest
import socks

from conftest import body_of, curl, fenro_bin, free_port


def start_pair(procs, password="stream-pw", server_args=(), client_args=(), http=False):
    """A streamserver and a streamclient in front of it; returns the client's port."""
    sport, cport = free_port(), free_port()
    procs.fenro("streamserver", "-l", f"127.0.0.1:{sport}", "-p", password, *server_args,
                wait_port=sport)
    extra = ["--http"] if http else []
    procs.fenro("streamclient", "-l", f"127.0.0.1:{cport}", "-i", "127.0.0.1", "-s",
                f"127.0.0.1:{sport}", "-p", password, *extra, *client_args, wait_port=cport)
    return cport


def udp_roundtrip(proxy_port, target, payloads, timeout=5.0):
    """Sends each payload through the SOCKS5 proxy's UDP relay to target; returns the replies."""
    s = socks.socksocket(socket.AF_INET, socket.SOCK_DGRAM)
    s.set_proxy(socks.SOCKS5, "127.0.0.1", proxy_port)
    s.settimeout(timeout)
    try:
        got = []
        for p in payloads:
            s.sendto(p, target)
            data, _ = s.recvfrom(65535)
            got.append(data)
        return got
    finally:
        s.close()


@pytest.mark.parametrize("size", [1000, 50 * 1000 * 1000])
def test_socks5_connect_carries_bodies_intact(procs, http_server, size):
    cport = start_pair(procs)
    rc, body, err = curl("--socks5-hostname", f"127.0.0.1:{cport}",
                         f"http://localhost:{http_server}/bytes/{size}", timeout=120)
    assert rc == 0, err
    assert len(body) == size
    assert hashlib.sha256(body).digest() == hashlib.sha256(body_of(size)).digest()


def test_http_front_plain_and_connect(procs, http_server):
    cport = start_pair(procs, http=True)
    rc, body, err = curl("-x", f"http://127.0.0.1:{cport}", f"http://127.0.0.1:{http_server}/plain")
    assert rc == 0, err
    # The request line goes upstream as written, absolute URL and all.
    assert body == f"hello from http://127.0.0.1:{http_server}/plain\n".encode()
    rc, body, err = curl("-p", "-x", f"http://127.0.0.1:{cport}",
                         f"http://localhost:{http_server}/bytes/300000")
    assert rc == 0, err
    assert body == body_of(300000)


def test_udp_through_the_stream_pair(procs, udp_echo):
    cport = start_pair(procs)
    payloads = [b"first", b"x" * 1400, b"third"]
    assert udp_roundtrip(cport, ("127.0.0.1", udp_echo), payloads) == payloads


@pytest.fixture
def isolated():
    """A network namespace with only loopback and a resolver at 127.0.0.1. A server given a
    wrong key decrypts garbage, which now and then reads as an address block: in here it can
    reach nothing beyond loopback. Yields a function that prefixes a command with the namespace."""
    name = f"fenro-stream-{os.getpid()}"
    conf_dir = f"/etc/netns/{name}"
    subprocess.run(["ip", "netns", "add", name], check=True)
    try:
        os.makedirs(conf_dir, exist_ok=True)
        with open(os.path.join(conf_dir, "resolv.conf"), "w") as f:
            f.write("nameserver 127.0.0.1\n")
        subprocess.run(["ip", "-n", name, "link", "set", "lo", "up"], check=True)
        yield lambda *args: ["ip", "netns", "exec", name, *[str(a) for a in args]]
    finally:
        subprocess.run(["ip", "netns", "del", name], check=False)
        shutil.rmtree(conf_dir, ignore_errors=True)


def wait_tcp_in(inside, port, proc, timeout=15.0):
    end = time.time() + timeout
    probe = inside("/usr/bin/python3", "-c",
                   f"import socket; socket.create_connection(('127.0.0.1', {port}), 1).close()")
    while time.time() < end:
        if proc.poll() is not None:
            raise RuntimeError(f"process exited early: {proc.log()}")
        if subprocess.run(probe, capture_output=True).returncode == 0:
            return
        time.sleep(0.1)
    raise TimeoutError(f"nothing listens on port {port} in the namespace")


def mismatched_pair(procs, inside, server_mode, server_pw, client_mode, client_pw):
    """server_mode and client_mode inside the namespace, plus a local HTTP server there; returns
    (server process, client port, HTTP port)."""
    sport, cport, hport = free_port(), free_port(), free_port()
    web = procs.start(inside("/usr/bin/python3", "-m", "http.server", "-b", "127.0.0.1", hport))
    server = procs.start(inside(fenro_bin(), server_mode, "-l", f"127.0.0.1:{sport}",
                                "-p", server_pw))
    client = procs.start(inside(fenro_bin(), client_mode, "-l", f"127.0.0.1:{cport}", "-i",
                                "127.0.0.1", "-s", f"127.0.0.1:{sport}", "-p", client_pw))
    for port, proc in ((hport, web), (sport, server), (cport, client)):
        wait_tcp_in(inside, port, proc)
    return server, cport, hport


def curl_in(inside, *args):
    r = subprocess.run(inside("curl", "-sS", "--max-time", "10", *args), capture_output=True,
                       timeout=30)
    return r.returncode, r.stdout


def test_wrong_password_carries_nothing(procs, isolated):
    # A wrong key is not detected as such: the request decrypts to garbage, which the server
    # refuses (or, rarely, takes for some address it cannot reach in here).
    _, cport, hport = mismatched_pair(procs, isolated, "streamserver", "right", "streamclient",
                                      "wrong")
    rc, body = curl_in(isolated, "--socks5-hostname", f"127.0.0.1:{cport}",
                       f"http://127.0.0.1:{hport}/")
    assert rc != 0
    assert not body


def test_deadline_is_set_once_not_renewed(procs):
    """With tcpDeadline 2 a connection that keeps moving data is still cut after 2 seconds."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    stop = threading.Event()

    def trickle():
        conn, _ = listener.accept()
        with conn:
            while not stop.is_set():
                try:
                    conn.sendall(b".")
                except OSError:
                    return
                time.sleep(0.1)

    t = threading.Thread(target=trickle, daemon=True)
    t.start()
    cport = start_pair(procs, server_args=["--tcpDeadline", "2"])
    s = socks.socksocket()
    s.set_proxy(socks.SOCKS5, "127.0.0.1", cport)
    s.settimeout(10)
    try:
        s.connect(listener.getsockname())
        start = time.time()
        received = 0
        while True:
            chunk = s.recv(100)
            if not chunk:
                break
            received += len(chunk)
        elapsed = time.time() - start
    finally:
        s.close()
        stop.set()
        listener.close()
        t.join(timeout=5)
    assert received >= 5, "data flowed before the cut"
    assert 1.0 <= elapsed < 6.0, elapsed


def test_short_handshake_is_logged_and_dropped(procs):
    """A client that sends fewer than 16 bytes and leaves is logged; the server serves on."""
    sport = free_port()
    server = procs.fenro("streamserver", "-l", f"127.0.0.1:{sport}", "-p", "pw", wait_port=sport)
    with socket.create_connection(("127.0.0.1", sport)) as s:
        s.sendall(b"short")
    assert server.wait_log("EOF")
    assert server.poll() is None
