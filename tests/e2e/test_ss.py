"""ssserver and ssclient against shadowsocks-libev (aes-256-cfb) in both roles, TCP and UDP, and
the key that keeps them apart from the stream modes."""
import hashlib

import pytest

from conftest import body_of, curl, free_port, wait_tcp
from test_stream import curl_in, isolated, mismatched_pair, udp_roundtrip  # noqa: F401

METHOD = "aes-256-cfb"
PASSWORD = "ss-interop-pw"


def ss_server(procs, udp=False):
    port = free_port()
    args = ["ss-server", "-s", "127.0.0.1", "-p", port, "-k", PASSWORD, "-m", METHOD]
    p = procs.start(args + (["-u"] if udp else []))
    wait_tcp(port, proc=p)
    return port


def ss_local(procs, server_port, udp=False):
    port = free_port()
    args = ["ss-local", "-s", "127.0.0.1", "-p", server_port, "-b", "127.0.0.1", "-l", port,
            "-k", PASSWORD, "-m", METHOD]
    p = procs.start(args + (["-u"] if udp else []))
    wait_tcp(port, proc=p)
    return port


def fenro_ssserver(procs):
    port = free_port()
    procs.fenro("ssserver", "-l", f"127.0.0.1:{port}", "-p", PASSWORD, wait_port=port)
    return port


def fenro_ssclient(procs, server_port, http=False):
    port = free_port()
    procs.fenro("ssclient", "-l", f"127.0.0.1:{port}", "-i", "127.0.0.1", "-s",
                f"127.0.0.1:{server_port}", "-p", PASSWORD, *(["--http"] if http else []),
                wait_port=port)
    return port


def fetch_and_compare(proxy_args, http_port, size):
    rc, body, err = curl(*proxy_args, f"http://localhost:{http_port}/bytes/{size}", timeout=120)
    assert rc == 0, err
    assert len(body) == size
    assert hashlib.sha256(body).digest() == hashlib.sha256(body_of(size)).digest()


@pytest.mark.parametrize("size", [1000, 50 * 1000 * 1000])
def test_ss_local_through_fenro_ssserver(procs, http_server, size):
    local = ss_local(procs, fenro_ssserver(procs))
    fetch_and_compare(["--socks5-hostname", f"127.0.0.1:{local}"], http_server, size)


@pytest.mark.parametrize("size", [1000, 50 * 1000 * 1000])
def test_fenro_ssclient_through_ss_server(procs, http_server, size):
    client = fenro_ssclient(procs, ss_server(procs))
    fetch_and_compare(["--socks5-hostname", f"127.0.0.1:{client}"], http_server, size)


def test_fenro_ssclient_http_front_through_ss_server(procs, http_server):
    client = fenro_ssclient(procs, ss_server(procs), http=True)
    # A plain request goes upstream as written, absolute URL and all.
    url = f"http://127.0.0.1:{http_server}/plain"
    rc, body, err = curl("-x", f"http://127.0.0.1:{client}", url)
    assert rc == 0, err
    assert body == f"hello from {url}\n".encode()
    fetch_and_compare(["-p", "-x", f"http://127.0.0.1:{client}"], http_server, 200000)


def test_fenro_pair_speaks_shadowsocks_too(procs, http_server):
    client = fenro_ssclient(procs, fenro_ssserver(procs))
    fetch_and_compare(["--socks5-hostname", f"127.0.0.1:{client}"], http_server, 3000000)


UDP_TARGETS = [("127.0.0.1", "ipv4"), ("localhost", "host name")]


@pytest.mark.parametrize("host,_kind", UDP_TARGETS)
def test_udp_ss_local_through_fenro_ssserver(procs, udp_echo, host, _kind):
    local = ss_local(procs, fenro_ssserver(procs), udp=True)
    payloads = [b"one", b"two" * 300, b"three"]
    assert udp_roundtrip(local, (host, udp_echo), payloads) == payloads


@pytest.mark.parametrize("host,_kind", UDP_TARGETS)
def test_udp_fenro_ssclient_through_ss_server(procs, udp_echo, host, _kind):
    client = fenro_ssclient(procs, ss_server(procs, udp=True))
    payloads = [b"one", b"two" * 300, b"three"]
    assert udp_roundtrip(client, (host, udp_echo), payloads) == payloads


def test_ssclient_cannot_talk_to_streamserver(procs, isolated):
    # The same password gives the raw MD5 key here and its hexadecimal text there.
    _, cport, hport = mismatched_pair(procs, isolated, "streamserver", "same", "ssclient", "same")
    rc, body = curl_in(isolated, "--socks5-hostname", f"127.0.0.1:{cport}",
                       f"http://127.0.0.1:{hport}/")
    assert rc != 0
    assert not body
