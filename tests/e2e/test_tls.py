"""TLS serving: a chain from a throwaway CA, ALPN, start-up failures, shutdown."""
import re
import signal
import socket
import ssl
import subprocess
import time

import pytest

from certs import Chain
from conftest import binary, clean_env, free_port

OFFLINE = ("-pypi", f"http://127.0.0.1:{free_port()}/simple/", "-pypi-json", "")
FILE = b"release bytes over tls\n"


@pytest.fixture(scope="module")
def chain(tmp_path_factory):
    return Chain(tmp_path_factory.mktemp("ca"))


@pytest.fixture
def tree(root):
    (root / "pkg").mkdir()
    (root / "pkg" / "pkg-1.0.tar.gz").write_bytes(FILE)
    return root


@pytest.fixture
def server(tree, chain, start_server):
    srv = start_server(tree, "-tls-cert", str(chain.cert), "-tls-key", str(chain.key), *OFFLINE)
    srv.url = f"https://127.0.0.1:{srv.port}"
    return srv


def curl(*args):
    return subprocess.run(["curl", "-sS", "--noproxy", "*", *args], capture_output=True, timeout=30,
                          env=clean_env())


def tls_client(srv, chain, alpn=None):
    ctx = ssl.create_default_context(cafile=str(chain.ca))
    if alpn:
        ctx.set_alpn_protocols(alpn)
    raw = socket.create_connection(("127.0.0.1", srv.port), timeout=10)
    return ctx.wrap_socket(raw, server_hostname="127.0.0.1")


def test_curl_trusts_the_chain_and_gets_http11_by_alpn(server, chain):
    url = f"{server.url}/simple/pkg/pkg-1.0.tar.gz"
    p = curl("-v", "--cacert", str(chain.ca), url, url)  # two requests, one connection
    assert p.returncode == 0, p.stderr.decode()
    assert p.stdout == FILE + FILE
    err = p.stderr.decode()
    assert "ALPN: server accepted http/1.1" in err
    assert "Re-using existing connection" in err
    ports = re.findall(r"^router\.cpp:\d+: 127\.0\.0\.1:(\d+) get pkg-1\.0\.tar\.gz$", server.log(), re.M)
    assert len(ports) == 2 and ports[0] == ports[1]


@pytest.mark.parametrize("offer, agreed", [
    (["h2", "http/1.1"], "http/1.1"),
    (["h2"], None),  # nothing in common: no ALPN answer, the handshake still succeeds
    (None, None),
])
def test_alpn_offers_http11_only(server, chain, offer, agreed):
    s = tls_client(server, chain, offer)
    assert s.selected_alpn_protocol() == agreed
    s.sendall(b"GET /simple/pkg/pkg-1.0.tar.gz HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")
    data = b""
    while chunk := s.recv(65536):
        data += chunk
    assert data.startswith(b"HTTP/1.1 200 ") and data.endswith(FILE)
    s.close()


def test_failed_handshake_is_logged_and_serving_goes_on(server, chain):
    with socket.create_connection(("127.0.0.1", server.port), timeout=10) as s:
        s.sendall(b"GET / HTTP/1.1\r\nHost: t\r\n\r\n")  # plain HTTP to the TLS port
        try:
            s.recv(100)
        except ConnectionResetError:
            pass
    p = curl("--cacert", str(chain.ca), f"{server.url}/simple/pkg/pkg-1.0.tar.gz")
    assert p.stdout == FILE
    assert re.search(r"^tls_stream\.cpp:\d+: http: TLS handshake error from 127\.0\.0\.1:\d+: tls: http request$", server.log(), re.M)
    # A bare connect-and-close (a port probe) leaves no line.
    assert server.log().count("TLS handshake error") == 1


