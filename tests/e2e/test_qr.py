"""`fenro qr`: the terminal drawing decodes, with an independent QR reader, to the server link."""
import os
import shutil
import subprocess
import tempfile

import pytest

from conftest import run_fenro

DARK = b"\x1b[40m  \x1b[0m"
LIGHT = b"\x1b[47m  \x1b[0m"


def modules(drawing):
    """The drawing as rows of booleans (True = dark); every cell must be one exact colour pair."""
    assert drawing.endswith(b"\n")
    rows = []
    for line in drawing[:-1].split(b"\n"):
        assert len(line) % len(DARK) == 0, line
        row = []
        for i in range(0, len(line), len(DARK)):
            cell = line[i:i + len(DARK)]
            assert cell in (DARK, LIGHT), cell
            row.append(cell == DARK)
        rows.append(row)
    return rows


def decode(rows, scale=8, quiet=4):
    """Renders the module matrix to a PNG with a wide quiet zone and reads it with zbarimg."""
    from PIL import Image

    side = len(rows)
    size = (side + 2 * quiet) * scale
    img = Image.new("L", (size, size), 255)
    px = img.load()
    for y, row in enumerate(rows):
        for x, dark in enumerate(row):
            if dark:
                for dy in range(scale):
                    for dx in range(scale):
                        px[(x + quiet) * scale + dx, (y + quiet) * scale + dy] = 0
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "qr.png")
        img.save(path)
        r = subprocess.run([shutil.which("zbarimg"), "--raw", "-q", path], capture_output=True,
                           timeout=30)
    assert r.returncode == 0, r.stderr
    return r.stdout.decode().rstrip("\n")


@pytest.mark.parametrize("args, link", [
    (["-s", "1.2.3.4:1080", "-p", "p"], "fenro://default%201.2.3.4:1080%20p"),
    (["-s", "1.2.3.4:1080", "-p", "p", "--stream"], "fenro://stream%201.2.3.4:1080%20p"),
    (["-server", "[::1]:443", "-password", "a b/c%"],
     "fenro://default%20%5B::1%5D:443%20a%20b%2Fc%25"),
])
def test_qr_decodes_to_the_link(args, link):
    if shutil.which("zbarimg") is None:
        pytest.skip("zbarimg (zbar-tools) is not installed")
    r = run_fenro("qr", *args)
    assert r.returncode == 0, r.stderr
    assert r.stderr == b""
    rows = modules(r.stdout)
    side = len(rows)
    assert all(len(row) == side for row in rows)
    # A version-n symbol has 17 + 4n modules, plus one light module of margin each side.
    assert (side - 2 - 17) % 4 == 0 and side >= 23
    margin = rows[0] + rows[-1] + [row[0] for row in rows] + [row[-1] for row in rows]
    assert not any(margin)
    # The symbol itself starts with a finder pattern right inside the margin.
    assert rows[1][1:8] == [True] * 7
    assert decode(rows) == link
