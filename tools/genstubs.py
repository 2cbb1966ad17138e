#!/usr/bin/env python3
"""Generates a library's entry stubs from its table of native methods.

The table has one native method a line (blank lines and '#' comments are skipped):

    instance|static  package.Class  method  args  result  [vm]

args is '-' or a comma list of ref, int, bool, float, double, long; result is one of none,
int, ref, bool, float, long. 'vm' marks a forwarding stub whose implementation function the
VM supplies. Instance methods pass the receiver Handle (Slot 0) first; static methods pass
a null pointer first and their arguments begin at Slot 0.

A line 'export NAME' names a further symbol both builds export, 'debug-export NAME' one
only the debug build exports. The libraries are compiled -fvisibility=hidden, and a hidden
symbol named in a version script is silently left out of the exports: the definition of
each such symbol has to be declared VM_EXPORT. The stub generator cannot write that
declaration (the table holds no types), so it holds the library to it: run as

    genstubs.py --check-exports trimmed|debug TABLE LIBRARY

after the link, it fails, naming each symbol and what to write, when the linked library
does not export every 'export' (and, in the debug build, 'debug-export') row of its
table, and removes the library so that the next build links it again.

Writes into the output directory:
    libstubs.cpp   the stubs
    natives.h      declarations of the implementation functions
    exports.map    version script of the trimmed build
    exports_g.map  version script of the debug build
    natives.list   every native method and export, for the tools that need them (the ELF
                   checker, the fuzz targets) and for the install: the table parsed once

natives.list has one record a line, fields separated by blanks, '#' lines comments:

    native KIND CLASS METHOD ARGS RESULT STUB IMPLEMENTATION
    export NAME | debug-export NAME

KIND, CLASS, METHOD, ARGS and RESULT as in the table; STUB the entry stub's name;
IMPLEMENTATION the implementation function's, or 'vm' when the VM supplies it.
"""

import argparse
import os
import subprocess
import sys

from vnversion import project_version

ARG_SLOTS = {"ref": 1, "int": 1, "bool": 1, "float": 1, "double": 2, "long": 2}
ARG_TYPES = {"ref": "Handle *", "int": "int32_t", "bool": "int32_t", "float": "float",
             "double": "double", "long": "int64_t"}
RESULT_TYPES = {"none": "void", "int": "int32_t", "ref": "Handle *", "bool": "int32_t",
                "float": "float", "long": "int64_t"}
RESULT_SLOTS = {"none": 0, "int": 1, "ref": 1, "bool": 1, "float": 1, "long": 2}


class Native:
    def __init__(self, where, kind, cls, method, args, result, vm):
        self.where, self.kind, self.cls, self.method = where, kind, cls, method
        self.args, self.result, self.vm = args, result, vm
        self.impl = cls.replace(".", "_") + "_" + method
        self.stub = "Vorn_" + self.impl + "_stub"


EXPORT_KINDS = ("export", "debug-export")


def parse(path):
    """The table's native methods, and its further exports as (kind, name) pairs."""
    natives, exports = [], []
    with open(path) as f:
        for lineno, line in enumerate(f, 1):
            fields = line.split("#", 1)[0].split()
            if not fields:
                continue
            where = f"{path}:{lineno}"
            if fields[0] in EXPORT_KINDS:
                if len(fields) != 2:
                    sys.exit(f"{where}: expected '{fields[0]} NAME'")
                exports.append((fields[0], fields[1]))
                continue
            if len(fields) not in (5, 6) or (len(fields) == 6 and fields[5] != "vm"):
                sys.exit(f"{where}: expected 'kind class method args result [vm]'")
            kind, cls, method, args, result = fields[:5]
            args = [] if args == "-" else args.split(",")
            if kind not in ("instance", "static"):
                sys.exit(f"{where}: kind must be instance or static")
            for a in args:
                if a not in ARG_SLOTS:
                    sys.exit(f"{where}: unknown argument kind {a}")
            if result not in RESULT_TYPES:
                sys.exit(f"{where}: unknown result kind {result}")
            natives.append(Native(where, kind, cls, method, args, result, len(fields) == 6))
    seen = set()
    for n in natives:
        if n.stub in seen:
            sys.exit(f"{n.where}: {n.stub} listed twice")
        seen.add(n.stub)
    return natives, exports


