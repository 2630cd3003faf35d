"""The command line: help, version, required options, parse errors, option spellings, the
multi-instance fan-out and exit statuses."""
import re

import pytest

from conftest import curl, free_port, run_fenro

LOG_LINE = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)$")

COMMANDS = ["server", "servers", "client", "tunnel", "tproxy", "vpn", "streamserver",
            "streamservers", "streamclient", "ssserver", "ssservers", "ssclient", "socks5",
            "relay", "relays", "qr", "socks5tohttp", "systemproxy"]


def log_lines(stderr):
    """Every stderr line, each checked to be a log line; returns their messages."""
    lines = stderr.decode(errors="replace").splitlines()
    messages = []
    for line in lines:
        m = LOG_LINE.match(line)
        assert m, f"not a log line: {line!r}"
        messages.append(m.group(1))
    return messages


def command_positions(text):
    """Where each command's name starts a line of the help listing."""
    positions = []
    for name in COMMANDS:
        m = re.search(rf"^\s+{name}\s", text, re.M)
        assert m, f"{name} missing from help:\n{text}"
        positions.append(m.start())
    return positions


@pytest.mark.parametrize("args", [[], ["--help"], ["-h"], ["-help"], ["help"]])
def test_application_help_lists_commands_in_order(args):
    r = run_fenro(*args)
    assert r.returncode == 0, r.stderr
    out = r.stdout.decode()
    assert "A Cross-Platform Proxy/VPN Software" in out
    positions = command_positions(out)
    assert positions == sorted(positions)
    assert r.stderr == b""


@pytest.mark.parametrize("args", [["server", "--help"], ["server", "-h"], ["help", "server"],
                                  ["server", "-l", ":1"], ["server", "-p", "x"],
                                  ["server", "-l", "", "-p", "x"]])
def test_server_help(args):
    r = run_fenro(*args)
    assert r.returncode == 0, r.stderr
    out = r.stdout.decode()
    for text in ["fenro server", "--listen", "Server listen address, like: 0.0.0.0:1080",
                 "--password", "Server password", "--tcpTimeout",
                 "connection tcp keepalive timeout (s)", "--tcpDeadline", "--udpDeadline"]:
        assert text in out, text
    # Help of one command never lists the others.
    assert "Run as client mode" not in out
    assert r.stderr == b""


@pytest.mark.parametrize("command, texts", [
    ("client", ["--ip", "--server", "--udpSessionTime",
                "udp session time (s), in most cases need this", "--http",
                "If true, client start a http(s) proxy. default socks5"]),
    ("vpn", ["--tunDevice", "tun0", "10.9.9.2", "10.9.9.1", "255.255.255.0", "--defaultGateway"]),
    ("socks5", ["--username", "User name, optional", "Password, optional"]),
    ("servers", ["--listenpassword", "server and password, like '0.0.0.0:1080 password'"]),
    ("ssservers", ["server address and password, like '0.0.0.0:1080 password'"]),
    ("relays", ["--listenremote"]),
    ("socks5tohttp", ["--socks5", "--timeout", "--deadline"]),
    ("qr", ["--stream", "Fenro stream or not"]),
    ("systemproxy", ["--url", "Pac address: like: http://127.0.0.1", "--remove"]),
])
def test_command_help_shows_its_options(command, texts):
    r = run_fenro(command)
    assert r.returncode == 0, r.stderr
    out = r.stdout.decode()
    for text in texts:
        assert text in out, (command, text)


@pytest.mark.parametrize("args", [["--version"], ["-v"], ["-version"]])
def test_version(args):
    r = run_fenro(*args)
    assert r.returncode == 0
    assert r.stdout.decode().strip() == "Fenro version 20180909"


@pytest.mark.parametrize("args", [["nosuch"], ["nosuch", "-l", "x"], ["help", "nosuch"],
                                  ["-d", "nosuch"]])
