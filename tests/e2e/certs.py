"""A throwaway certificate authority made with the openssl CLI: root, intermediate
and a server certificate for 127.0.0.1 and ::1."""
import pathlib
import subprocess

CA_EXT = ("basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
          "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n")
LEAF_EXT = ("basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
            "extendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1,IP:::1\n"
            "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n")


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


def _key(name, cwd):
    _openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", name, cwd=cwd)


def _sign(csr_subject, key, ca_cert, ca_key, ext, out, cwd):
    (cwd / f"{out}.ext").write_text(ext)
    _openssl("req", "-new", "-key", key, "-subj", csr_subject, "-out", f"{out}.csr", cwd=cwd)
    _openssl("x509", "-req", "-in", f"{out}.csr", "-CA", ca_cert, "-CAkey", ca_key, "-CAcreateserial",
             "-days", "2", "-extfile", f"{out}.ext", "-out", out, cwd=cwd)


class Chain:
    """ca: the root to trust; cert: the chain file (leaf, then intermediate);
    key: the server key; other_key: a key that belongs to no certificate."""

    def __init__(self, d):
        d = pathlib.Path(d)
        d.mkdir(parents=True, exist_ok=True)
        _key("ca.key", d)
        (d / "ca.ext").write_text(CA_EXT)
        _openssl("req", "-x509", "-new", "-key", "ca.key", "-subj", "/CN=Tarnwick Test Root", "-days", "2",
                 "-extensions", "v3_ca", "-out", "ca.pem", cwd=d)
        _key("int.key", d)
        _sign("/CN=Tarnwick Test Intermediate", "int.key", "ca.pem", "ca.key", CA_EXT, "int.pem", d)
        _key("server.key", d)
        _sign("/CN=127.0.0.1", "server.key", "int.pem", "int.key", LEAF_EXT, "leaf.pem", d)
        (d / "chain.pem").write_text((d / "leaf.pem").read_text() + (d / "int.pem").read_text())
        _key("other.key", d)
        self.ca = d / "ca.pem"
        self.cert = d / "chain.pem"
        self.key = d / "server.key"
        self.other_key = d / "other.key"
