"""The TCP transport, routing and start-up of the real binary."""
import http.client
import re
import signal
import socket
import time

import pytest

from conftest import free_port, run_binary

# Keeps a missing file from reaching the real PyPI: upstream is a closed port.
OFFLINE = ("-pypi", f"http://127.0.0.1:{free_port()}/simple/", "-pypi-json", "")
FILE = b"release bytes of pkg 1.0\n"


@pytest.fixture
def tree(root):
    (root / "pkg").mkdir()
    (root / "pkg" / "pkg-1.0.tar.gz").write_bytes(FILE)
    return root


@pytest.fixture
def server(tree, start_server):
    return start_server(tree, *OFFLINE)


def request(srv, method, target, headers=None, body=None):
    c = http.client.HTTPConnection("127.0.0.1", srv.port, timeout=10)
    c.request(method, target, body=body, headers=headers or {})
    r = c.getresponse()
    data = r.read()
    port = c.sock.getsockname()[1] if c.sock else None
    c.close()
    return r, data, port


class Client:
    """A raw connection with a buffered reader, for exact requests."""

    def __init__(self, srv, host="127.0.0.1", timeout=10):
        self.sock = socket.create_connection((host, srv.port), timeout=timeout)
        self.rfile = self.sock.makefile("rb")

    def send(self, data):
        self.sock.sendall(data)

    def response(self):
        """Reads one response with a Content-Length body; returns (head, body)."""
        head = b""
        while True:
            line = self.rfile.readline()
            if not line:
                raise EOFError(f"closed after {head!r}")
            head += line
            if line == b"\r\n":
                break
        m = re.search(rb"\r\nContent-Length: (\d+)", head)
        body = self.rfile.read(int(m.group(1))) if m else b""
        return head.decode(), body

    def to_end(self):
        try:
            return self.rfile.read()
        except ConnectionResetError:
            return b""

    def close(self):
        self.rfile.close()
        self.sock.close()


def get_file(path="/simple/pkg/pkg-1.0.tar.gz", extra=""):
    return f"GET {path} HTTP/1.1\r\nHost: t\r\n{extra}\r\n".encode()


SERVER = {"Server": "Tarnwick/6.2.0"}


@pytest.mark.parametrize("method,target,status,body,headers", [
    ("HEAD", "/simple/pkg/pkg-1.0.tar.gz", 200, b"", SERVER),
    ("PUT", "/simple/foo/", 400, b"unknown action\n", SERVER),
    ("DELETE", "/norefresh/foo/", 400, b"unknown action\n", SERVER),
    ("GET", "/simple/a/b/c", 400, b"invalid path\n", SERVER),
    ("GET", "/simple", 301, None, {"Location": "/simple/"}),
    ("GET", "/norefresh?x=1", 301, None, {"Location": "/norefresh/?x=1"}),
    ("GET", "/simple/foo/../bar/", 301, None, {"Location": "/simple/bar/"}),
    ("GET", "/simple//pkg/", 301, None, {"Location": "/simple/pkg/"}),
    ("GET", "/simple/pkg/pkg-1.0.tar.gz", 200, FILE, SERVER),
])
def test_routing_table(server, method, target, status, body, headers):
    r, data, _ = request(server, method, target)
    assert r.status == status
    if body is not None:
        assert data == body
    for k, v in headers.items():
        assert r.getheader(k) == v
    assert r.getheader("Date")
    if status == 301:
        assert r.getheader("Server") is None  # only the dispatcher names itself
    if status == 400:
        assert r.getheader("Content-Type") == "text/plain; charset=utf-8"
        assert r.getheader("X-Content-Type-Options") == "nosniff"


def test_file_requests_are_logged_once_whatever_the_outcome(server):
    r, data, port = request(server, "GET", "/simple/pkg/pkg-1.0.tar.gz")
    assert (r.status, data) == (200, FILE)
    assert r.getheader("Content-Length") == str(len(FILE))
    r2, _, port2 = request(server, "GET", "/norefresh/pkg/absent-1.0.tar.gz")
    assert r2.status >= 400
    log = server.log()
    assert len(re.findall(rf"^router\.cpp:\d+: 127\.0\.0\.1:{port} get pkg-1\.0\.tar\.gz$", log, re.M)) == 1
    assert len(re.findall(rf"^router\.cpp:\d+: 127\.0\.0\.1:{port2} get absent-1\.0\.tar\.gz$", log, re.M)) == 1


