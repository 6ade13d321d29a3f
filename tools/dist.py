#!/usr/bin/env python3
"""Installs the packer with the Launcher stub, and writes the release archives.

  tools/dist.py install PREFIX      PREFIX/bin, PREFIX/share/vantolex, PREFIX/share/doc/vantolex,
                                    PREFIX/lib/cmake/vantolex (the CMake package)
  tools/dist.py linux OUT.tar.gz    the same tree under vantolex-VERSION-linux-x86_64/
  tools/dist.py windows OUT.zip     vantolex-VERSION-windows-x86_64/: the packer beside the stub,
                                    the CMake package in cmake/

--host, --windows and --brotli-source name the host tree, the Windows tree and the unpacked
brotli source package (defaults: build/host, build/windows, build/deps/brotli).

An archive's bytes depend only on the files' contents: members in sorted order, every time the
one of SOURCE_DATE_EPOCH or else of the last commit, owner 0 without names, fixed modes, gzip
without a name or time. The packer's debug information is stripped; the Windows programs go in
as built (the Launcher's build is reproducible on its own).
"""
import argparse
import gzip
import io
import os
import re
import subprocess
import sys
import tarfile
import tempfile
import time
import zipfile
from pathlib import Path

SOURCE_DIR = Path(__file__).resolve().parent.parent
VERSION = (SOURCE_DIR / "VERSION").read_text().strip()

# Licences of what the programs carry: the encoder (in the packer; the Windows one links it
# statically), and the mingw-w64 C runtime with winpthreads and GCC's libgcc and libstdc++ that
# every Windows program here links statically. Debian's copyright files hold each text.
RUNTIME_LICENSES = {
    "mingw-w64.txt": Path("/usr/share/doc/mingw-w64-common/copyright"),
    "gcc-runtime.txt": Path("/usr/share/doc/gcc-mingw-w64-base/copyright"),
}


def fail(message):
    sys.exit(f"dist: {message}")


def docs(brotli_source):
    """(name, source) of the documents that go with the programs."""
    files = [("README.md", SOURCE_DIR / "README.md"), ("LICENSE", SOURCE_DIR / "LICENSE"),
             ("licenses/brotli.txt", brotli_source / "debian" / "copyright")]
    files += [(f"licenses/{name}", path) for name, path in RUNTIME_LICENSES.items()]
    return files


PACKAGE_SOURCE = SOURCE_DIR / "cmake" / "package"


def cmake_package(folder, values):
    """(path in the tree, contents, mode, strip) of the CMake package in `folder`: the
    templates filled in with `values` (paths relative to the package's own folder, so that the
    tree works wherever it lands) and the files that are the same in every layout."""
    values = dict(values, VERSION=VERSION)

    def filled(template):
        text = (PACKAGE_SOURCE / template).read_text()
        for key, value in values.items():
            text = text.replace(f"@{key}@", value)
        left = re.search(r"@[A-Z_]+@", text)
        if left:
            fail(f"{template}: {left.group(0)} is left unfilled")
        return text.encode()

    files = [(f"{folder}/vantolexConfig.cmake", filled("vantolexConfig.cmake.in"), 0o644, False),
             (f"{folder}/vantolexConfigVersion.cmake", filled("vantolexConfigVersion.cmake.in"),
              0o644, False)]
    files += [(f"{folder}/{name}", PACKAGE_SOURCE / name, 0o644, False)
              for name in ("vantolex_add_launcher.cmake", "vantolex_stage.cmake")]
    return files


def linux_tree(args):
    """(path in the tree, source, mode, strip) of an install: the layout that the packer's
    default stub search finds from PREFIX/bin, and the CMake package that find_package() finds
    with PREFIX in CMAKE_PREFIX_PATH."""
    files = [("bin/vantolex-pack", args.host / "vantolex-pack", 0o755, True),
             ("share/vantolex/launcher.exe", args.windows / "launcher.exe", 0o644, False)]
    files += [(f"share/doc/vantolex/{name}", path, 0o644, False)
              for name, path in docs(args.brotli_source)]
    files += cmake_package("lib/cmake/vantolex", {
        "LAYOUT": "make install or the Linux archive", "ROOT": "../../..",
        "PACK": "bin/vantolex-pack", "STUB": "share/vantolex/launcher.exe", "HOST": "Linux",
        "ELSEWHERE": "on Windows, use the package of the Windows zip (its cmake folder)"})
    return files


def windows_tree(args):
    files = [("vantolex-pack.exe", args.windows / "vantolex-pack.exe", 0o755, False),
             ("launcher.exe", args.windows / "launcher.exe", 0o644, False)]
    files += [(name, path, 0o644, False) for name, path in docs(args.brotli_source)]
    files += cmake_package("cmake", {
        "LAYOUT": "the Windows zip", "ROOT": "..", "PACK": "vantolex-pack.exe",
        "STUB": "launcher.exe", "HOST": "Windows",
        "ELSEWHERE": "on Linux, use the package of make install or of the Linux archive "
                     "(PREFIX/lib/cmake/vantolex)"})
    return files


