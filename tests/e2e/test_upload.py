"""Uploads with Debian's twine, installs with pip, and the refusals of the upload endpoint."""
import base64
import email.parser
import email.policy
import hashlib
import http.server
import io
import os
import subprocess
import tarfile
import threading
import time
import urllib.error
import urllib.request
import zipfile

import pytest

from conftest import clean_env, make_venv

PKG = "tinypkg"
VERSION = "1.0"
PASSWORD = "s3cret pass"

# Form fields copied into the metadata record, with their record keys.
MD_FORM_FIELDS = [
    ("name", "Name"), ("version", "Version"), ("platform", "Platform"),
    ("supported_platform", "SupportedPlatform"), ("summary", "Summary"),
    ("description", "Description"), ("description_content_type", "DescriptionContentType"),
    ("keywords", "Keywords"), ("home_page", "HomePage"), ("author", "Author"),
    ("author_email", "AuthorEmail"), ("maintainer", "Maintainer"),
    ("maintainer_email", "MaintainerEmail"), ("license", "License"),
    ("classifiers", "Classifier"), ("requires_dist", "RequiresDist"),
    ("requires_python", "RequiresPython"), ("requires_external", "RequiresExternal"),
    ("project_url", "ProjectURL"), ("provides_extra", "ProvidesExtra"),
]

METADATA = f"""Metadata-Version: 2.1
Name: {PKG}
Version: {VERSION}
Summary: A tiny package for upload tests
Home-page: https://example.invalid/tinypkg
Author: Test Author
Author-email: author@example.invalid
License: MIT
Keywords: tiny,test
Platform: any
Classifier: Programming Language :: Python :: 3
Classifier: License :: OSI Approved :: MIT License
Requires-Python: >=3.7
Project-URL: Source, https://example.invalid/src
Provides-Extra: extra
Description-Content-Type: text/markdown

# tinypkg

First line of the description.
Second line.
"""


def sha256_verifier(password):
    return "$sha256$" + hashlib.sha256(password.encode()).hexdigest()


def build_wheel(dest):
    name = f"{PKG}-{VERSION}-py3-none-any.whl"
    path = dest / name
    files = {
        f"{PKG}/__init__.py": b"VALUE = 42\n",
        f"{PKG}-{VERSION}.dist-info/METADATA": METADATA.encode(),
        f"{PKG}-{VERSION}.dist-info/WHEEL":
            b"Wheel-Version: 1.0\nGenerator: hand\nRoot-Is-Purelib: true\nTag: py3-none-any\n",
    }
    record = []
    for n, data in files.items():
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        record.append(f"{n},sha256={digest},{len(data)}")
    record.append(f"{PKG}-{VERSION}.dist-info/RECORD,,")
    files[f"{PKG}-{VERSION}.dist-info/RECORD"] = ("\n".join(record) + "\n").encode()
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for n, data in files.items():
            z.writestr(n, data)
    return path


def build_sdist(dest):
    path = dest / f"{PKG}-{VERSION}.tar.gz"
    members = {
        f"{PKG}-{VERSION}/PKG-INFO": METADATA.encode(),
        f"{PKG}-{VERSION}/{PKG}/__init__.py": b"VALUE = 42\n",
        f"{PKG}-{VERSION}/setup.py": b"from setuptools import setup\nsetup()\n",
    }
    with tarfile.open(path, "w:gz") as t:
        for n, data in members.items():
            info = tarfile.TarInfo(n)
            info.size = len(data)
            info.mtime = 1700000000
            t.addfile(info, io.BytesIO(data))
    return path


def read_record(path):
    """The fields of a record file as (key, value) pairs, continuation lines joined."""
    fields = []
    for line in path.read_text().split("\n"):
        if not line:
            continue
        if line.startswith("+"):
            key, value = fields[-1]
            fields[-1] = (key, value + "\n" + line[2:])
        else:
            key, _, value = line.partition(": ")
            fields.append((key, value))
    return fields


def parse_form(content_type, body):
    """Field names and values of a multipart form, in order; files as (filename, bytes)."""
    msg = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
        b"Content-Type: " + content_type.encode() + b"\r\n\r\n" + body)
    out = []
    for part in msg.iter_parts():
        name = part.get_param("name", header="content-disposition")
        filename = part.get_filename()
        data = part.get_payload(decode=True)
        out.append((name, (filename, data) if filename else data.decode()))
    return out