def test_startup_line(server):
    log = server.log()
    want = (f"Tarnwick/6.2.0 ready: root: {server.root} bind: 127.0.0.1:{server.port} "
            f"pypi: {OFFLINE[1]} json: \n")
    assert re.search(r"^main\.cpp:\d+: " + re.escape(want), log, re.M), log


def test_keep_alive_reuses_the_connection(server):
    s = Client(server)
    for _ in range(3):
        s.send(get_file())
        head, body = s.response()
        assert head.startswith("HTTP/1.1 200 ") and body == FILE
        assert "Connection: close" not in head
    # Two requests in one packet are both answered, in order.
    s.send(get_file() + get_file("/simple/x/y/z"))
    assert s.response()[1] == FILE
    assert s.response()[0].startswith("HTTP/1.1 400 ")
    # A next head that comes in pieces, the rest at once or after the
    # thread that served the last one has let the connection go.
    for gap in (0.002, 0.2):
        req = get_file()
        s.send(req[:20])
        time.sleep(gap)
        s.send(req[20:])
        head, body = s.response()
        assert head.startswith("HTTP/1.1 200 ") and body == FILE, gap
    s.close()


@pytest.mark.parametrize("req", [
    get_file(extra="Connection: close\r\n"),
    b"GET /simple/pkg/pkg-1.0.tar.gz HTTP/1.0\r\n\r\n",
])
def test_connection_close_and_http10_end_the_connection(server, req):
    s = Client(server)
    s.send(req)
    data = s.to_end()
    assert data.startswith(b"HTTP/1.1 200 ")
    assert b"\r\nConnection: close\r\n" in data
    assert data.endswith(FILE)
    s.close()


BIG = 64 << 20


def silent(srv):
    return Client(srv)


def trickling_head(srv):
    c = Client(srv)
    c.send(b"GET /simple/ HTTP/1.1\r\nHost: t\r\n")  # and the next line in a while
    return c


def idle_keep_alive(srv):
    c = Client(srv)
    c.send(get_file())
    assert c.response()[1] == FILE
    return c


def not_reading_download(srv):
    c = Client(srv)
    c.send(get_file("/simple/big/big-1.0.tar.gz"))
    return c


def slow_body_upload(srv):
    c = Client(srv)
    c.send(b"POST /simple/ HTTP/1.1\r\nHost: t\r\nContent-Type: multipart/form-data; boundary=b\r\n"
           b"Content-Length: 100000\r\n\r\n--b\r\n")
    return c


# None of them holds a slot for long: the refused upload's body is not
# waited for once it was answered.
@pytest.mark.parametrize("hostile,count", [
    (silent, 2), (trickling_head, 2), (idle_keep_alive, 2), (not_reading_download, 2),
    (slow_body_upload, 1),
], ids=lambda v: getattr(v, "__name__", str(v)))
def test_misbehaving_clients_do_not_delay_a_good_one(tree, start_server, hostile, count):
    (tree / "big").mkdir()
    with open(tree / "big" / "big-1.0.tar.gz", "wb") as f:
        f.truncate(BIG)
    srv = start_server(tree, "-maxclients", "2", *OFFLINE)
    bad = [hostile(srv) for _ in range(count)]
    time.sleep(0.3)  # they are all in place
    for _ in range(3):
        t0 = time.monotonic()
        r, data, _ = request(srv, "GET", "/simple/pkg/pkg-1.0.tar.gz")
        assert (r.status, data) == (200, FILE)
        assert time.monotonic() - t0 < 2
    if hostile is not_reading_download:  # the download goes on once its client reads
        bad[0].sock.settimeout(30)
        head, body = bad[0].response()
        assert head.startswith("HTTP/1.1 200 ") and len(body) == BIG
    for c in bad:
        c.close()


