#!/usr/bin/env python3
"""tools/demo's command line before any build, as from a fresh clone.

    test_demo_cli.py SOURCE_DIR VMDEMO

--help shows vmdemo's own options as `vmdemo --help` prints them, though nothing is built;
a wrong option exits 2 with the usage, and builds nothing (its --build-dir stays absent).
"""

import os
import shutil
import subprocess
import sys
import tempfile


def main():
    source, vmdemo = sys.argv[1:3]
    demo = os.path.join(source, "tools", "demo")
    work = tempfile.mkdtemp(prefix="vn-demo-cli-")
    faults = []
    try:
        build = os.path.join(work, "never-built")
        r = subprocess.run([demo, "--help", f"--build-dir={build}"], capture_output=True,
                           text=True)
        own = subprocess.run([vmdemo, "--help"], capture_output=True, text=True).stdout
        if r.returncode != 0 or own not in r.stdout:
            faults.append(f"tools/demo --help ({r.returncode}) does not show vmdemo's "
                          f"options:\n{r.stdout}{r.stderr}")
        r = subprocess.run([demo, "--no-such-option", f"--build-dir={build}"],
                           capture_output=True, text=True)
        if r.returncode != 2 or "unknown option --no-such-option" not in r.stderr:
            faults.append(f"tools/demo --no-such-option exited {r.returncode}:\n{r.stderr}")
        if os.path.exists(build):
            faults.append("tools/demo built before it refused a wrong option")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for f in faults:
        print(f"FAIL {f}")
    print("tools/demo: --help and a wrong option hold" if not faults else "")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
