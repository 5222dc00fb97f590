"""The human-readable pages as a browser shows them: headless Chromium renders both."""
import hashlib
import shutil
import struct
import subprocess
import zlib

import pytest

from conftest import free_port

WIDTH, HEIGHT = 1000, 800


def read_png(data):
    """Rows of (r, g, b) from an 8-bit, non-interlaced RGB or RGBA PNG (what Chromium writes)."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, idat = 8, b""
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        chunk = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, color, _, _, interlace = struct.unpack(">IIBBBBB", chunk)
            assert (depth, color, interlace) in ((8, 2, 0), (8, 6, 0))
        elif kind == b"IDAT":
            idat += chunk
        pos += 12 + length
    bpp = 3 if color == 2 else 4
    raw, stride, prev, rows = zlib.decompress(idat), width * bpp, bytearray(width * bpp), []
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b, c = prev[i], prev[i - bpp] if i >= bpp else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append([tuple(line[x:x + 3]) for x in range(0, stride, bpp)])
        prev = line
    return width, height, rows


def chromium(tmp_path, *args):
    return subprocess.run(["chromium", "--headless", "--no-sandbox", "--disable-gpu",
                           f"--user-data-dir={tmp_path / 'profile'}", f"--window-size={WIDTH},{HEIGHT}", *args],
                          capture_output=True, timeout=120, env={"HOME": str(tmp_path), "PATH": "/usr/bin:/bin"})


def put_release(d, filename, data):
    (d / filename).write_bytes(data)
    (d / f"{filename}.sha256").write_bytes(hashlib.sha256(data).digest())


@pytest.fixture
def tree(root):
    for name in ("attrs", "requests", "team-tools"):
        (root / name).mkdir()
        (root / name / "name").write_text(name + "\n")
    tools = root / "team-tools"
    (tools / ".internal").touch()
    put_release(tools, "team_tools-1.0.tar.gz", b"one" * 100)
    put_release(tools, "team_tools-2.0.tar.gz", b"two" * 100)
    (tools / "team_tools-1.0.tar.gz.yanked").touch()
    return root


@pytest.mark.skipif(shutil.which("chromium") is None, reason="chromium is not installed")
@pytest.mark.parametrize("path,texts", [
    ("/", ["Packages (3)", "attrs", "requests", "team-tools", "private"]),
    ("/hr/team-tools/", ["All packages", "team-tools", "private", "team_tools-1.0.tar.gz", "yanked",
                         "team_tools-2.0.tar.gz", "Releases"]),
])
def test_pages_render_in_chromium(tree, start_server, tmp_path, path, texts):
    srv = start_server(tree, "-pypi", f"http://127.0.0.1:{free_port()}/simple/", "-pypi-json", "")
    url = srv.url + path
    shot = tmp_path / "page.png"
    ran = chromium(tmp_path, f"--screenshot={shot}", url)
    assert ran.returncode == 0 and shot.exists(), ran.stderr.decode(errors="replace")
    width, height, rows = read_png(shot.read_bytes())
    assert (width, height) == (WIDTH, HEIGHT)
    colours = {px for row in rows[::4] for px in row[::4]}
    background = rows[-1][-1]
    drawn = sum(px != background for row in rows for px in row)
    assert len(colours) > 20 and drawn > WIDTH * HEIGHT // 50, (len(colours), drawn)
    # The stylesheet took effect: the header band across the top is dark.
    assert sum(rows[5][5]) < 200, rows[5][5]

    dom = chromium(tmp_path, "--dump-dom", url)
    assert dom.returncode == 0, dom.stderr.decode(errors="replace")
    text = dom.stdout.decode()
    index = f"http://127.0.0.1:{srv.port}/simple/"
    assert f"pip install --index-url {index} --trusted-host 127.0.0.1:{srv.port}" in text
    for t in texts:
        assert t in text, t
