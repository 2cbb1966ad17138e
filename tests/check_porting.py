#!/usr/bin/env python3
"""Holds the porting guide (doc/PORTING.md) to the interface headers and to a build.

    check_porting.py tables [--write]       the record and object-slot tables as the
                                            headers write them (--write: rewrite them in
                                            place); exception names against include/vm/*.h;
                                            the version against project() in CMakeLists.txt
    check_porting.py imports LIBDIR         each library's imports in LIBDIR against the
                                            guide's import tables for its target, and the
                                            services' "imported by" columns
    check_porting.py targets                the one list of targets (tools/targets.txt)
                                            against the presets, tools/run-tests, the
                                            guide's and the READMEs' lists of targets
    check_porting.py natives                one reference entry per native method of the
                                            natives tables, in the one form, naming only
                                            slots, record fields, exceptions and messages
                                            that the headers and the sources have

The headers check every offset and size at compile time (VM_CHECK_OFFSET, static asserts),
so holding the guide to those assertions holds it to the layout the compiler sees. The record
and slot tables are written from the headers alone: offsets and sizes from those assertions,
each field's type from its declaration and its meaning from the comment beside it, each
slot's number and meaning from its enum. They are never edited by hand: change the header,
then run `tests/check_porting.py tables --write`.
"""

import argparse
import difflib
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
GUIDE = os.path.join(ROOT, "doc", "PORTING.md")
HEADERS = os.path.join(ROOT, "include", "vm")
LIBRARIES = ["dbgagent", "udpnet", "sound"]
# The guide's short names of the libraries, in its "imported by" columns.
IMPORTER = {"agent": "dbgagent", "udpnet": "udpnet", "sound": "sound"}


def cell(text):
    return text.strip().strip("`").strip()


def guide_tables(path=GUIDE):
    """(heading, column names, rows) of every table of a Markdown file, each under its
    nearest heading."""
    tables, heading, current = [], "", None
    with open(path) as f:
        lines = f.read().splitlines()
    for line in lines:
        if line.startswith("#"):
            heading = line.lstrip("#").strip()
        if not line.startswith("|"):
            current = None
            continue
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if current is None:
            current = (heading, [c.lower() for c in cells], [])
            tables.append(current)
        elif not all(re.fullmatch(r":?-+:?", c) for c in cells):
            current[2].append(cells)
    return tables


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


# A record field's C type as the guide's type column says it.
PLAIN_TYPES = {"uint16_t": "uint16", "int16_t": "int16", "int32_t": "int32", "uint32_t": "uint32",
               "int8_t": "int8"}
POINTED_TYPES = {"char": "address of a C string", "void": "address", "uint8_t": "address",
                 "Slot": "address of Slots", "uint32_t": "address of 32-bit entries"}


def field_type(ctype):
    m = re.fullmatch(r"VM_PTR\((?:const )?(.*)\)", ctype)
    if not m:
        return PLAIN_TYPES.get(ctype, ctype)
    inner = m.group(1)
    array = re.fullmatch(r"VM_PTR\((\w+)\)", inner)
    if array:
        return f"address of an array of {array.group(1)} addresses"
    return POINTED_TYPES.get(inner, f"address of {inner}")


def declarations(text, opening, item):
    """{name: [(member, what, comment)]} of every `opening` block (a struct or a Slot enum):
    its `item` lines, the comment beside each joined with the comment lines below it."""
    blocks = {}
    for name, body in re.findall(opening + r"\s*\{(.*?)\n\};", text, re.S):
        members = blocks.setdefault(name, [])
        for line in (line.strip() for line in body.splitlines()):
            m = re.match(item + r"\s*(?://\s*(.*))?$", line)
            if line.startswith("//"):
                if members:
                    members[-1][2] += " " + line.lstrip("/").strip()
            elif m:
                members.append([m.group(2), m.group(1), m.group(3) or ""])
    return blocks


def table_row(*cells):
    return "|" + "|".join(f" {c} " if str(c) else " " for c in cells) + "|"


def meaning(comment):
    """A field's comment less the offset it starts with."""
    return re.sub(r"^(0x[0-9A-Fa-f]+|\d+):?\s*", "", comment.strip())