def test_slow_client_does_not_stall_others(server):
    slow = Client(server)
    slow.send(b"GET /simple/ HTTP/1.1\r\nHost: t\r\n")  # half a head, then nothing
    idle = Client(server)  # and one that sends nothing at all
    t0 = time.monotonic()
    for _ in range(3):
        r, data, _ = request(server, "GET", "/simple/pkg/pkg-1.0.tar.gz")
        assert (r.status, data) == (200, FILE)
    assert time.monotonic() - t0 < 5
    slow.close()
    idle.close()


@pytest.mark.parametrize("bind", ["[::]:{port}", ":{port}"])
def test_wildcard_bind_takes_ipv4_and_ipv6(tree, start_server, bind):
    srv = start_server(tree, *OFFLINE, bind=bind)
    r, data, port = request(srv, "GET", "/simple/pkg/pkg-1.0.tar.gz")
    assert (r.status, data) == (200, FILE)
    assert re.search(rf"^router\.cpp:\d+: 127\.0\.0\.1:{port} get ", srv.log(), re.M)
    try:
        s = Client(srv, host="::1")
    except OSError:
        pytest.skip("no IPv6 loopback here")
    s.send(get_file())
    assert s.response()[1] == FILE
    v6port = s.sock.getsockname()[1]
    s.close()
    assert re.search(rf"^router\.cpp:\d+: \[::1\]:{v6port} get ", srv.log(), re.M)


def test_sigterm_closes_idle_connections_and_exits_0(server):
    idle = Client(server)
    idle.send(get_file())
    assert idle.response()[1] == FILE
    server.proc.send_signal(signal.SIGTERM)
    assert idle.to_end() == b""
    assert server.proc.wait(timeout=20) == 0
    assert re.search(r"^main\.cpp:\d+: shutting down$", server.log(), re.M)


def test_second_signal_during_drain_has_no_effect(server):
    busy = Client(server)
    busy.send(b"GET /simple/pkg/pkg-1.0.tar.gz HTTP/1.1\r\n")  # a request begun
    time.sleep(0.5)
    server.proc.send_signal(signal.SIGTERM)
    time.sleep(0.5)
    server.proc.send_signal(signal.SIGINT)
    time.sleep(1)
    assert server.proc.poll() is None, "the request in progress must finish first"
    busy.send(b"Host: t\r\n\r\n")
    answer = busy.to_end()
    assert answer.startswith(b"HTTP/1.1 200 ") and b"\r\nConnection: close\r\n" in answer
    assert server.proc.wait(timeout=20) == 0
    assert len(re.findall(r"shutting down", server.log())) == 1


def test_exit_statuses(tmp_path, root):
    missing = tmp_path / "missing"
    cases = [
        (["-h"], 0, "Usage: tarnwick"),
        (["-no-such-option", str(root)], 2, "Usage: tarnwick"),
        ([], 1, "Usage: tarnwick"),
        ([str(root), "-ucspi"], 1, "Usage: tarnwick"),
        ([str(missing)], 1, f"stat {missing}: "),
        (["-tls-key", "k.pem", str(root)], 1, "Both -tls-cert and -tls-key are required"),
        (["-tls-cert", "c.pem", str(root)], 1, "Both -tls-cert and -tls-key are required"),
        (["-pypi-cert-hash", "abc", str(root)], 1, "hex"),
        (["-pypi", "::not a url", str(root)], 1, ""),
        (["-refresh", "/pypi/", str(root)], 1, "/pypi/"),
        (["-fsck", "-passwd-check", str(root)], 0, ""),  # the integrity check alone runs
        (["-passwd-check"], 1, "Usage: tarnwick"),
        (["-passwd-check", str(missing)], 1, f"stat {missing}: "),
        (["-hashed-name", "foo"], 0, ""),
    ]
    for args, status, text in cases:
        p = run_binary(*args)
        assert p.returncode == status, (args, p.stdout, p.stderr)
        assert text in p.stdout + p.stderr, (args, p.stdout, p.stderr)


def test_listen_failure_is_fatal(root):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        p = run_binary("-bind", f"127.0.0.1:{port}", *OFFLINE, str(root))
    assert p.returncode == 1
    assert "already in use" in p.stdout