def params(n):
    first = ["Handle *receiver"] if n.kind == "instance" else ["void *"]
    return first + [f"{ARG_TYPES[a]} a{i}" for i, a in enumerate(n.args)]


def declaration(n):
    export = "" if n.vm else "VM_EXPORT "
    return f"{export}{RESULT_TYPES[n.result]} {n.impl}({', '.join(params(n))});"


def slot_reader(kind, slot):
    if kind == "ref":
        return f"slot_handle(args[{slot}])"
    if kind in ("int", "bool"):
        return f"static_cast<int32_t>(args[{slot}])"
    if kind == "float":
        return f"stub_float(args[{slot}])"
    if kind == "double":
        return f"stub_double(args[{slot}], args[{slot + 1}])"
    return f"stub_long(args[{slot}], args[{slot + 1}])"


def stub(n):
    slot = 0
    call_args = []
    if n.kind == "instance":
        call_args.append("slot_handle(args[0])")
        slot = 1
    else:
        call_args.append("nullptr")
    for a in n.args:
        call_args.append(slot_reader(a, slot))
        slot += ARG_SLOTS[a]
    call = f"{n.impl}({', '.join(call_args)})"
    body = []
    if n.result == "none":
        body.append(f"    {call};")
    elif n.result == "int":
        body.append(f"    args[0] = static_cast<Slot>({call});")
    elif n.result == "ref":
        body.append(f"    args[0] = handle_slot({call});")
    elif n.result == "bool":
        body.append(f"    args[0] = {call} != 0 ? 1 : 0;")
    elif n.result == "float":
        body.append(f"    args[0] = stub_float_bits({call});")
    else:
        body.append(f"    const uint64_t r = static_cast<uint64_t>({call});")
        body.append("    args[0] = static_cast<Slot>(r >> 32);")
        body.append("    args[1] = static_cast<Slot>(r);")
    body.append(f"    return args + {RESULT_SLOTS[n.result]};")
    return (f"extern \"C\" VM_EXPORT Slot *{n.stub}(Slot *args, void *)\n{{\n"
            + "\n".join(body) + "\n}\n")


HELPERS = """\
static inline float stub_float(Slot s) {
    float f;
    __builtin_memcpy(&f, &s, sizeof f);
    return f;
}

static inline Slot stub_float_bits(float f) {
    Slot s;
    __builtin_memcpy(&s, &f, sizeof s);
    return s;
}

// Two Slots, the most significant word in the lower-numbered one.
static inline uint64_t stub_wide(Slot hi, Slot lo) {
    return static_cast<uint64_t>(hi) << 32 | lo;
}

static inline double stub_double(Slot hi, Slot lo) {
    const uint64_t bits = stub_wide(hi, lo);
    double d;
    __builtin_memcpy(&d, &bits, sizeof d);
    return d;
}

static inline int64_t stub_long(Slot hi, Slot lo) {
    return static_cast<int64_t>(stub_wide(hi, lo));
}
"""


def write_if_changed(path, text):
    if os.path.exists(path):
        with open(path) as f:
            if f.read() == text:
                return
    with open(path, "w") as f:
        f.write(text)


def version_script(names):
    body = "".join(f"    {n};\n" for n in sorted(names))
    return "{\n  global:\n" + body + "  local:\n    *;\n};\n"