def record_rows(text, faults):
    """{record: (heading, rows)} of every record whose layout the headers assert."""
    offsets, sizes = header_layout(text)
    structs = declarations(text, r"struct\s+(\w+)", r"(.+?)\s+(\w+);")
    tables = {}
    for record, fields in offsets.items():
        declared = {m: (t, c) for m, t, c in structs.get(record, [])}
        rows = []
        for field, off in sorted(fields.items(), key=lambda f: f[1]):
            if field not in declared:
                faults.append(f"{record}.{field}: checked but not declared in the headers")
                continue
            ctype, comment = declared[field]
            rows.append(table_row(off, f"`{field}`", field_type(ctype), meaning(comment)))
        size = f" ({sizes[record]} bytes)" if record in sizes else ""
        tables[record] = (f"### {record}{size}", rows)
    return tables


def slot_rows(text):
    """{constant: rows of its enum} for every constant of the Slot enums."""
    enums = declarations(text, r"enum\s+(\w+Slot)\s*(?::\s*\w+\s*)?", r"(\w+)\s*=\s*(\d+),?")
    tables = {}
    for members in enums.values():
        rows = [table_row(number, f"`{name}`", comment.strip()) for number, name, comment in members]
        for _, name, _ in members:
            tables[name] = rows
    return tables


def written_guide(guide, text, faults):
    """The guide with its record and slot tables (and the records' headings) as the headers
    write them."""
    records, slots = record_rows(text, faults), slot_rows(text)
    lines, out, heading_at, written = guide.split("\n"), [], None, set()
    i = 0
    while i < len(lines):
        line = lines[i]
        if line.startswith("#"):
            heading_at = len(out)
        if not line.startswith("|"):
            out.append(line)
            i += 1
            continue
        end = i
        while end < len(lines) and lines[end].startswith("|"):
            end += 1
        columns = [c.strip().lower() for c in line.strip().strip("|").split("|")]
        body = lines[i + 2:end]
        rows = None
        if columns[:2] == ["offset", "field"]:
            record = out[heading_at].lstrip("#").split()[0]
            if record in records:
                out[heading_at], rows = records[record]
                written.add(record)
        elif columns[:2] == ["slot", "constant"] and body:
            first = cell(body[0].strip().strip("|").split("|")[1])
            rows = slots.get(first)
            written.update(n for n, r in slots.items() if r is rows)
        out += lines[i:i + 2] + (rows if rows is not None else body)
        i = end
    for name in sorted(set(records) | set(slots)):
        if name not in written:
            faults.append(f"{name}: the headers have it, the guide has no table to write it in "
                          "(add its heading and table header)")
    return "\n".join(out)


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


def check_tables(write=False):
    text = header_text()
    offsets, exceptions = header_layout(text)[0], header_exceptions(text)
    faults = []
    with open(GUIDE) as f:
        guide = f.read()
    written = written_guide(guide, text, faults)
    if write and written != guide:
        with open(GUIDE, "w") as f:
            f.write(written)
    elif written != guide:
        diff = difflib.unified_diff(guide.split("\n"), written.split("\n"), "the guide",
                                    "as the headers write it", n=0, lineterm="")
        faults.append("the record and slot tables are not as the headers write them; run "
                      "tests/check_porting.py tables --write:\n" + "\n".join(list(diff)[:40]))
    guide_exceptions = {}
    for heading, columns, rows in guide_tables():
        if columns[:2] == ["exception", "constant"]:
            for r in rows:
                guide_exceptions[cell(r[1])] = cell(r[0])
    check_version(faults)
    compare("exceptions", guide_exceptions, exceptions, faults)
    rows = check_import_tables(faults)
    counted = (sum(len(v) for v in offsets.values()), len(header_slots(text)),
               len(guide_exceptions), rows)
    return faults, ("%d record fields, %d object slots, %d exception names, %d rows of the "
                    "import tables" % counted)