@pytest.mark.parametrize("target", [
    "/simple/%2e%2e/secret.txt",
    "/simple/pkg/%2e%2e%2f%2e%2e%2fsecret.txt",
    "/simple/pkg%2F..%2F..%2Fsecret.txt",
    "/norefresh/..%2fsecret.txt/x",
    "/simple/pkg/..",
])
def test_encoded_traversal_is_cleaned_before_routing(tree, server, target):
    (tree.parent / "secret.txt").write_text("outside the root\n")
    r, data, _ = request(server, "GET", target)
    assert r.status == 301
    assert b"outside the root" not in data
    assert " get " not in server.log()  # never reached the file server


@pytest.mark.parametrize("raw", [
    b"GET /simple/pkg/pkg-1.0.tar.gz%00.txt HTTP/1.1\r\nHost: t\r\n\r\n",  # NUL never reaches a path
    b"GET /simple/pkg/%zz HTTP/1.1\r\nHost: t\r\n\r\n",
    b"G@T /simple/ HTTP/1.1\r\nHost: t\r\n\r\n",
    b"GET /simple/ HTTP/1.1\r\nHost: t\r\nBad Header\r\n\r\n",
    b"GET /simple/ HTTP/1.1\r\nHost: t\r\nX-Big: " + b"a" * (2 << 20) + b"\r\n\r\n",
    b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + b"\x00" * 64,  # a TLS hello on plain HTTP
], ids=["nul", "bad-escape", "bad-method", "bad-header", "huge-header", "tls-hello"])
def test_bad_requests_get_4xx_and_server_keeps_serving(server, raw):
    c = Client(server)
    try:
        c.send(raw)
    except (BrokenPipeError, ConnectionResetError):
        pass
    answer = c.to_end()
    c.close()
    # A client still sending a huge head may see the close as a reset before it reads.
    if not (answer == b"" and len(raw) > 1 << 20):
        assert re.match(rb"HTTP/1\.1 4\d\d ", answer), answer[:80]
    assert "get pkg-1.0.tar.gz\x00" not in server.log()
    r, data, _ = request(server, "GET", "/simple/pkg/pkg-1.0.tar.gz")
    assert (r.status, data) == (200, FILE)


HIDDEN = b"GET /simple/pkg/pkg-1.0.tar.gz HTTP/1.1\r\nHost: t\r\n\r\n"


# A body whose end the server cannot find must not hide a request it answers.
@pytest.mark.parametrize("head,status", [
    (b"POST /simple/ HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: xchunked\r\n", 400),
    (b"POST /simple/ HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, identity\r\n", 400),
    (b"POST /simple/ HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", 400),
    # A proxy of HTTP/1.0 knows no chunked: to it, the rest is body.
    (b"POST /simple/ HTTP/1.0\r\nHost: t\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n"
     b"\r\n0\r\n", None),
], ids=["xchunked", "chunked-identity", "two-fields", "http10"])
def test_smuggled_requests_are_not_answered(server, head, status):
    c = Client(server)
    c.send(head + b"\r\n" + HIDDEN)
    answer = c.to_end()  # the connection closes after one answer
    c.close()
    assert answer.count(b"HTTP/1.1 ") == 1, answer
    if status:
        assert answer.startswith(b"HTTP/1.1 %d " % status), answer
    assert FILE not in answer
    assert " get pkg-1.0.tar.gz" not in server.log()


def test_one_field_over_the_head_limit_gets_431(server):
    c = Client(server)
    c.send(b"GET /simple/ HTTP/1.1\r\nHost: t\r\nX-Big: " + b"a" * 70000 + b"\r\n\r\n")
    assert c.to_end().startswith(b"HTTP/1.1 431 ")
    c.close()


def test_log_lines_cannot_be_forged(server):
    forged = "/simple/pkg/x%0arouter.cpp:1:%20127.0.0.1:1%20get%20forged.tar.gz"
    request(server, "GET", forged)  # missing here, and upstream is offline
    log = server.log()
    assert not re.search(r"^router\.cpp:1: ", log, re.M), log
    assert "x\\x0arouter.cpp:1: 127.0.0.1:1 get forged.tar.gz" in log
