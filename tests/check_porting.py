#!/usr/bin/env python3
"""Holds the porting guide (doc/PORTING.md) to the interface headers and to a build.

    check_porting.py tables                 records, object slots and exception names
                                            against include/vm/*.h; the version against
                                            project() in CMakeLists.txt
    check_porting.py imports LIBDIR         each library's imports in LIBDIR against the
                                            guide's import tables for its target, and the
                                            services' "imported by" columns

The headers check every offset and size at compile time (VM_CHECK_OFFSET, static asserts),
so holding the guide to those assertions holds it to the layout the compiler sees.
"""

import argparse
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
GUIDE = os.path.join(ROOT, "doc", "PORTING.md")
HEADERS = os.path.join(ROOT, "include", "vm")
LIBRARIES = ["dbgagent", "udpnet", "sound"]
# The guide's short names of the libraries, in its "imported by" columns.
IMPORTER = {"agent": "dbgagent", "udpnet": "udpnet", "sound": "sound"}


def header_text():
    text = ""
    for name in sorted(os.listdir(HEADERS)):
        if name.endswith(".h"):
            with open(os.path.join(HEADERS, name)) as f:
                text += f.read() + "\n"
    return text


def header_layout(text):
    """{record: {field: offset}} and {record: size} as the headers assert them."""
    offsets, sizes = {}, {}
    for rec, field, off in re.findall(r"VM_CHECK_OFFSET\(\s*(\w+),\s*(\w+),\s*(\d+)\s*\)", text):
        offsets.setdefault(rec, {})[field] = int(off)
    for rec, field, off in re.findall(r"offsetof\(\s*(\w+),\s*(\w+)\s*\)\s*==\s*(\d+)", text):
        offsets.setdefault(rec, {})[field] = int(off)
    for rec, size in re.findall(r"sizeof\(\s*(\w+)\s*\)\s*==\s*(\d+)", text):
        sizes[rec] = int(size)
    offsets.pop("type", None)  # the macro's own definition
    return offsets, sizes


def header_slots(text):
    """{constant: number} of every enum whose name ends in Slot."""
    slots = {}
    for body in re.findall(r"enum\s+\w+Slot\s*(?::\s*\w+\s*)?\{([^}]*)\}", text):
        body = re.sub(r"//[^\n]*", "", body)
        for name, value in re.findall(r"(\w+)\s*=\s*(\d+)", body):
            slots[name] = int(value)
    return slots


def header_exceptions(text):
    """{constant: class name} of every exception or error name the headers define."""
    return dict(re.findall(r'#define\s+(\w+(?:_EXCEPTION|_ERROR))\s+"([^"]+)"', text))


def compare(what, guide, headers, faults):
    for key in sorted(set(guide) | set(headers)):
        if key not in headers:
            faults.append(f"{what}: the guide has {key} = {guide[key]}, the headers do not")
        elif key not in guide:
            faults.append(f"{what}: the headers have {key} = {headers[key]}, the guide does not")
        elif guide[key] != headers[key]:
            faults.append(f"{what}: {key} is {guide[key]} in the guide, {headers[key]} in "
                          "the headers")


def check_version(faults):
    """The guide names the version it describes: project()'s in CMakeLists.txt."""
    sys.dont_write_bytecode = True  # a test writes nothing into the source tree
    sys.path.insert(0, os.path.join(ROOT, "tools"))
    from vnversion import project_version
    with open(GUIDE) as f:
        guide = re.search(r"This guide is for version ([0-9]+(?:\.[0-9]+)*)", f.read())
    if not guide or guide.group(1) != project_version():
        faults.append(f"the guide is for version {guide and guide.group(1)}, the project is "
                      f"{project_version()}")