def check_import_tables(faults):
    """The guide's import table of each library shows the GCC rows of the checker's import
    tables (tools/imports.txt), row for row; the number of rows."""
    elfcheck = load_elfcheck()
    shown = {heading[3:]: [(cell(r[0]), r[1], r[2].replace(" ", "")) for r in rows]
             for heading, columns, rows in guide_tables()
             if columns == ["function", "builds", "targets"] and heading.startswith("lib")}
    tables = {lib: [(f, b, t) for f, b, t, c in rows if c in ("all", "gcc")]
              for lib, rows in elfcheck.import_table().items()}
    for lib in sorted(set(shown) | set(tables)):
        if shown.get(lib) != tables.get(lib):
            diff = difflib.unified_diff([" | ".join(r) for r in tables.get(lib, [])],
                                        [" | ".join(r) for r in shown.get(lib, [])],
                                        "tools/imports.txt", "the guide", n=0, lineterm="")
            faults.append(f"the import table of lib{lib} is not tools/imports.txt's GCC rows:\n"
                          + "\n".join(list(diff)[2:]))
    return sum(len(r) for r in tables.values())


SOURCES = os.path.join(ROOT, "src")
NATIVES_SECTION = "## The native methods, one by one"
ENTRY_FIELDS = ["stub", "arguments and result", "reads", "writes", "calls", "posts",
                "leaves untouched"]
ARGUMENT_KINDS = r"\((ref|int|bool|float|double|long)\b"


def library_natives():
    """{library: natives} of every natives table, as src/CMakeLists.txt assigns them, read by
    the stub generator's own parser."""
    sys.dont_write_bytecode = True
    sys.path.insert(0, os.path.join(ROOT, "tools"))
    import genstubs
    with open(os.path.join(SOURCES, "CMakeLists.txt")) as f:
        declared = re.findall(r"vn_native_library\(\s*(\w+)\s+TABLE\s+(\S+)", f.read())
    tables = {os.path.normpath(os.path.join(SOURCES, t)): lib for lib, t in declared}
    for folder, _, files in os.walk(SOURCES):
        for name in files:
            if name.endswith(".tbl") and os.path.join(folder, name) not in tables:
                sys.exit(f"check_porting: {os.path.join(folder, name)} belongs to no library")
    return {lib: genstubs.parse(path)[0] for path, lib in tables.items()}


def guide_entries(path=GUIDE):
    """[(library, heading, [[field, text]])] of the guide's section on the native methods: each
    '#### ' heading under a '### ... (libNAME)' one, its '- **field**: text' items with their
    continuation lines joined."""
    entries, library, current, inside = [], None, None, False
    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("## "):
                inside, current = line == NATIVES_SECTION, None
            elif not inside:
                continue
            elif line.startswith("### "):
                m = re.search(r"\(lib(\w+)\)", line)
                library, current = m and m.group(1), None
            elif line.startswith("#### "):
                current = (library, line[5:].strip(), [])
                entries.append(current)
            elif current is not None and (m := re.match(r"- \*\*(.+?)\*\*: ?(.*)", line)):
                current[2].append([m.group(1), m.group(2)])
            elif current is not None and current[2] and line.startswith("  "):
                current[2][-1][1] += " " + line.strip()
    return entries


def library_sources():
    """Every C string literal and every identifier in the libraries' sources."""
    strings, words = set(), set()
    for folder, _, files in os.walk(SOURCES):
        for name in files:
            if name.endswith((".cpp", ".h")):
                with open(os.path.join(folder, name)) as f:
                    code = f.read()
                strings |= set(re.findall(r'"((?:[^"\\]|\\.)*)"', code))
                words |= set(re.findall(r"\b[A-Za-z_]\w*\b", code))
    return strings, words


def check_constant(where, item, name, known, faults):
    """A constant an entry names: a slot (by its prefix) must be one of classlib.h's; any
    other, an exception constant or a name the libraries' sources use (AF_INET, EBADF)."""
    slots, _, exceptions, _, words = known
    if name in exceptions:
        return
    if {n.split("_")[0] for n in slots} & {name.split("_")[0]} and "_" in name:
        if name not in slots:
            faults.append(f"{where}: {item} {name}, which include/vm/classlib.h does not "
                          "define as a slot")
    elif name not in words:
        faults.append(f"{where}: {item} {name}, which neither include/vm/classlib.h nor the "
                      "libraries' sources define")


