"""The global debug switch: the diagnostics endpoint under /debug/pprof/ on the -l address."""
import contextlib
import http.client
import re
import socket
import time

import pytest

from conftest import free_port, run_fenro, wait_tcp

LOG_LINE = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ")


def long_running_modes(port):
    """Modes that keep serving on 127.0.0.1:port, tried in order until one is built."""
    here = f"127.0.0.1:{port}"
    return [
        ["socks5", "-l", here, "-i", "127.0.0.1"],
        ["server", "-l", here, "-p", "x"],
        ["relay", "-l", here, "-r", "127.0.0.1:1"],
        ["streamserver", "-l", here, "-p", "x"],
        ["ssserver", "-l", here, "-p", "x"],
    ]


def start_debugged(procs, debug_address):
    """Starts the first built long-running mode with -d; returns it, or skips when none is."""
    for mode in long_running_modes(free_port()):
        p = procs.fenro("-d", "-l", debug_address, *mode)
        port = int(mode[2].rsplit(":", 1)[1])
        with contextlib.suppress(RuntimeError, TimeoutError):
            wait_tcp(port, proc=p, timeout=10)
            return p
        p.stop()
    pytest.skip("no long-running mode is built yet, so the debug endpoint cannot be observed")


def get(port, path, method="GET", host="127.0.0.1"):
    conn = http.client.HTTPConnection(host, port, timeout=10)
    try:
        conn.request(method, path)
        r = conn.getresponse()
        return r.status, r.read().decode()
    finally:
        conn.close()


def test_debug_endpoint_serves_pages(procs):
    dport = free_port()
    p = start_debugged(procs, f"127.0.0.1:{dport}")
    wait_tcp(dport, proc=p)
    status, body = get(dport, "/debug/pprof/")
    assert status == 200
    assert 'href="process"' in body and 'href="gauges"' in body
    status, body = get(dport, "/debug/pprof/process")
    assert status == 200
    assert re.search(r"^threads: \d+$", body, re.M), body
    assert re.search(r"^open file descriptors: \d+$", body, re.M), body
    assert get(dport, "/debug/pprof/gauges")[0] == 200
    assert get(dport, "/nope")[0] == 404
    assert get(dport, "/debug/pprof/", method="POST")[0] == 405
    # It binds exactly where -l says: another loopback address is refused.
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.2", dport), timeout=2).close()
    assert p.poll() is None


def test_debug_endpoint_survives_garbage(procs):
    dport = free_port()
    p = start_debugged(procs, f"127.0.0.1:{dport}")
    wait_tcp(dport, proc=p)
    for junk in [b"\r\n\r\n", b"GARBAGE\n\n", b"GET " + b"a" * 20000 + b" HTTP/1.1\r\n\r\n", b"x"]:
        with socket.create_connection(("127.0.0.1", dport), timeout=5) as s:
            with contextlib.suppress(OSError):
                s.sendall(junk)
                s.shutdown(socket.SHUT_WR)
                s.recv(65536)
    assert get(dport, "/debug/pprof/")[0] == 200
    assert p.poll() is None


def test_debug_port_taken_is_logged_once_and_the_mode_runs(procs):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        debug_address = f"127.0.0.1:{taken.getsockname()[1]}"
        mode_port = free_port()
        mode = long_running_modes(mode_port)[0]
        p = procs.fenro("-d", "-l", debug_address, *mode)
        try:
            wait_tcp(mode_port, proc=p, timeout=10)
            running = True
        except (RuntimeError, TimeoutError):
            running = False
        if running:
            # Give the debug task time to report, then the mode must still be serving.
            assert p.wait_log(debug_address, timeout=5)
            time.sleep(0.3)
            assert p.poll() is None
        else:
            p.wait(timeout=10)
        lines = [line for line in p.log().splitlines() if debug_address in line]
        assert len(lines) == 1, p.log()
        assert LOG_LINE.match(lines[0])
        assert "in use" in lines[0]


def test_debug_only_before_the_command():
    r = run_fenro("server", "-l", "127.0.0.1:1", "-p", "x", "-d")
    assert r.returncode == 1
    lines = r.stderr.decode().splitlines()
    assert len(lines) == 1 and LOG_LINE.match(lines[0])


def test_debug_turns_on_socks5_trace_lines(procs):
    port, dport = free_port(), free_port()
    p = procs.fenro("-d", "-l", f"127.0.0.1:{dport}", "socks5", "-l", f"127.0.0.1:{port}",
                    "-i", "127.0.0.1")
    try:
        wait_tcp(port, proc=p, timeout=10)
    except (RuntimeError, TimeoutError):
        pytest.skip("the socks5 mode is not built yet")
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(b"\x05\x01\x00")
        assert s.recv(2) == b"\x05\x00"
    assert p.wait_log(" Got ", timeout=5), p.log()
    assert all(LOG_LINE.match(line) for line in p.log().splitlines())


def test_without_debug_there_is_no_trace(procs):
    port = free_port()
    p = procs.fenro("socks5", "-l", f"127.0.0.1:{port}", "-i", "127.0.0.1")
    try:
        wait_tcp(port, proc=p, timeout=10)
    except (RuntimeError, TimeoutError):
        pytest.skip("the socks5 mode is not built yet")
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(b"\x05\x01\x00")
        assert s.recv(2) == b"\x05\x00"
    time.sleep(0.3)
    assert " Got " not in p.log()