def check_tables():
    text = header_text()
    offsets, sizes = header_layout(text)
    slots, exceptions = header_slots(text), header_exceptions(text)
    faults = []
    guide_records, guide_slots, guide_exceptions = {}, {}, {}
    elfcheck = load_elfcheck()
    cell = elfcheck.cell
    for heading, columns, rows in elfcheck.guide_tables(GUIDE):
        if columns[:2] == ["offset", "field"]:
            record = heading.split()[0]
            guide_records[record] = {cell(r[1]): int(r[0]) for r in rows}
            m = re.search(r"\((\d+) bytes\)", heading)
            if m and sizes.get(record) != int(m.group(1)):
                faults.append(f"{record}: {m.group(1)} bytes in the guide, "
                              f"{sizes.get(record)} in the headers")
            elif not m and record in sizes:
                faults.append(f"{record}: the guide's heading gives no size "
                              f"({sizes[record]} bytes)")
        elif columns[:2] == ["slot", "constant"]:
            for r in rows:
                guide_slots[cell(r[1])] = int(r[0])
        elif columns[:2] == ["exception", "constant"]:
            for r in rows:
                guide_exceptions[cell(r[1])] = cell(r[0])
    for record in sorted(set(offsets) | set(guide_records)):
        compare(record, guide_records.get(record, {}), offsets.get(record, {}), faults)
    compare("object slots", guide_slots, slots, faults)
    check_version(faults)
    compare("exceptions", guide_exceptions, exceptions, faults)
    counted = (sum(len(v) for v in guide_records.values()), len(guide_slots),
               len(guide_exceptions))
    return faults, "%d record fields, %d object slots, %d exception names" % counted


def load_elfcheck():
    # The checker is a shipped tool; its main() runs only when it is the program. It reads
    # the guide's tables for its --guide-imports, and this check reads them through it.
    sys.dont_write_bytecode = True  # a test writes nothing into the source tree
    sys.path.insert(0, os.path.join(ROOT, "tools"))
    import elfcheck
    return elfcheck


def guide_importers(elfcheck):
    """{service: set of libraries} from the services' "imported by" columns."""
    importers = {}
    for heading, columns, rows in elfcheck.guide_tables(GUIDE):
        if columns[0] in ("service", "forwarding target") and columns[-1] == "imported by":
            for r in rows:
                names = {IMPORTER[w] for w in re.findall(r"\b(agent|udpnet|sound)\b",
                                                         re.sub(r"\(.*?\)", "", r[-1]))}
                importers[elfcheck.cell(r[0])] = names
    return importers


README = os.path.join(ROOT, "README.md")


def readme_imports(path=README):
    """The names in backticks in the README's paragraph (or item) on what the VM must export,
    up to the next bold title."""
    with open(path) as f:
        text = f.read()
    m = re.search(r"\*\*What the VM must export\.\*\*(.*?)\n(?:- )?\*\*", text, re.S)
    return set(re.findall(r"`([A-Za-z_][A-Za-z0-9_]*)`", m.group(1))) if m else set()


def check_imports(lib_dir):
    elfcheck = load_elfcheck()
    importers = guide_importers(elfcheck)
    in_readme = readme_imports()
    faults, target = [], None
    for lib in LIBRARIES:
        vm_imported = set()
        for build, suffix in (("trimmed", ""), ("debug", "_g")):
            path = os.path.join(lib_dir, f"lib{lib}{suffix}.so")
            target = elfcheck.target_of(path)
            _, undefined = elfcheck.dynamic_symbols(path)
            names = {n for n, _ in undefined}
            vm_imported |= names & elfcheck.VM_SERVICES
            for n in sorted(names - in_readme):
                faults.append(f"lib{lib}{suffix}.so on {target} imports {n}; README.md's list "
                              "of what the VM must export does not name it")
            for fault in elfcheck.guide_faults(lib, build, target, undefined, GUIDE):
                faults.append(f"lib{lib}{suffix}.so on {target} {fault}")
        listed = {s for s, libs in importers.items() if lib in libs}
        for n in sorted(vm_imported - listed):
            faults.append(f"lib{lib} imports the service {n}; the guide does not say so")
        for n in sorted(listed - vm_imported):
            faults.append(f"the guide says lib{lib} imports the service {n}; it does not")
    return faults, f"the imports of {len(LIBRARIES) * 2} libraries on {target}"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    sub = ap.add_subparsers(dest="what", required=True)
    sub.add_parser("tables")
    imp = sub.add_parser("imports")
    imp.add_argument("lib_dir")
    opt = ap.parse_args()
    faults, summary = check_tables() if opt.what == "tables" else check_imports(opt.lib_dir)
    for f in faults:
        print(f"doc/PORTING.md: {f}")
    if faults:
        return 1
    print(f"doc/PORTING.md agrees with {summary}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