def check_entry(native, fields, known, faults):
    """One entry against its native: the form, the arguments and result, and every slot,
    record field, exception and message it names."""
    _, offsets, exceptions, strings, _ = known
    where = f"entry {native.cls.split('.')[-1]}.{native.method}"
    if [f for f, _ in fields] != ENTRY_FIELDS:
        faults.append(f"{where}: its items are {[f for f, _ in fields]}, not {ENTRY_FIELDS}")
        return
    text = dict(fields)
    if text["stub"].split()[0].strip("`") != native.stub:
        faults.append(f"{where}: stub {text['stub'].split()[0]}, the table's is {native.stub}")
    given, _, result = text["arguments and result"].partition("→")
    if re.findall(ARGUMENT_KINDS, given) != native.args:
        faults.append(f"{where}: arguments {re.findall(ARGUMENT_KINDS, given)}, the table's "
                      f"are {native.args}")
    if ("receiver" in given) != (native.kind == "instance"):
        faults.append(f"{where}: a {native.kind} method; the receiver is "
                      f"{'named' if 'receiver' in given else 'not named'}")
    m = re.match(r"\s*(\w+)", result)
    if not m or m.group(1) != native.result:
        faults.append(f"{where}: result {m and m.group(1)}, the table's is {native.result}")
    for item in ("reads", "writes", "posts"):
        for name in re.findall(r"`([A-Za-z_][\w.]*)`", text[item]):
            record, _, field = name.partition(".")
            if field and field not in offsets.get(record, {}):
                faults.append(f"{where}: {item} {name}, which include/vm has no field for")
            elif name.isupper() and len(name) > 1:
                check_constant(where, item, name, known, faults)
    for name, message in re.findall(r'`(\w+)` "([^"]*)"', text["posts"]):
        if name in exceptions and message not in strings:
            faults.append(f'{where}: posts "{message}", which no library source says')


def check_natives():
    natives = library_natives()
    text = header_text()
    known = (header_slots(text), header_layout(text)[0], header_exceptions(text),
             *library_sources())
    faults, seen = [], set()
    by_heading = {(lib, f"{n.cls.split('.')[-1]}.{n.method}"): n
                  for lib, ns in natives.items() for n in ns}
    for library, heading, fields in guide_entries():
        native = by_heading.get((library, heading))
        if native is None:
            faults.append(f"entry {heading} (lib{library}): no such native method in its table")
        elif (library, heading) in seen:
            faults.append(f"entry {heading} (lib{library}) is there twice")
        else:
            seen.add((library, heading))
            check_entry(native, fields, known, faults)
    for key in sorted(set(by_heading) - seen):
        faults.append(f"no entry for {key[1]} of lib{key[0]} in \"{NATIVES_SECTION[3:]}\"")
    return faults, f"{len(seen)} native methods' entries"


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
    for heading, columns, rows in guide_tables():
        if columns[0] in ("service", "forwarding target") and columns[-1] == "imported by":
            for r in rows:
                names = {IMPORTER[w] for w in re.findall(r"\b(agent|udpnet|sound)\b",
                                                         re.sub(r"\(.*?\)", "", r[-1]))}
                importers[cell(r[0])] = names
    return importers


def check_imports(lib_dir):
    """Every import of every library is one the guide names where a porter looks it up: a C
    library function in the library's import table for its build and target, a service or
    forwarding target in its table's "imported by" column (and no column names one the
    library does not import)."""
    elfcheck = load_elfcheck()
    importers = guide_importers(elfcheck)
    faults, target = [], None
    for lib in LIBRARIES:
        vm_imported = set()
        for build, suffix in (("trimmed", ""), ("debug", "_g")):
            path = os.path.join(lib_dir, f"lib{lib}{suffix}.so")
            target = elfcheck.target_of(path)
            _, undefined = elfcheck.dynamic_symbols(path)
            names = {n for n, _ in undefined}
            vm_imported |= names & elfcheck.VM_SERVICES
            compiler = elfcheck.producer(path)
            for fault in elfcheck.table_faults(lib, build, target, compiler, undefined, None):
                faults.append(f"lib{lib}{suffix}.so on {target} {fault}")
        listed = {s for s, libs in importers.items() if lib in libs}
        for n in sorted(vm_imported - listed):
            faults.append(f"lib{lib} imports the service {n}; the guide does not say so")
        for n in sorted(listed - vm_imported):
            faults.append(f"the guide says lib{lib} imports the service {n}; it does not")
    return faults, f"the imports of {len(LIBRARIES) * 2} libraries on {target}"