def test_unknown_command(args):
    r = run_fenro(*args)
    assert r.returncode == 3
    assert r.stderr.decode().strip() == "No help topic for 'nosuch'"


@pytest.mark.parametrize("args, fragment", [
    (["server", "-l", "127.0.0.1:1", "-p", "x", "--bogus"], "bogus"),
    (["server", "-l", "127.0.0.1:1", "-p", "x", "-bogus"], "bogus"),
    (["server", "-l", "127.0.0.1:1", "-p", "x", "--tcpTimeout", "abc"], "abc"),
    (["server", "-l", "127.0.0.1:1", "-p", "x", "--udpDeadline=1.5"], "1.5"),
    (["server", "-l", "127.0.0.1:1", "-p", "x", "--tcpTimeout"], "tcpTimeout"),
    (["server", "-l", "127.0.0.1:1", "-p", "x", "-d"], "-d"),
    (["-l", "127.0.0.1:1", "server", "-p", "x", "--debug"], "--debug"),
    (["--bogus", "server"], "bogus"),
    (["server", "-l", "127.0.0.1:1", "-p", "x", "extra"], "unexpected arguments"),
    (["qr", "-s", "1.2.3.4:1080", "-p", "p", "-lx"], "lx"),
])
def test_parse_error_is_one_log_line(args, fragment):
    r = run_fenro(*args)
    assert r.returncode == 1, r.stdout
    messages = log_lines(r.stderr)
    assert len(messages) == 1, messages
    assert fragment in messages[0]
    assert r.stdout == b""


def test_stray_values_never_reach_the_log():
    # socks5 has no -p: the password after it is named nowhere in the error.
    r = run_fenro("socks5", "-l", "127.0.0.1:1", "-i", "127.0.0.1", "-p", "s3cret",
                  "--pass=t0ken")
    assert r.returncode == 1
    messages = log_lines(r.stderr)
    assert len(messages) == 1 and "-p" in messages[0] and "--pass" in messages[0]
    assert b"s3cret" not in r.stderr and b"t0ken" not in r.stderr


def test_unbuilt_mode_error_is_logged_once():
    r = run_fenro("tproxy", "-l", "127.0.0.1:1", "-s", "127.0.0.1:2", "-p", "x")
    assert r.returncode == 1
    assert log_lines(r.stderr) == ["tproxy mode is not built yet"]


@pytest.mark.parametrize("args, error", [
    (["servers", "-l", "127.0.0.1:1 a", "-l", "127.0.0.1:2"], "Invalid listenpassword"),
    (["servers", "-l", "127.0.0.1:1  a"], "Invalid listenpassword"),
    (["servers", "-l", "127.0.0.1:1 a b"], "Invalid listenpassword"),
    (["servers", "-l", "127.0.0.1:1 "], "Invalid listenpassword"),
    (["streamservers", "-l", "127.0.0.1:1"], "Invalid listenpassword"),
    (["ssservers", "--listenpassword=127.0.0.1:1"], "Invalid listenpassword"),
    (["relays", "-l", "x"], "Invalid listenremote"),
    (["relays", "-l", "127.0.0.1:1 127.0.0.1:2", "-listenremote", "a\tb"], "Invalid listenremote"),
])
def test_invalid_multi_instance_value(args, error):
    r = run_fenro(*args)
    assert r.returncode == 1
    messages = log_lines(r.stderr)
    assert messages[-1].endswith(error), messages
    assert messages.count(error) == 1


def test_multi_instance_same_address_fails_once():
    # Two instances on one port: the second listener fails, its error ends the process.
    port = free_port()
    value = f"127.0.0.1:{port} 127.0.0.1:1"
    r = run_fenro("relays", "-l", value, "-l", value, timeout=30)
    assert r.returncode == 1
    messages = log_lines(r.stderr)
    assert len(messages) == 1, messages


