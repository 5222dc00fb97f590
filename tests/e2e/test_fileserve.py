"""Release files through the real socket: ranges and conditional requests with curl."""
import email.utils
import os
import random
import re
import subprocess

import pytest

from conftest import clean_env, free_port

OFFLINE = ("-pypi", f"http://127.0.0.1:{free_port()}/simple/", "-pypi-json", "")
MTIME = 1700000000
SIZE = 200_000


def http_date(t):
    return email.utils.formatdate(t, usegmt=True)


@pytest.fixture
def served(root, start_server):
    data = random.Random(7).randbytes(SIZE)
    (root / "pkg").mkdir()
    path = root / "pkg" / "pkg-1.0.tar.gz"
    path.write_bytes(data)
    os.utime(path, (MTIME, MTIME))
    srv = start_server(root, "-log-timestamped", *OFFLINE)
    return srv, data


def curl(srv, tmp_path, *args):
    body, head = tmp_path / "body", tmp_path / "head"
    p = subprocess.run(
        ["curl", "-s", "--noproxy", "*", "-o", str(body), "-D", str(head), "-w", "%{http_code}",
         *args, f"{srv.url}/simple/pkg/pkg-1.0.tar.gz"],
        capture_output=True, text=True, timeout=30, env=clean_env())
    headers = {}
    for line in head.read_text().splitlines()[1:]:
        if ": " in line:
            k, v = line.split(": ", 1)
            headers[k.lower()] = v
    # curl makes no output file for an empty body
    return int(p.stdout), headers, body.read_bytes() if body.exists() else b""


@pytest.mark.parametrize("args,status,want", [
    ((), 200, slice(0, SIZE)),
    (("-r", "10-19"), 206, slice(10, 20)),
    (("-r", "-100"), 206, slice(SIZE - 100, SIZE)),
    (("-r", "150000-"), 206, slice(150000, SIZE)),
    (("-r", "300000-"), 416, None),
    (("-H", f"If-Modified-Since: {http_date(MTIME)}"), 304, slice(0, 0)),
    (("-H", f"If-Modified-Since: {http_date(MTIME - 1)}"), 200, slice(0, SIZE)),
    (("-H", f"If-Unmodified-Since: {http_date(MTIME - 1)}"), 412, slice(0, 0)),
    (("-r", "10-19", "-H", f"If-Range: {http_date(MTIME)}"), 206, slice(10, 20)),
    (("-r", "10-19", "-H", f"If-Range: {http_date(MTIME + 60)}"), 200, slice(0, SIZE)),
], ids=["whole", "range", "suffix", "open", "unsatisfiable", "ims-same", "ims-older",
        "ius-older", "if-range-same", "if-range-other"])
def test_ranges_and_conditionals(served, tmp_path, args, status, want):
    srv, data = served
    code, headers, body = curl(srv, tmp_path, *args)
    assert code == status
    assert headers["server"] == "Tarnwick/6.2.0"
    if want is not None:
        assert body == data[want]
    if status in (200, 206):
        assert headers["last-modified"] == http_date(MTIME)
        assert headers["content-length"] == str(len(body))
    if status == 206:
        assert headers["content-range"] == f"bytes {want.start}-{want.stop - 1}/{SIZE}"
    if status == 416:
        assert headers["content-range"] == f"bytes */{SIZE}"


def test_multiple_ranges_come_as_multipart(served, tmp_path):
    srv, data = served
    code, headers, body = curl(srv, tmp_path, "-r", "0-9,199990-")
    assert code == 206
    m = re.fullmatch(r"multipart/byteranges; boundary=(\S+)", headers["content-type"])
    assert m, headers
    assert headers["content-length"] == str(len(body))
    parts = body.split(b"--" + m.group(1).encode())
    assert parts[-1] == b"--\r\n"
    got = []
    for part in parts[1:-1]:
        head, _, content = part.partition(b"\r\n\r\n")
        assert content.endswith(b"\r\n")
        got.append((re.search(rb"Content-Range: (.*)\r\n", head).group(1).decode(), content[:-2]))
    assert got == [(f"bytes 0-9/{SIZE}", data[:10]), (f"bytes 199990-199999/{SIZE}", data[-10:])]


def test_timestamped_log_lines(served, tmp_path):
    srv, _ = served
    assert curl(srv, tmp_path)[0] == 200
    line = r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} router\.cpp:\d+: 127\.0\.0\.1:\d+ get pkg-1\.0\.tar\.gz"
    assert re.search("^" + line + "$", srv.log(), re.M), srv.log()