def contents(source, strip, scratch):
    if isinstance(source, bytes):
        return source
    if not source.is_file():
        fail(f"{source}: missing (`make` builds the trees, `make deps` fetches the brotli source)")
    if not strip:
        return source.read_bytes()
    stripped = Path(scratch) / "stripped"
    subprocess.run(["strip", "--strip-debug", "-o", str(stripped), str(source)], check=True)
    return stripped.read_bytes()


def materialise(files):
    """Reads (and strips) every file first, so that nothing is written when one is missing."""
    with tempfile.TemporaryDirectory() as scratch:
        return sorted((name, contents(source, strip, scratch), mode)
                      for name, source, mode, strip in files)


def source_date():
    if "SOURCE_DATE_EPOCH" in os.environ:
        return int(os.environ["SOURCE_DATE_EPOCH"])
    done = subprocess.run(["git", "-C", str(SOURCE_DIR), "log", "-1", "--format=%ct"],
                          capture_output=True, text=True)
    if done.returncode != 0 or not done.stdout.strip():
        fail("no time for the archive's members: set SOURCE_DATE_EPOCH (not a git checkout)")
    return int(done.stdout.strip())


def write_atomically(out, data):
    out.parent.mkdir(parents=True, exist_ok=True)
    temporary = out.with_name(out.name + ".partial")
    temporary.write_bytes(data)
    os.replace(temporary, out)


def install(args):
    files = materialise(linux_tree(args))
    for name, data, mode in files:
        target = args.target / name
        target.parent.mkdir(parents=True, exist_ok=True)
        temporary = target.with_name(target.name + ".partial")
        temporary.write_bytes(data)
        os.chmod(temporary, mode)
        os.replace(temporary, target)
        print(f"installed {target}")


def tarball(args):
    files = materialise(linux_tree(args))
    top = f"vantolex-{VERSION}-linux-x86_64"
    mtime = source_date()
    tar_bytes = io.BytesIO()
    with tarfile.open(fileobj=tar_bytes, mode="w", format=tarfile.GNU_FORMAT) as tar:
        folders = {str(p) for name, _, _ in files for p in Path(top, name).parents} - {"."}
        entries = [(folder, None, 0o755) for folder in folders]
        entries += [(f"{top}/{name}", data, mode) for name, data, mode in files]
        for name, data, mode in sorted(entries, key=lambda e: e[0]):
            info = tarfile.TarInfo(name)
            info.mtime, info.mode, info.uid, info.gid, info.uname, info.gname = \
                mtime, mode, 0, 0, "", ""
            if data is None:
                info.type = tarfile.DIRTYPE
                tar.addfile(info)
            else:
                info.size = len(data)
                tar.addfile(info, io.BytesIO(data))
    gz_bytes = io.BytesIO()
    with gzip.GzipFile(filename="", mode="wb", fileobj=gz_bytes, mtime=0, compresslevel=9) as gz:
        gz.write(tar_bytes.getvalue())
    write_atomically(args.target, gz_bytes.getvalue())
    print(f"wrote {args.target}")


def zip_archive(args):
    files = materialise(windows_tree(args))
    top = f"vantolex-{VERSION}-windows-x86_64"
    # A zip time is local broken-down time from 1980 on; the commit's UTC time stands for it.
    date = max(time.gmtime(source_date())[:6], (1980, 1, 1, 0, 0, 0))
    zip_bytes = io.BytesIO()
    with zipfile.ZipFile(zip_bytes, "w") as archive:
        for name, data, mode in files:
            info = zipfile.ZipInfo(f"{top}/{name}", date_time=date)
            info.create_system = 3  # Unix, so that the mode below is read as one
            info.external_attr = (0o100000 | mode) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            archive.writestr(info, data, compresslevel=9)
    write_atomically(args.target, zip_bytes.getvalue())
    print(f"wrote {args.target}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("what", choices=["install", "linux", "windows"])
    parser.add_argument("target", type=lambda p: Path(p).absolute())
    parser.add_argument("--host", type=Path, default=SOURCE_DIR / "build" / "host")
    parser.add_argument("--windows", type=Path, default=SOURCE_DIR / "build" / "windows")
    parser.add_argument("--brotli-source", type=Path, default=SOURCE_DIR / "build/deps/brotli")
    args = parser.parse_args()
    {"install": install, "linux": tarball, "windows": zip_archive}[args.what](args)


if __name__ == "__main__":
    main()
