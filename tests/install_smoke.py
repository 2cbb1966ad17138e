#!/usr/bin/env python3
"""Installs a build into a temporary prefix and checks what a porter gets there.

    install_smoke.py BUILD_DIR [--cc C_COMPILER [--cflags FLAGS]]

- `cmake --install BUILD_DIR --prefix <temporary folder under $TMPDIR>` succeeds;
- the prefix holds the six libraries, the VM headers, the porting guide, the README, the
  change log and the checker;
- the installed checker passes on the installed libraries, using its installed tables;
- with --cc, a C file including every installed header compiles against the prefix.
The temporary folder is removed at the end, whatever happened.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

LIBRARIES = ["dbgagent", "udpnet", "sound"]
DOCS = ["PORTING.md", "README.md", "CHANGELOG.md"]


def run(cmd, faults, what):
    r = subprocess.run(cmd, capture_output=True, text=True)
    if r.returncode != 0:
        faults.append(f"{what} failed ({r.returncode}):\n{r.stdout}{r.stderr}")
    return r


def expected_files(prefix):
    files = [os.path.join(prefix, "lib", f"lib{n}{s}.so") for n in LIBRARIES for s in ("", "_g")]
    files += [os.path.join(prefix, "share", "doc", "vorn_natives", d) for d in DOCS]
    files += [os.path.join(prefix, "bin", "vn-elfcheck"),
              os.path.join(prefix, "include", "vm", "services.h")]
    return files


def compile_headers(cc, cflags, prefix, work, faults):
    headers = sorted(h for h in os.listdir(os.path.join(prefix, "include", "vm"))
                     if h.endswith(".h"))
    source = os.path.join(work, "uses_headers.c")
    with open(source, "w") as f:
        f.writelines(f'#include "vm/{h}"\n' for h in headers)
        f.write("int vm_uses_headers(void) { return (int)sizeof(MethodBlock); }\n")
    include = os.path.join(prefix, "include")
    run([cc] + cflags.split() + ["-std=c11", "-Wall", "-Wextra", "-Werror", "-I", include,
                                 "-c", source, "-o", os.path.join(work, "uses_headers.o")],
        faults,
        f"compiling a C file that includes {', '.join(headers)}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("build_dir")
    ap.add_argument("--cc", help="a C compiler for the build's target")
    ap.add_argument("--cflags", default="", help="its flags for the target (e.g. -m32)")
    opt = ap.parse_args()
    work = tempfile.mkdtemp(prefix="vn-install-")
    faults = []
    try:
        prefix = os.path.join(work, "prefix")
        run(["cmake", "--install", opt.build_dir, "--prefix", prefix], faults, "cmake --install")
        for path in expected_files(prefix):
            if not os.path.isfile(path):
                faults.append(f"not installed: {os.path.relpath(path, prefix)}")
        if not faults:
            libs = sorted(os.path.join(prefix, "lib", f) for f in os.listdir(
                os.path.join(prefix, "lib")))
            r = run([sys.executable, os.path.join(prefix, "bin", "vn-elfcheck")] + libs, faults,
                    "the installed vn-elfcheck on the installed libraries")
            print(r.stdout, end="")
            if opt.cc:
                compile_headers(opt.cc, opt.cflags, prefix, work, faults)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for f in faults:
        print(f"install: {f}")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