@pytest.mark.parametrize("spelling", [
    ["-listen", "{a}", "-password", "x"],
    ["--listen", "{a}", "--password", "x"],
    ["--listen={a}", "--password=x"],
    ["-listen={a}", "-password=x"],
    ["-l={a}", "-p=x"],
    ["--l", "{a}", "--p", "x"],
])
def test_option_spellings_reach_the_mode(spelling):
    # An unresolvable listen address is echoed in the constructor's or stub's error; what matters
    # is that every spelling is accepted and the password value is not parsed as an option.
    args = [s.replace("{a}", "127.0.0.1:1") for s in spelling]
    r = run_fenro("tproxy", *args, "-s", "127.0.0.1:2")
    assert r.returncode == 1
    messages = log_lines(r.stderr)
    assert len(messages) == 1
    assert "not expected" not in messages[0] and "rgument" not in messages[0], messages


def test_value_starting_with_dash_is_kept():
    # "-p -secret" is a password, never the option "-secret".
    r = run_fenro("qr", "-s", "1.2.3.4:1080", "-p", "-secret")
    assert r.returncode == 0, r.stderr
    assert b"\x1b[40m" in r.stdout


@pytest.mark.parametrize("args", [["systemproxy", "-u", "http://127.0.0.1/pac"],
                                  ["systemproxy", "--remove"], ["systemproxy", "-r"],
                                  ["systemproxy", "-url=http://127.0.0.1/pac"]])
def test_systemproxy_changes_nothing(args):
    r = run_fenro(*args)
    assert r.returncode == 0
    assert r.stdout == b"" and r.stderr == b""


def test_qr_prints_only_the_drawing():
    r = run_fenro("qr", "-s", "1.2.3.4:1080", "-p", "p")
    assert r.returncode == 0
    assert r.stderr == b""
    assert b"fenro://" not in r.stdout
    assert set(r.stdout.split(b"\n")[0].split(b"\x1b[0m")) == {b"\x1b[47m  ", b""}


def test_qr_link_too_long_is_an_error():
    r = run_fenro("qr", "-s", "1.2.3.4:1080", "-p", "x" * 2000)
    assert r.returncode == 1
    assert r.stdout == b""
    assert len(log_lines(r.stderr)) == 1


@pytest.mark.parametrize("server_cmd, client_cmd", [("server", "client"),
                                                    ("streamserver", "streamclient"),
                                                    ("ssserver", "ssclient")])
@pytest.mark.parametrize("front", ["socks5", "http"])
def test_client_front_follows_the_http_option(procs, http_server, server_cmd, client_cmd, front):
    sport, cport = free_port(), free_port()
    try:
        procs.fenro(server_cmd, "-l", f"127.0.0.1:{sport}", "-p", "pw", wait_port=sport)
        extra = ["--http"] if front == "http" else []
        procs.fenro(client_cmd, "-l", f"127.0.0.1:{cport}", "-i", "127.0.0.1", "-s",
                    f"127.0.0.1:{sport}", "-p", "pw", *extra, wait_port=cport)
    except (RuntimeError, TimeoutError) as e:
        if "not built yet" in str(e):
            pytest.skip(str(e))
        raise
    proxy = f"http://127.0.0.1:{cport}" if front == "http" else f"socks5h://127.0.0.1:{cport}"
    code, body, err = curl("--proxy", proxy, f"http://127.0.0.1:{http_server}/x", timeout=20)
    assert code == 0, err
    # The HTTP front may pass the absolute-form target on unchanged.
    assert body.startswith(b"hello from ") and body.endswith(b"/x\n"), body
    # The other front's protocol is not spoken on that port.
    other = f"socks5h://127.0.0.1:{cport}" if front == "http" else f"http://127.0.0.1:{cport}"
    code, body, _ = curl("--proxy", other, f"http://127.0.0.1:{http_server}/x", timeout=5)
    assert not body.startswith(b"hello from "), body
