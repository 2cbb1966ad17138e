#!/usr/bin/env python3
"""The stub generator's check of a linked library against its table's export lines.

    test_genstubs_exports.py GENSTUBS READELF TABLE LIBRARY

LIBRARY is the debug build of TABLE's library. Each case checks a copy of it (in a folder
under $TMPDIR, removed at the end) against TABLE with one line added: the status, the
message naming each missing name, and that a failed check removes the library (so that the
next build links it again) while a passed one keeps it.
"""

import os
import shutil
import subprocess
import sys
import tempfile

# (line added to the table, build checked, expected status, names the message must name)
CASES = [
    ("", "debug", 0, []),
    ("", "trimmed", 0, []),
    ("export not_defined_anywhere", "trimmed", 1, ["not_defined_anywhere"]),
    ("debug-export not_defined_anywhere", "trimmed", 0, []),
    ("debug-export not_defined_anywhere", "debug", 1, ["not_defined_anywhere"]),
    ("export missing_one\nexport missing_two", "debug", 1, ["missing_one", "missing_two"]),
]


def run_case(genstubs, readelf, table_text, library, work, case):
    extra, build, status, names = case
    table = os.path.join(work, "natives.tbl")
    with open(table, "w") as f:
        f.write(table_text + "\n" + extra + "\n")
    copy = os.path.join(work, os.path.basename(library))
    shutil.copyfile(library, copy)
    r = subprocess.run([sys.executable, genstubs, "--check-exports", build, "--readelf",
                        readelf, table, copy], capture_output=True, text=True, check=False)
    faults = []
    if r.returncode != status:
        faults.append(f"status {r.returncode}, expected {status}: {r.stderr.strip()}")
    for name in names:
        if f"does not export {name}," not in r.stderr or "VM_EXPORT" not in r.stderr:
            faults.append(f"the message does not name {name} and VM_EXPORT: {r.stderr!r}")
    if os.path.exists(copy) != (status == 0):
        faults.append("the library was kept" if status else "the library was removed")
    label = extra.replace("\n", "; ") or "(table as is)"
    return [f"{label} [{build}]: {fault}" for fault in faults]


def main():
    genstubs, readelf, table, library = sys.argv[1:5]
    with open(table) as f:
        table_text = f.read()
    work = tempfile.mkdtemp(prefix="vn-genstubs-")
    try:
        faults = [fault for case in CASES
                  for fault in run_case(genstubs, readelf, table_text, library, work, case)]
    finally:
        shutil.rmtree(work)
    for fault in faults:
        print(fault)
    print(f"{len(CASES)} cases, {len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
