#!/usr/bin/python3
"""Packs Debian's installed python3 modules into wheels for the install benchmark.

    make_wheels.py OUTDIR

Writes OUTDIR/PROJECT/DIST-VERSION-py3-none-any.whl for each project below, the
layout tests/e2e/upstream.py serves. Debian installs most of them with an
egg-info directory and strips requests' requirements, so each wheel gets a
METADATA of its own (PKG-INFO's fields, Requires-Dist from the table below
else from the installed metadata), a WHEEL file and a RECORD.
"""
import base64
import email.parser
import hashlib
import importlib.metadata
import pathlib
import re
import sys
import zipfile

DIST_PACKAGES = "/usr/lib/python3/dist-packages"

# project -> requirements, None to keep the installed ones. Debian drops
# requests' own; these are upstream's, with charset-normalizer's bound
# widened to the 3.x that Debian ships (as Debian's patch does).
PROJECTS = {
    "requests": ["charset-normalizer<4,>=2", "idna<4,>=2.5", "urllib3<1.27,>=1.21.1",
                 "certifi>=2017.4.17"],
    "charset-normalizer": None, "idna": None, "urllib3": None, "certifi": None,
    "click": None, "Pygments": None, "markdown-it-py": None, "mdurl": None, "attrs": None,
}


def normalize(name):
    return re.sub(r"[-_.]+", "-", name).lower()


def installed(project):
    for dist in importlib.metadata.distributions(path=[DIST_PACKAGES]):
        if normalize(dist.metadata["Name"]) == normalize(project):
            return dist
    sys.exit(f"{project} is not installed in {DIST_PACKAGES}")


def top_level(dist):
    """The importable names the distribution installs."""
    text = dist.read_text("top_level.txt")
    if text:
        return [n for n in text.split() if n]
    names = set()
    for f in dist.files or []:
        first = f.parts[0]
        if first.endswith((".dist-info", ".egg-info")) or first in ("..", "__pycache__"):
            continue
        names.add(first.removesuffix(".py"))
    return sorted(names)


def metadata_text(dist, requires):
    raw = dist.read_text("METADATA") or dist.read_text("PKG-INFO")
    msg = email.parser.Parser().parsestr(raw)
    reqs = requires if requires is not None else (dist.requires or [])
    body = msg.get_payload()
    lines = ["Metadata-Version: 2.1"]
    for key, value in msg.items():
        if key.lower() in ("metadata-version", "requires-dist"):
            continue
        lines.append(f"{key}: {value}")
    lines += [f"Requires-Dist: {r}" for r in reqs]
    text = "\n".join(lines) + "\n"
    if body:
        text += "\n" + body
    return text


def module_files(top):
    base = pathlib.Path(DIST_PACKAGES)
    for name in top:
        single = base / f"{name}.py"
        if single.is_file():
            yield single, single.name
        pkg = base / name
        if pkg.is_dir():
            for f in sorted(pkg.rglob("*")):
                if f.is_file() and "__pycache__" not in f.parts:
                    yield f, f.relative_to(base).as_posix()


def record_line(arcname, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{arcname},sha256={digest},{len(data)}"


def build(project, requires, outdir):
    dist = installed(project)
    name, version = dist.metadata["Name"], dist.version
    stem = f"{re.sub(r'[-_.]+', '_', name)}-{version}"
    info = f"{stem}.dist-info"
    target = outdir / normalize(project) / f"{stem}-py3-none-any.whl"
    target.parent.mkdir(parents=True, exist_ok=True)
    record = []
    with zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED) as z:
        def add(arcname, data):
            z.writestr(arcname, data)
            record.append(record_line(arcname, data))

        for path, arcname in module_files(top_level(dist)):
            add(arcname, path.read_bytes())
        add(f"{info}/METADATA", metadata_text(dist, requires).encode())
        add(f"{info}/WHEEL", b"Wheel-Version: 1.0\nGenerator: make_wheels\n"
                             b"Root-Is-Purelib: true\nTag: py3-none-any\n")
        add(f"{info}/top_level.txt", ("\n".join(top_level(dist)) + "\n").encode())
        record.append(f"{info}/RECORD,,")
        z.writestr(f"{info}/RECORD", "\n".join(record) + "\n")
    return target


def main():
    outdir = pathlib.Path(sys.argv[1])
    for project, requires in PROJECTS.items():
        print(build(project, requires, outdir).relative_to(outdir))


if __name__ == "__main__":
    main()