def test_sigterm_closes_an_idle_tls_connection(server, chain):
    s = tls_client(server, chain)
    s.sendall(b"GET /simple/pkg/pkg-1.0.tar.gz HTTP/1.1\r\nHost: t\r\n\r\n")
    data = b""
    while not data.endswith(FILE):
        data += s.recv(65536)
    server.proc.send_signal(signal.SIGTERM)
    assert server.proc.wait(timeout=20) == 0
    s.close()


def half_hello(srv, chain):
    raw = socket.create_connection(("127.0.0.1", srv.port), timeout=10)
    raw.sendall(b"\x16\x03\x01\x00\xc8\x01")  # the first bytes of a ClientHello
    return raw


def trickling_tls_head(srv, chain):
    s = tls_client(srv, chain)
    s.sendall(b"GET /simple/ HTTP/1.1\r\nHost: t\r\n")  # and the next line in a while
    return s


# The handshake and the head are read without a thread: neither a stalled
# handshake nor a trickled head keeps a slot from the good request.
@pytest.mark.parametrize("hostile", [half_hello, trickling_tls_head], ids=lambda f: f.__name__)
def test_slow_tls_clients_do_not_delay_a_good_one(tree, chain, start_server, hostile):
    srv = start_server(tree, "-maxclients", "2", "-tls-cert", str(chain.cert), "-tls-key",
                       str(chain.key), *OFFLINE)
    srv.url = f"https://127.0.0.1:{srv.port}"
    bad = [hostile(srv, chain) for _ in range(4)]
    t0 = time.monotonic()
    p = curl("--cacert", str(chain.ca), f"{srv.url}/simple/pkg/pkg-1.0.tar.gz")
    assert p.stdout == FILE, p.stderr.decode()
    assert time.monotonic() - t0 < 2
    for s in bad:
        s.close()


def start_up(root, *args):
    cmd = [binary(), "-bind", f"127.0.0.1:{free_port()}", *OFFLINE, *args, str(root)]
    return subprocess.run(cmd, capture_output=True, text=True, timeout=30, env=clean_env())


@pytest.mark.parametrize("case", ["cert alone", "key alone", "garbage cert", "missing key", "foreign key"])
def test_start_up_failures(tmp_path, root, chain, case):
    garbage = tmp_path / "garbage.pem"
    garbage.write_text("-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n")
    args = {
        "cert alone": ["-tls-cert", str(chain.cert)],
        "key alone": ["-tls-key", str(chain.key)],
        "garbage cert": ["-tls-cert", str(garbage), "-tls-key", str(chain.key)],
        "missing key": ["-tls-cert", str(chain.cert), "-tls-key", str(tmp_path / "absent.key")],
        "foreign key": ["-tls-cert", str(chain.cert), "-tls-key", str(chain.other_key)],
    }[case]
    p = start_up(root, *args)
    assert p.returncode == 1, p.stdout + p.stderr
    lines = p.stdout.splitlines()
    if case.endswith("alone"):
        # The pairing rule is checked before listening: no start-up line.
        assert "Both -tls-cert and -tls-key are required" in p.stdout + p.stderr
        assert "ready:" not in p.stdout
    else:
        # The pair is read when serving starts: the start-up line comes first.
        assert len(lines) == 2, lines
        assert "Tarnwick/6.2.0 ready: " in lines[0]
        assert re.match(r"main\.cpp:\d+: tls: ", lines[1]), lines


def test_pip_installs_over_tls(tmp_path_factory, root, chain, start_server):
    from piptree import make_tree, make_venv, pip_install
    name, version = make_tree(root)
    srv = start_server(root, "-tls-cert", str(chain.cert), "-tls-key", str(chain.key), *OFFLINE)
    index = f"https://127.0.0.1:{srv.port}/norefresh/"
    venv = make_venv(tmp_path_factory.mktemp("venv") / "v")
    r = pip_install(venv, index, f"{name}=={version}", "--cert", str(chain.ca))
    assert r.returncode == 0, r.stdout + r.stderr
    assert f"Successfully installed {name}-{version}" in r.stdout