def check_targets():
    """Every target of tools/targets.txt has its configure, build, test and workflow preset
    (the configure preset named as the table says, a cross one with its toolchain file), its
    suite in tools/run-tests, its name in the guide's list of targets and its row in the
    platform tables of README.md and tests/README.md; no cross preset is missing from it."""
    import json
    import subprocess
    elfcheck = load_elfcheck()
    rows = elfcheck.targets_table()
    faults = []
    with open(os.path.join(ROOT, "CMakePresets.json")) as f:
        presets = json.load(f)
    configure = {p["name"]: p for p in presets["configurePresets"]}
    for _, preset, _, what in rows:
        p = configure.get(preset)
        if p is None:
            faults.append(f"no configure preset {preset}")
            continue
        if p.get("displayName") != what:
            faults.append(f"preset {preset} is named {p.get('displayName')!r}, the table says "
                          f"{what!r}")
        toolchain = p.get("toolchainFile", "").replace("${sourceDir}", ROOT)
        if preset != "host" and not os.path.isfile(toolchain):
            faults.append(f"preset {preset} has no toolchain file ({toolchain or 'none'})")
        for kind in ("buildPresets", "testPresets", "workflowPresets"):
            if preset not in {q["name"] for q in presets[kind]}:
                faults.append(f"no {kind[:-7]} preset {preset}")
    listed = {preset for _, preset, _, _ in rows}
    for name, p in configure.items():
        if "toolchainFile" in p and name not in listed:
            faults.append(f"the cross preset {name} is not in tools/targets.txt")
    suites = subprocess.run([sys.executable, os.path.join(ROOT, "tools", "run-tests"), "--list"],
                            capture_output=True, text=True).stdout.split()
    faults += [f"tools/run-tests has no suite {p}" for p in sorted(listed - set(suites))]
    with open(GUIDE) as f:
        guide = re.search(r"Targets: (.*?), as `tools/targets.txt` lists them", f.read(), re.S)
    # The names in backquotes, not those in the remarks in parentheses.
    named = (set(re.findall(r"`([^`]+)`", re.sub(r"\([^)]*\)", "", guide.group(1))))
             if guide else set())
    targets = {t for t, _, _, _ in rows}
    faults += [f"the guide's list of targets lacks {t}" for t in sorted(targets - named)]
    faults += [f"the guide's list of targets names {t}, which the table has not"
               for t in sorted(named - targets)]
    for readme in ("README.md", os.path.join("tests", "README.md")):
        with open(os.path.join(ROOT, readme)) as f:
            first = {c for l in f if l.startswith("| `")
                     for c in re.findall(r"`([^`]+)`", l.split("|")[1])}
        faults += [f"{readme} has no row for the preset {p}" for p in sorted(listed - first)]
    return faults, f"the {len(rows)} presets of tools/targets.txt"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    sub = ap.add_subparsers(dest="what", required=True)
    tab = sub.add_parser("tables")
    tab.add_argument("--write", action="store_true",
                     help="rewrite the guide's record and slot tables from the headers")
    imp = sub.add_parser("imports")
    imp.add_argument("lib_dir")
    sub.add_parser("natives")
    sub.add_parser("targets")
    opt = ap.parse_args()
    if opt.what == "tables":
        faults, summary = check_tables(opt.write)
    elif opt.what == "targets":
        faults, summary = check_targets()
    elif opt.what == "natives":
        faults, summary = check_natives()
    else:
        faults, summary = check_imports(opt.lib_dir)
    for f in faults:
        print(f"doc/PORTING.md: {f}")
    if faults:
        return 1
    print(f"doc/PORTING.md agrees with {summary}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
