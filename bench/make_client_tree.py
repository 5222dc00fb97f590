#!/usr/bin/python3
"""Adds to a tree of bench/make_wheels.py what the clients benchmark needs.

    make_client_tree.py OUTDIR

OUTDIR/heavy/: six 6 MiB wheels of one project, heavy 1.0 to 1.5. Only 1.0 can
be installed: the others need a project that does not exist or a Python that
does not, and say so in their METADATA only (no .reqpy), so that a client
learns it from the core metadata or the wheel, never from the page.

OUTDIR/idna/: a copy of the idna wheel as version 3.4, yanked (an idna.yanked
side file), so that a client that honours the yank keeps Debian's 3.3.
"""
import base64
import hashlib
import os
import pathlib
import re
import sys
import zipfile

HEAVY_MIB = 6
# version -> what rejects it (None: installable)
HEAVY = {
    "1.0": None,
    "1.1": "Requires-Dist: no-such-project-anywhere>=1",
    "1.2": "Requires-Python: >=4",
    "1.3": "Requires-Dist: no-such-project-anywhere>=1",
    "1.4": "Requires-Python: >=4",
    "1.5": "Requires-Dist: no-such-project-anywhere>=1",
}
YANKED_IDNA = "3.4"
YANK_REASON = "broken release, use 3.3"


def record_line(arcname, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{arcname},sha256={digest},{len(data)}"


def write_wheel(target, members):
    """members: (arcname, bytes, compress) in order; RECORD is added last."""
    info = next(a.split("/")[0] for a, _, _ in members if a.endswith(".dist-info/METADATA"))
    record = [record_line(a, d) for a, d, _ in members] + [f"{info}/RECORD,,"]
    with zipfile.ZipFile(target, "w") as z:
        for arcname, data, compress in members:
            z.writestr(arcname, data, zipfile.ZIP_DEFLATED if compress else zipfile.ZIP_STORED)
        z.writestr(f"{info}/RECORD", "\n".join(record) + "\n", zipfile.ZIP_DEFLATED)


def heavy_wheels(outdir):
    pkgdir = outdir / "heavy"
    pkgdir.mkdir(parents=True, exist_ok=True)
    for version, rejection in HEAVY.items():
        info = f"heavy-{version}.dist-info"
        meta = f"Metadata-Version: 2.1\nName: heavy\nVersion: {version}\n"
        if rejection:
            meta += rejection + "\n"
        # Random bytes, stored: the wheel weighs what it says on any link.
        blob = os.urandom(HEAVY_MIB << 20)
        write_wheel(pkgdir / f"heavy-{version}-py3-none-any.whl", [
            ("heavy/__init__.py", f"__version__ = '{version}'\n".encode(), True),
            ("heavy/blob.bin", blob, False),
            (f"{info}/METADATA", meta.encode(), True),
            (f"{info}/WHEEL", b"Wheel-Version: 1.0\nGenerator: make_client_tree\n"
                              b"Root-Is-Purelib: true\nTag: py3-none-any\n", True),
        ])


def yanked_idna(outdir):
    pkgdir = outdir / "idna"
    source = next(pkgdir.glob("idna-*-py3-none-any.whl"))
    old = source.name.split("-")[1]
    members = []
    with zipfile.ZipFile(source) as z:
        for item in z.infolist():
            if item.filename.endswith("/RECORD"):
                continue
            data = z.read(item)
            name = item.filename.replace(f"idna-{old}.dist-info", f"idna-{YANKED_IDNA}.dist-info")
            if name.endswith(".dist-info/METADATA"):
                data = re.sub(rb"(?m)^Version: .*$", f"Version: {YANKED_IDNA}".encode(), data)
            members.append((name, data, True))
    target = pkgdir / f"idna-{YANKED_IDNA}-py3-none-any.whl"
    write_wheel(target, members)
    target.with_name(target.name + ".yanked").write_text(YANK_REASON)


def main():
    outdir = pathlib.Path(sys.argv[1])
    heavy_wheels(outdir)
    yanked_idna(outdir)


if __name__ == "__main__":
    main()
