#!/usr/bin/env python3
"""A stand-in for pypi.org: Simple pages, JSON documents and release files.

Run as its own process:

    upstream.py --files DIR [--tls TLSDIR]

It prints one JSON line on stdout, {"port": N, "ca": PATH, "pin": HEX}, and
serves until killed. With --tls it makes a throwaway CA and a leaf for
127.0.0.1 in TLSDIR with the openssl command and serves HTTPS; "pin" is the
SHA-256 of the leaf's SubjectPublicKeyInfo.

What it serves:
  /simple/NAME/       FILES/NAME.html if present, else a page made from the
                      release files in FILES/NAME/ (sha256 fragments,
                      data-requires-python from FILES/NAME/F.reqpy, yanked from
                      F.yanked), else the fixture page of that name
  /pypi/NAME/json     FILES/NAME.json, else a document made from FILES/NAME/,
                      else the fixture document
  /packages/.../F     the file F from FILES/*/F (any directory prefix)
  /redirect/N/REST    a chain of N redirects ending at /REST
  /gzip/REST          /REST with its body gzip-encoded
Fixture pages and documents get their pypi.org file hosts rewritten to this
server.

Control (never counted): GET /_stats gives {"requests": [[conn, path, ua]...],
"connections": N}; POST /_control with a JSON object sets switches:
  json404: bool            JSON API answers 404
  status500: [substr]      paths containing one of them answer 500
  wrong_bytes: [file]      these files are served with other bytes
  drop: [file]             the connection is cut halfway through these files
  slow: {substr: seconds}  bodies of matching paths trickle out, 1 KiB per step
  gzip: bool               gzip every body the client accepts gzip for
  crlf: bool               pages with CRLF line ends (default true)
  reset: true              clears switches and counters
"""
import argparse
import gzip
import hashlib
import html
import http.server
import itertools
import json
import pathlib
import socket
import ssl
import subprocess
import sys
import threading
import time

HERE = pathlib.Path(__file__).resolve()
FIXTURES = HERE.parents[2].parent / "shared" / "fixtures" / "pypi"
PYPI_HOSTS = ("https://files.pythonhosted.org/", "https://pypi.org/", "https://pypi.python.org/")

DEFAULTS = {"json404": False, "status500": [], "wrong_bytes": [], "drop": [], "slow": {},
            "gzip": False, "crlf": True}


class State:
    def __init__(self, files):
        self.files = pathlib.Path(files)
        self.lock = threading.Lock()
        self.conn_ids = itertools.count(1)
        self.switches = {}
        self.requests = []
        self.reset()

    def reset(self):
        with self.lock:
            self.switches = json.loads(json.dumps(DEFAULTS))
            self.requests = []

    def record(self, conn, path, ua):
        with self.lock:
            self.requests.append([conn, path, ua])

    def stats(self):
        with self.lock:
            return {"requests": list(self.requests),
                    "connections": len({r[0] for r in self.requests})}


