#!/usr/bin/env python3
"""Writes an upstream package for bench/refresh.sh into the stand-in's files
directory: DIR/NAME.html, a Simple page linking FILES release files (sha256
fragments, data-requires-python), and DIR/NAME.json, a JSON document in
pypi.org's shape with those files plus older, unlinked releases until it
reaches about MIB mebibytes.

    make_refresh_pkg.py DIR NAME FILES MIB
"""
import hashlib
import json
import pathlib
import sys


def entry(name, filename, i):
    h = hashlib.sha256(filename.encode()).hexdigest()
    return {
        "comment_text": "",
        "digests": {"blake2b_256": hashlib.blake2b(filename.encode(), digest_size=32).hexdigest(),
                    "md5": h[:32], "sha256": h},
        "downloads": -1,
        "filename": filename,
        "has_sig": False,
        "md5_digest": h[:32],
        "packagetype": "bdist_wheel" if filename.endswith(".whl") else "sdist",
        "python_version": "py3",
        "requires_python": ">=3.8",
        "size": 100000 + i,
        "upload_time": f"2023-{1 + i % 12:02d}-{1 + i % 28:02d}T10:{i % 60:02d}:{i % 59:02d}",
        "upload_time_iso_8601": f"2023-{1 + i % 12:02d}-{1 + i % 28:02d}T10:{i % 60:02d}:{i % 59:02d}.123456Z",
        "url": f"https://files.pythonhosted.org/packages/{h[:2]}/{h[2:4]}/{h[4:]}/{filename}",
        "yanked": False,
        "yanked_reason": None,
    }


def main():
    out, name, nfiles, mib = pathlib.Path(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    linked = [f"{name}-1.{i // 2}.{'tar.gz' if i % 2 else 'py3-none-any.whl'}" for i in range(nfiles)]
    linked = [f.replace(".py3", "-py3") for f in linked]
    releases = {}
    for i, f in enumerate(linked):
        releases.setdefault(f"1.{i // 2}", []).append(entry(name, f, i))
    info = {"author": "A. Author", "author_email": "a@example.org", "classifiers":
            ["Programming Language :: Python :: 3"] * 5, "description": "Long text.\n" * 2000,
            "description_content_type": "text/markdown", "home_page": "https://example.org/",
            "keywords": "", "license": "MIT", "maintainer": None, "maintainer_email": None,
            "name": name, "platform": None, "project_url": None, "project_urls": {},
            "provides_extra": None, "requires_dist": ["dep>=1"], "requires_python": ">=3.8",
            "summary": "A package with many files", "version": f"1.{nfiles // 2 - 1}"}
    size = len(json.dumps(releases)) + 30000
    i = nfiles
    while size < mib << 20:  # older releases whose files the page no longer links
        f = f"{name}-0.{i}.tar.gz"
        e = entry(name, f, i)
        releases[f"0.{i}"] = [e]
        size += len(json.dumps(e)) + 16
        i += 1
    doc = {"info": info, "last_serial": 123, "releases": releases, "urls": releases[info["version"]],
           "vulnerabilities": []}
    (out / f"{name}.json").write_text(json.dumps(doc))

    lines = ["<!DOCTYPE html>", "<html>", "  <head>",
             '    <meta name="pypi:repository-version" content="1.0">',
             f"    <title>Links for {name}</title>", "  </head>", "  <body>",
             f"    <h1>Links for {name}</h1>"]
    for f in linked:
        h = hashlib.sha256(f.encode()).hexdigest()
        url = f"https://files.pythonhosted.org/packages/{h[:2]}/{h[2:4]}/{h[4:]}/{f}"
        lines.append(f'    <a href="{url}#sha256={h}" data-requires-python="&gt;=3.8">{f}</a><br/>')
    lines += ["  </body>", "</html>", "<!--SERIAL 123-->", ""]
    (out / f"{name}.html").write_text("\n".join(lines))


if __name__ == "__main__":
    main()