def post_form(url, fields, files=(), auth=None):
    boundary = "testboundary1234"
    body = b""
    for name, value in fields:
        body += (f"--{boundary}\r\nContent-Disposition: form-data; name=\"{name}\"\r\n\r\n"
                 f"{value}\r\n").encode()
    for filename, data in files:
        body += (f"--{boundary}\r\nContent-Disposition: form-data; name=\"content\"; "
                 f"filename=\"{filename}\"\r\nContent-Type: application/octet-stream\r\n\r\n"
                 ).encode() + data + b"\r\n"
    body += f"--{boundary}--\r\n".encode()
    req = urllib.request.Request(url, data=body, method="POST")
    req.add_header("Content-Type", f"multipart/form-data; boundary={boundary}")
    if auth:
        req.add_header("Authorization",
                       "Basic " + base64.b64encode(f"{auth[0]}:{auth[1]}".encode()).decode())
    try:
        with urllib.request.urlopen(req, timeout=30) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


def wait_log(server, text, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if text in server.log():
            return
        time.sleep(0.05)
    raise AssertionError(f"{text!r} not in log:\n{server.log()}")


@pytest.fixture
def users(tmp_path):
    fifo = tmp_path / "passwd.fifo"
    os.mkfifo(fifo)
    return fifo


def feed_users(server, fifo, lines):
    with open(fifo, "w") as f:
        f.write("".join(line + "\n" for line in lines))
    for line in lines:
        wait_log(server, "adding password for: " + line.split(":")[0])


@pytest.fixture
def private_server(root, users, start_server):
    pkg = root / PKG
    pkg.mkdir()
    (pkg / ".internal").write_text("")
    (pkg / "name").write_text(PKG + "\n")
    s = start_server(root, "-passwd", str(users))
    feed_users(s, users, [f"alice:{sha256_verifier(PASSWORD)}",
                          f"reader:{sha256_verifier(PASSWORD)}:ro"])
    return s


def twine(url, files, user="alice", password=PASSWORD):
    env = clean_env({"PYTHON_KEYRING_BACKEND": "keyring.backends.null.Keyring",
                     "TWINE_NON_INTERACTIVE": "1"})
    return subprocess.run(
        ["/usr/bin/twine", "upload", "--disable-progress-bar", "--repository-url", url,
         "-u", user, "-p", password, *map(str, files)],
        env=env, capture_output=True, text=True, timeout=120)


class CaptureHandler(http.server.BaseHTTPRequestHandler):
    forms = []

    def do_POST(self):
        body = self.rfile.read(int(self.headers["Content-Length"]))
        CaptureHandler.forms.append(parse_form(self.headers["Content-Type"], body))
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


def capture_twine_form(dist):
    """What twine sends for one file, taken by a throwaway loopback server."""
    CaptureHandler.forms = []
    srv = http.server.HTTPServer(("127.0.0.1", 0), CaptureHandler)
    t = threading.Thread(target=srv.serve_forever, daemon=True)
    t.start()
    try:
        r = twine(f"http://127.0.0.1:{srv.server_address[1]}/simple/", [dist])
        assert r.returncode == 0, r.stdout + r.stderr
    finally:
        srv.shutdown()
        srv.server_close()
    assert len(CaptureHandler.forms) == 1
    return CaptureHandler.forms[0]


def test_twine_upload_then_pip_install(tmp_path, root, private_server):
    dists = tmp_path / "dist"
    dists.mkdir()
    wheel, sdist = build_wheel(dists), build_sdist(dists)

    for dist in (wheel, sdist):
        form = capture_twine_form(dist)
        print(f"twine form for {dist.name}:")
        for name, value in form:
            shown = f"<file {value[0]}, {len(value[1])} bytes>" if isinstance(value, tuple) \
                else repr(value[:60])
            print(f"  {name} = {shown}")

        r = twine(private_server.url + "/simple/", [dist])
        assert r.returncode == 0, r.stdout + r.stderr

        pkg = root / PKG
        data = dist.read_bytes()
        assert (pkg / dist.name).read_bytes() == data
        assert (pkg / (dist.name + ".sha256")).read_bytes() == hashlib.sha256(data).digest()
        assert (pkg / (dist.name + ".blake2b_256")).read_bytes() == \
            hashlib.blake2b(data, digest_size=32).digest()
        log = private_server.log()
        assert f"put {dist.name} by alice" in log
        assert f"{dist.name} good SHA256 checksum received" in log
        assert f"{dist.name} good BLAKE2b-256 checksum received" in log

        # Every metadata field twine sent is in the record, in form order.
        record = read_record(pkg / ".metadata.rec")
        # twine spells two of them in the plural.
        names = {n for n, _ in form}
        spelled = {f: f + "s" if f not in names and f + "s" in names else f
                   for f, _ in MD_FORM_FIELDS}
        sent = [(key, value) for f, key in MD_FORM_FIELDS
                for name, value in form if name == spelled[f] and isinstance(value, str)]
        assert record == sent
        keys = {k for k, _ in record}
        assert {"Name", "Version", "Summary", "Description", "Classifier",
                "RequiresPython", "ProjectURL", "ProvidesExtra"} <= keys, record
        ignored = sorted(names - set(spelled.values()))
        print(f"  not in the record: {', '.join(ignored)}")

    # The wheel's core metadata is offered and served as a mirrored wheel's is.
    meta = METADATA.encode()
    with urllib.request.urlopen(f"{private_server.url}/simple/{PKG}/") as r:
        page = r.read().decode()
    assert f'data-core-metadata="sha256={hashlib.sha256(meta).hexdigest()}"' in page
    assert f"{sdist.name}.metadata" not in page and f">{wheel.name}.metadata<" not in page
    for prefix in ("/simple/", "/norefresh/"):
        with urllib.request.urlopen(f"{private_server.url}{prefix}{PKG}/{wheel.name}.metadata") as r:
            assert r.read() == meta
    assert not (root / PKG / (sdist.name + ".metadata")).exists()

    # A second upload of the same file is refused.
    r = twine(private_server.url + "/simple/", [wheel])
    assert r.returncode != 0
    assert "400" in r.stdout + r.stderr
    assert f"{wheel.name} already exists" in private_server.log()

    # pip installs the uploaded wheel, checking its digest.
    venv = make_venv(tmp_path / "venv")
    req = tmp_path / "req.txt"
    req.write_text(f"{PKG}=={VERSION} --hash=sha256:{hashlib.sha256(wheel.read_bytes()).hexdigest()}\n")
    env = clean_env({"PIP_CONFIG_FILE": "/dev/null", "PIP_DISABLE_PIP_VERSION_CHECK": "1"})
    r = subprocess.run(
        [str(venv / "bin" / "pip"), "install", "--no-cache-dir", "--only-binary", ":all:",
         "--index-url", private_server.url + "/simple/", "--require-hashes", "-r", str(req)],
        env=env, capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stdout + r.stderr
    out = subprocess.run([str(venv / "bin" / "python"), "-c", f"import {PKG}; print({PKG}.VALUE)"],
                         capture_output=True, text=True, timeout=60)
    assert out.stdout.strip() == "42"


def test_refusals(tmp_path, root, private_server):
    url = private_server.url + "/simple/"
    (root / "public").mkdir()
    (root / "public" / "name").write_text("public\n")
    form = [("name", PKG), ("version", VERSION)]
    cases = [
        ("read-only user", ("reader", PASSWORD), form, 401, "unauthorised\n"),
        ("no credentials", None, form, 401, "unauthorised\n"),
        ("wrong password", ("alice", "wrong"), form, 401, "unauthenticated\n"),
        ("missing .internal", ("alice", PASSWORD), [("name", "public")], 401,
         "unknown internal package\n"),
        ("two names", ("alice", PASSWORD), form + [("name", "x")], 400,
         "single name is expected in request\n"),
        ("odd digest", ("alice", PASSWORD), form + [("sha256_digest", "abc")], 400,
         "bad sha256_digest: odd length hex string\n"),
    ]
    for what, auth, fields, status, body in cases:
        got = post_form(url, fields, [("x-1.0.tar.gz", b"data")], auth)
        assert got == (status, body), what
    assert sorted(p.name for p in (root / "public").iterdir()) == ["name"]
    assert sorted(p.name for p in (root / PKG).iterdir()) == [".internal", "name"]
    log = private_server.log()
    assert "ro user reader" in log
    assert "non-internal package {public }" in log

    # A bad digest leaves nothing behind, a good one stores the file.
    assert post_form(url, form + [("sha256_digest", "00" * 32)], [("x-1.0.tar.gz", b"d")],
                     ("alice", PASSWORD)) == (400, "bad sha256 checksum\n")
    assert sorted(p.name for p in (root / PKG).iterdir()) == [".internal", "name"]
    good = hashlib.sha256(b"d").hexdigest().upper()
    assert post_form(url, form + [("sha256_digest", good)], [("../x-1.0.tar.gz", b"d")],
                     ("alice", PASSWORD)) == (200, "")
    assert (root / PKG / "x-1.0.tar.gz").read_bytes() == b"d"

    # Names that are not release files would overwrite the package's own files.
    before = {p.name: p.read_bytes() for p in (root / PKG).iterdir()}
    for bad in ["x-1.0.tar.gz.sha256", "name", ".metadata.rec", ".lock", "notes.txt"]:
        assert post_form(url, form, [(bad, b"forged")], ("alice", PASSWORD)) == (400, "invalid file name\n"), bad
    assert {p.name: p.read_bytes() for p in (root / PKG).iterdir()} == before