def make_tls(tlsdir):
    d = pathlib.Path(tlsdir)
    d.mkdir(parents=True, exist_ok=True)

    def run(*args, stdin=None):
        return subprocess.run(args, check=True, capture_output=True, input=stdin, cwd=d).stdout

    run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
        "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=stand-in CA")
    run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", "leaf.key", "-out", "leaf.csr", "-subj", "/CN=127.0.0.1")
    (d / "ext.cnf").write_text("subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost\n"
                               "basicConstraints=CA:FALSE\n")
    run("openssl", "x509", "-req", "-in", "leaf.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
        "-CAcreateserial", "-out", "leaf.pem", "-days", "2", "-extfile", "ext.cnf")
    pub = run("openssl", "x509", "-in", "leaf.pem", "-pubkey", "-noout")
    der = run("openssl", "pkey", "-pubin", "-outform", "der", stdin=pub)
    pin = hashlib.sha256(der).hexdigest()
    (d / "pin").write_text(pin + "\n")
    return str(d / "ca.pem"), str(d / "leaf.pem"), str(d / "leaf.key"), pin


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "stand-in"
    state: State = None

    def setup(self):
        super().setup()
        # Headers and body go out in separate writes: without this, delayed
        # ACKs add 40 ms to every answer.
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.conn_id = next(self.state.conn_ids)

    def log_message(self, fmt, *args):
        pass

    # --- plumbing ---

    def base(self):
        return f"{self.server.scheme}://127.0.0.1:{self.server.server_address[1]}/"

    def send_body(self, status, body, ctype="text/html", gz=False, slow=0.0, drop=False):
        sw = self.state.switches
        if (gz or sw["gzip"]) and "gzip" in self.headers.get("Accept-Encoding", ""):
            body = gzip.compress(body, compresslevel=1)
            gz = True
        else:
            gz = False
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        if gz:
            self.send_header("Content-Encoding", "gzip")
        self.end_headers()
        if drop:
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            self.close_connection = True
            return
        if slow:
            for i in range(0, len(body), 1024):
                self.wfile.write(body[i:i + 1024])
                self.wfile.flush()
                time.sleep(slow)
            return
        self.wfile.write(body)

    def send_file(self, path, name):
        sw = self.state.switches
        wrong = name in sw["wrong_bytes"]
        drop = name in sw["drop"]
        slow = self.slowness()
        if wrong or drop or slow or sw["gzip"] or self.gz:
            body = path.read_bytes()
            if wrong:
                body = b"not the advertised bytes\n" + body
            self.send_body(200, body, "application/octet-stream", gz=self.gz, slow=slow, drop=drop)
            return
        size = path.stat().st_size
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(size))
        self.end_headers()
        self.wfile.flush()
        with open(path, "rb") as f:
            self.connection.sendfile(f)

    def slowness(self):
        for sub, secs in self.state.switches["slow"].items():
            if sub in self.path:
                return float(secs)
        return 0.0

    def page_text(self, text):
        for h in PYPI_HOSTS:
            text = text.replace(h, self.base())
        if self.state.switches["crlf"]:
            text = text.replace("\r\n", "\n").replace("\n", "\r\n")
        return text.encode()

    # --- content ---

    def simple_page(self, name):
        files = self.state.files
        own = files / f"{name}.html"
        if own.is_file():
            return self.page_text(own.read_text())
        pkgdir = files / name
        if pkgdir.is_dir():
            lines = ["<!DOCTYPE html>", "<html>", "  <head>",
                     '    <meta name="pypi:repository-version" content="1.0">',
                     f"    <title>Links for {html.escape(name)}</title>", "  </head>", "  <body>",
                     f"    <h1>Links for {html.escape(name)}</h1>"]
            for f in sorted(release_files(pkgdir)):
                digest = hashlib.sha256(f.read_bytes()).hexdigest()
                attrs = f'href="/packages/{name}/{f.name}#sha256={digest}"'
                reqpy = pkgdir / (f.name + ".reqpy")
                if reqpy.is_file():
                    attrs += f' data-requires-python="{html.escape(reqpy.read_text())}"'
                yanked = pkgdir / (f.name + ".yanked")
                if yanked.is_file():
                    attrs += f' data-yanked="{html.escape(yanked.read_text())}"'
                meta = pkgdir / (f.name + ".metadata")
                if meta.is_file():
                    md = hashlib.sha256(meta.read_bytes()).hexdigest()
                    attrs += f' data-dist-info-metadata="sha256={md}"'
                lines.append(f"    <a {attrs}>{f.name}</a><br/>")
            lines += ["  </body>", "</html>", "<!--SERIAL 1-->", ""]
            return self.page_text("\n".join(lines))
        fixture = FIXTURES / "pages" / f"{name}.html"
        if fixture.is_file():
            return self.page_text(fixture.read_text())
        return None

    def json_doc(self, name):
        files = self.state.files
        own = files / f"{name}.json"
        if own.is_file():
            return rewrite_hosts(own.read_bytes(), self.base())
        pkgdir = files / name
        if pkgdir.is_dir():
            releases = {}
            for f in sorted(release_files(pkgdir)):
                data = f.read_bytes()
                version = (f.name.split("-") + [""])[1].removesuffix(".tar.gz")
                mtime = time.gmtime(int(f.stat().st_mtime))
                releases.setdefault(version, []).append({
                    "filename": f.name,
                    "digests": {"sha256": hashlib.sha256(data).hexdigest(),
                                "blake2b_256": hashlib.blake2b(data, digest_size=32).hexdigest(),
                                "md5": hashlib.md5(data).hexdigest()},
                    "upload_time_iso_8601": time.strftime("%Y-%m-%dT%H:%M:%S.000123Z", mtime),
                    "requires_python": None, "size": len(data), "has_sig": False,
                    "url": f"{self.base()}packages/{name}/{f.name}", "yanked": False,
                })
            info = {"name": name, "version": max(releases) if releases else "",
                    "summary": f"The {name} package", "description": "line one\nline two",
                    "classifiers": ["Programming Language :: Python"], "requires_dist": None,
                    "platform": None, "license": None}
            return json.dumps({"info": info, "releases": releases, "urls": [],
                               "last_serial": 7}).encode()
        fixture = FIXTURES / "json" / f"{name}.json"
        if fixture.is_file():
            return rewrite_hosts(fixture.read_bytes(), self.base())
        return None

    def find_release(self, parts):
        name = parts[-1]
        if name.startswith("."):
            return None
        # /packages/PKG/F names its directory; fixture links (hashed paths) do not.
        if len(parts) == 3 and (self.state.files / parts[1] / name).is_file():
            return self.state.files / parts[1] / name
        for d in sorted(self.state.files.iterdir()):
            if d.is_dir() and (d / name).is_file():
                return d / name
        return None

    # --- dispatch ---

    def do_POST(self):
        if self.path != "/_control":
            self.send_body(404, b"not found\n", "text/plain")
            return
        length = int(self.headers.get("Content-Length", "0"))
        req = json.loads(self.rfile.read(length) or b"{}")
        if req.pop("reset", False):
            self.state.reset()
        with self.state.lock:
            self.state.switches.update(req)
        self.send_body(200, b"ok\n", "text/plain")

    def do_GET(self):
        if self.path == "/_stats":
            self.send_body(200, json.dumps(self.state.stats()).encode(), "application/json")
            return
        self.state.record(self.conn_id, self.path, self.headers.get("User-Agent", ""))
        path = self.path.split("?", 1)[0]
        self.gz = False
        while True:
            if path.startswith("/redirect/"):
                rest = path[len("/redirect/"):]
                n, _, tail = rest.partition("/")
                n = int(n)
                target = f"/redirect/{n - 1}/{tail}" if n > 1 else f"/{tail}"
                self.send_response(302)
                self.send_header("Location", target)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            if path.startswith("/gzip/"):
                self.gz = True
                path = path[len("/gzip"):]
                continue
            break
        for sub in self.state.switches["status500"]:
            if sub in path:
                self.send_body(500, b"upstream broke\n", "text/plain")
                return
        parts = [p for p in path.split("/") if p]
        if len(parts) == 2 and parts[0] == "simple":
            body = self.simple_page(parts[1])
        elif len(parts) == 3 and parts[0] == "pypi" and parts[2] == "json":
            if self.state.switches["json404"]:
                self.send_body(404, b"Not Found\n", "text/plain")
                return
            body = self.json_doc(parts[1])
            if body is not None:
                self.send_body(200, body, "application/json", gz=self.gz, slow=self.slowness())
                return
        elif parts and parts[0] == "packages":
            f = self.find_release(parts)
            if f is not None:
                self.send_file(f, parts[-1])
                return
            body = None
        elif parts and parts[0] == "echo":
            body = json.dumps(dict(self.headers.items())).encode()
            self.send_body(200, body, "application/json", gz=self.gz)
            return
        else:
            body = None
        if body is None:
            self.send_body(404, b"Not Found\n", "text/plain")
            return
        self.send_body(200, body, "text/html", gz=self.gz, slow=self.slowness())


def release_files(pkgdir):
    side = (".reqpy", ".yanked", ".metadata")
    return [f for f in pkgdir.iterdir() if f.is_file() and not f.name.endswith(side)]


def rewrite_hosts(data, base):
    for h in PYPI_HOSTS:
        data = data.replace(h.encode(), base.encode())
    return data


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 128

    def handle_error(self, request, client_address):
        # Clients that hang up (aborted downloads, failed handshakes) are routine here.
        pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--files", required=True)
    ap.add_argument("--tls")
    ap.add_argument("--port", type=int, default=0)
    args = ap.parse_args()
    Handler.state = State(args.files)
    srv = Server(("127.0.0.1", args.port), Handler)
    srv.scheme = "http"
    info = {"port": srv.server_address[1], "ca": None, "pin": None}
    if args.tls:
        ca, cert, key, pin = make_tls(args.tls)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        ctx.set_alpn_protocols(["http/1.1"])
        # The handshake runs in the connection's thread, not in accept.
        srv.socket = ctx.wrap_socket(srv.socket, server_side=True, do_handshake_on_connect=False)
        srv.scheme = "https"
        info.update(ca=ca, pin=pin)
    print(json.dumps(info), flush=True)
    srv.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