def natives_list(table, natives, exports):
    lines = [f"# The native methods and exports of {os.path.basename(table)}, written by "
             "genstubs.py.",
             "# native KIND CLASS METHOD ARGS RESULT STUB IMPLEMENTATION|vm; "
             "export NAME; debug-export NAME"]
    for n in natives:
        args = ",".join(n.args) or "-"
        lines.append(f"native {n.kind} {n.cls} {n.method} {args} {n.result} {n.stub} "
                     f"{'vm' if n.vm else n.impl}")
    lines += [f"{kind} {name}" for kind, name in exports]
    return "\n".join(lines) + "\n"


def exported_symbols(library, readelf):
    """The names the library's dynamic symbol table defines."""
    r = subprocess.run([readelf, "-W", "--dyn-syms", library], capture_output=True, text=True,
                       check=False)
    if r.returncode != 0:
        sys.exit(f"{readelf} --dyn-syms {library}: {r.stderr.strip()}")
    names = set()
    for line in r.stdout.splitlines():
        fields = line.split()
        # Num: Value Size Type Bind Vis Ndx Name
        if len(fields) >= 8 and fields[0].endswith(":") and fields[6] != "UND":
            names.add(fields[7].split("@", 1)[0])
    return names


def check_exports(build, table, library, readelf):
    """Fails when the library leaves out one of its table's further exports."""
    _, exports = parse(table)
    kinds = EXPORT_KINDS if build == "debug" else ("export",)
    wanted = [name for kind, name in exports if kind in kinds]
    missing = [name for name in wanted if name not in exported_symbols(library, readelf)]
    if not missing:
        return
    os.remove(library)
    sys.exit("\n".join(f"{table}: {library} does not export {name}, an export row of the "
                       f"table: declare its definition VM_EXPORT (include/vm/types.h)"
                       for name in missing))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--version", action="version", version="%(prog)s " + project_version())
    ap.add_argument("--check-exports", choices=("trimmed", "debug"), metavar="BUILD",
                    help="check the linked library given in place of OUTDIR instead")
    ap.add_argument("--readelf", default="readelf", help="the readelf --check-exports runs")
    ap.add_argument("table")
    ap.add_argument("outdir", metavar="OUTDIR|LIBRARY")
    opt = ap.parse_args()

    if opt.check_exports:
        check_exports(opt.check_exports, opt.table, opt.outdir, opt.readelf)
        return
    natives, exports = parse(opt.table)
    os.makedirs(opt.outdir, exist_ok=True)
    # Not every table uses every conversion helper.
    header = ("// Generated from " + os.path.basename(opt.table) + ". Do not edit.\n"
              "#ifndef NATIVES_H\n#define NATIVES_H\n\n#include \"vm/types.h\"\n\n"
              "extern \"C\" {\n" + "\n".join(declaration(n) for n in natives)
              + "\n}\n\n#endif\n")
    stubs = ("// Generated from " + os.path.basename(opt.table) + ". Do not edit.\n"
             "#include \"natives.h\"\n\n"
             "#pragma GCC diagnostic push\n"
             "#pragma GCC diagnostic ignored \"-Wunused-function\"\n"
             + HELPERS + "#pragma GCC diagnostic pop\n\n"
             + "\n".join(stub(n) for n in natives))
    exported = [n.stub for n in natives] + [n.impl for n in natives if not n.vm]
    exported += [name for kind, name in exports if kind == "export"]
    debug_only = [name for kind, name in exports if kind == "debug-export"]
    write_if_changed(os.path.join(opt.outdir, "natives.h"), header)
    write_if_changed(os.path.join(opt.outdir, "libstubs.cpp"), stubs)
    write_if_changed(os.path.join(opt.outdir, "exports.map"), version_script(exported))
    write_if_changed(os.path.join(opt.outdir, "exports_g.map"),
                     version_script(exported + debug_only))
    write_if_changed(os.path.join(opt.outdir, "natives.list"),
                     natives_list(opt.table, natives, exports))


if __name__ == "__main__":
    main()
