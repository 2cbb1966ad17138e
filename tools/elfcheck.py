#!/usr/bin/env python3
"""Checks native library files against their ELF contract with the VM.

- no NEEDED entry: every import resolves against the loading process;
- immediate binding, no text relocations, and full RELRO wherever the ABI has it (MIPS keeps
  .got writable, so there is no RELRO segment to ask for);
- the System V hash table (DT_HASH), through which an SVR4 loader looks symbols up;
- its references to its own symbols bind inside it: no PLT or GOT relocation names a symbol
  the library defines (on MIPS, whose global GOT entries carry no relocation, a defined
  symbol in the global GOT needs DT_SYMBOLIC), so each build runs its own code even when
  another object in the process exports the same names;
- the defined dynamic symbols are exactly the stubs and implementation functions of its
  natives list plus the list's further exports (and any --extra);
- the undefined ones are only C library functions and VM services (no C++ runtime, no
  __atomic_* helpers);
- for the agent, the trimmed build holds none of the debug start-up's texts, and the debug
  build keeps its symbol table (unless --allow-stripped);
- with --guide-imports, its C library imports are exactly those the import tables list for
  its build, target and compiler (the tables the porting guide shows: imports.txt, installed
  in share/vorn-natives/ beside the natives lists; the targets by their ELF machine from
  targets.txt there).

It runs readelf (binutils; llvm-readelf serves as well under the name readelf).
"""

import argparse
import os
import re
import shutil
import subprocess
import sys

# The installed command has the install's version and folders (relative to its prefix) here;
# in the source tree it reads them from the tree (cmake/Install.cmake fills this in).
INSTALLED = None
HERE = os.path.dirname(os.path.realpath(__file__))


def version_text():
    if INSTALLED:
        return INSTALLED["version"]
    sys.dont_write_bytecode = True  # nothing written into the source tree
    sys.path.insert(0, HERE)
    from vnversion import version_text as tree_version
    return tree_version()


def data_dir():
    """The checker's data: the natives lists, the import and target tables
    (<prefix>/share/vorn-natives when installed, the source tree's tools/ otherwise)."""
    if INSTALLED:
        return os.path.normpath(os.path.join(HERE, os.pardir, INSTALLED["natives"]))
    return HERE


def installed_natives(name):
    """The library's installed natives list (<prefix>/bin/../share/vorn-natives); none in the
    source tree, where --natives names the build's."""
    if not INSTALLED:
        return None
    return os.path.join(data_dir(), name + ".natives")


def services_header():
    """The VM interface header that declares the services: the install's, or the tree's."""
    include = INSTALLED["include"] if INSTALLED else "include"
    return os.path.normpath(os.path.join(HERE, os.pardir, include, "vm", "services.h"))


def vm_services(path):
    """The functions the header declares: every VM service, the forwarding targets too."""
    try:
        with open(path) as f:
            text = f.read()
    except OSError as e:
        raise Refusal(f"cannot read the VM services ({path}): {e.strerror}") from None
    text = re.sub(r"//[^\n]*|/\*.*?\*/", "", text, flags=re.S)
    text = re.sub(r"^\s*#[^\n]*", "", text, flags=re.M)
    names = set()
    for declaration in text.split(";"):
        m = re.search(r"(\w+)\s*\([^()]*\)\s*$", declaration)
        if m:
            names.add(m.group(1))
    if not names:
        raise Refusal(f"{path} declares no VM service")
    return names


# C library functions the libraries may import: those their sources call, with the fortified
# and large-file forms a build may turn them into, and memcpy, memmove and memset, which a
# compiler calls on its own. The import tables (imports.txt) list a subset, per target.
LIBC = {
    "__assert_fail", "__errno_location", "__stack_chk_fail", "__stack_chk_guard",
    "bind", "close", "fflush", "secure_getenv", "getpid", "getsockname", "inet_ntoa",
    "memcpy", "memmove", "memset", "open", "open64", "__open_2", "__open64_2", "pthread_once",
    "setsockopt", "sleep", "snprintf", "__snprintf_chk", "shutdown", "socket", "stderr",
    "strerror", "strlen", "system", "write", "pthread_mutex_lock", "pthread_mutex_unlock",
    "__memcpy_chk", "__memset_chk", "dup2", "pthread_sigmask", "sigemptyset", "sigaddset",
    "sigismember", "sigpending", "sigtimedwait", "mmap", "vsnprintf", "__vsnprintf_chk",
    "ioctl", "fstat", "pthread_setcancelstate", "pthread_mutex_init", "__register_atfork",
    "__cxa_finalize",
}

AGENT_DEBUG_TEXTS = [b"DEBUG\0", b"/dev/console\0", b"ENTER_DBX\0", b"debugger - %d &\0",
                     b"Starting debugger ... \n\0",
                     b"Set fContinueAgent to non-zero to continue.\n\0"]
# "agent: " as a string of its own, not as the start of a longer message.
AGENT_PREFIX = re.compile(rb"(?<![\x20-\x7e])agent: \x00")


def readelf(*args):
    if shutil.which("readelf") is None:
        raise Refusal("readelf not found: install binutils (or put llvm-readelf on PATH under "
                      "the name readelf)")
    try:
        r = subprocess.run(["readelf", "-W", *args], capture_output=True, text=True)
    except OSError as e:
        raise Refusal(f"cannot run readelf: {e.strerror}") from None
    if r.returncode != 0:
        raise Refusal(f"readelf {' '.join(args)}: {r.stderr.strip().splitlines()[-1:]}")
    return r.stdout


def list_names(path, build):
    """The names a library exports by its natives list (the stub generator's natives.list):
    every stub, every implementation function the library supplies (not the VM's), and the
    further exports ('export NAME'; 'debug-export NAME' in the debug build only)."""
    names = set()
    try:
        with open(path) as f:
            records = [line.split() for line in f if line.strip() and not line.startswith("#")]
    except OSError as e:
        raise Refusal(f"cannot read {path}: {e.strerror}") from None
    for fields in records:
        if fields[0] == "native" and len(fields) == 8:
            names.add(fields[6])
            if fields[7] != "vm":
                names.add(fields[7])
        elif fields[0] in ("export", "debug-export") and len(fields) == 2:
            if fields[0] == "export" or build == "debug":
                names.add(fields[1])
        else:
            raise Refusal(f"{path}: not a natives list (a line {' '.join(fields)!r})")
    return names


def dynamic_symbols(lib):
    defined, undefined = set(), set()
    for line in readelf("--dyn-syms", lib).splitlines():
        m = re.match(r"\s*\d+:\s+\S+\s+\S+\s+(\S+)\s+(\S+)\s+(\S+)\s+(\S+)\s*(\S*)", line)
        if not m:
            continue
        kind, bind, _vis, ndx, name = m.groups()
        name = name.split("@")[0]
        if not name or kind == "SECTION" or kind == "FILE":
            continue
        if ndx == "UND":
            undefined.add((name, bind))
        elif bind in ("GLOBAL", "WEAK"):
            defined.add(name)
    return defined, undefined


# Relocations that fill a PLT slot or a GOT entry with a symbol's address, on every target:
# R_<arch>_JUMP_SLOT (R_PPC_JMP_SLOT, R_SPARC_JMP_SLOT) and R_<arch>_GLOB_DAT.
GOT_OR_PLT = re.compile(r"_(JUMP_SLOT|JMP_SLOT|GLOB_DAT)$")


def machine(lib):
    m = re.search(r"Machine:\s+(.*)", readelf("-h", lib))
    return m.group(1).strip() if m else ""


def table_rows(path, columns, what):
    """The rows of one of the checker's tables: whitespace-separated fields, the last one
    taking the rest of the line, '#' lines and blank lines skipped."""
    try:
        with open(path) as f:
            lines = [l.strip() for l in f if l.strip() and not l.startswith("#")]
    except OSError as e:
        raise Refusal(f"cannot read the {what} {path}: {e.strerror}") from None
    rows = [l.split(None, columns - 1) for l in lines]
    for row in rows:
        if len(row) != columns:
            raise Refusal(f"{path}: not a table of {what} (a line {' '.join(row)!r})")
    return rows


def targets_table(path=None):
    """[(target, preset, ELF machine, description)] of targets.txt: the project's one list
    of targets."""
    return [tuple(r) for r in table_rows(path or os.path.join(data_dir(), "targets.txt"), 4,
                                         "targets")]


def machines(path=None):
    """[(readelf's machine text, target)], each target once."""
    seen = {}
    for target, _preset, machine_text, _what in targets_table(path):
        seen.setdefault(target, machine_text)
    return [(m, t) for t, m in seen.items()]


def target_of(lib):
    """The tables' name of the file's target, from its ELF header."""
    found = machine(lib)
    for key, name in machines():
        if key in found:
            return name
    known = ", ".join(t for _, t in machines())
    raise Refusal(f"{lib}: no target of the import tables has the machine {found!r} (the "
                  f"targets: {known}; name one with --target)")


def producer(lib):
    """The compiler the file's producer note (.comment) names: clang or gcc."""
    r = subprocess.run(["readelf", "-p", ".comment", lib], capture_output=True, text=True)
    return "clang" if "clang version" in r.stdout else "gcc"


# ---- the import tables ------------------------------------------------------------------

def import_table(path=None):
    """{library: [(function, builds, targets, compiler)]} of imports.txt."""
    tables = {}
    for lib, function, builds, targets, compiler in table_rows(
            path or os.path.join(data_dir(), "imports.txt"), 5, "import tables"):
        tables.setdefault(lib, []).append((function, builds, targets, compiler))
    return tables


def expected_imports(rows, build, target, compiler="gcc"):
    """The functions of an import table that a build for the target by the compiler
    imports."""
    names = set()
    for function, builds, targets, compilers in rows:
        in_build = builds in ("both", build)
        on_target = targets == "all" or target in [t.strip() for t in targets.split(",")]
        if in_build and on_target and compilers in ("all", compiler):
            names.add(function)
    return names


def table_faults(name, build, target, compiler, undefined, tables):
    """How the file's C library imports differ from the import table for its build, target
    and compiler."""
    rows = import_table(tables).get(name)
    if rows is None:
        raise Refusal(f"{tables or 'the import tables'} have no rows for lib{name}")
    libc = {n for n, _ in undefined} - VM_SERVICES
    expected = expected_imports(rows, build, target, compiler)
    table = f"the {compiler} table for {target}"
    return ([f"imports {n}, which {table} does not list" for n in sorted(libc - expected)]
            + [f"does not import {n}, which {table} lists" for n in sorted(expected - libc)])


def self_bound_relocations(lib, defined):
    """The PLT and GOT relocations that name a symbol the library defines."""
    found = set()
    for line in readelf("-r", lib).splitlines():
        fields = line.split()
        if len(fields) >= 5 and GOT_OR_PLT.search(fields[2]):
            name = fields[4].split("@")[0]
            if name in defined:
                found.add(f"{fields[2]} {name}")
    return found


def mips_global_got_defined(lib):
    """The symbols in MIPS's global GOT that the library defines (Ndx is not UND)."""
    names, in_global = set(), False
    for line in readelf("-A", lib).splitlines():
        if line.strip().startswith("Global entries"):
            in_global = True
            continue
        if in_global:
            fields = line.split()
            if not fields:
                break
            # Address Access Initial Sym.Val. Type Ndx Name
            if len(fields) >= 7 and re.match(r"[0-9a-f]+$", fields[0]) and fields[5] != "UND":
                names.add(fields[6].split("@")[0])
    return names


def dynamic_tag(dynamic, tag):
    """Whether the dynamic section has the tag, or the flag in its FLAGS entry."""
    return (re.search(r"\(" + tag + r"\)", dynamic) is not None
            or re.search(r"\(FLAGS\)\s.*\b" + tag + r"\b", dynamic) is not None)


class Refusal(Exception):
    """A check that cannot run (a file missing or unreadable): one line, no traceback."""


# The VM services, read from the header (a header that cannot be read stops main()).
try:
    VM_SERVICES, SERVICES_REFUSAL = vm_services(services_header()), None
except Refusal as refusal:
    VM_SERVICES, SERVICES_REFUSAL = set(), refusal


def read_names(path):
    """Names one a line, '#' comments and blank lines skipped."""
    try:
        with open(path) as f:
            return {line.split("#", 1)[0].strip() for line in f} - {""}
    except OSError as e:
        raise Refusal(f"cannot read {path}: {e.strerror}") from None


def library_name(lib):
    """'dbgagent' for .../libdbgagent_g.so; the build the file name says."""
    base = os.path.basename(lib)
    name = base[3:] if base.startswith("lib") else base
    name = name[:-3] if name.endswith(".so") else name
    if name.endswith("_g"):
        return name[:-2], "debug"
    return name, "trimmed"


def check(lib, natives, build, agent, extra, allowed, allow_stripped):
    """The faults of one library file against its contract with the VM."""
    faults = []
    dynamic = readelf("-d", lib)
    mips = machine(lib).startswith("MIPS")
    if "(NEEDED)" in dynamic:
        faults.append("names a needed library:\n" + dynamic)
    if not dynamic_tag(dynamic, "BIND_NOW"):
        faults.append("not linked -z now (no BIND_NOW)")
    if dynamic_tag(dynamic, "TEXTREL"):
        faults.append("has text relocations")
    if not mips and "GNU_RELRO" not in readelf("-l", lib):
        faults.append("no RELRO segment")
    if not dynamic_tag(dynamic, "HASH"):
        faults.append("no System V hash table (DT_HASH): link with --hash-style=both")

    expected = list_names(natives, build) | extra
    defined, undefined = dynamic_symbols(lib)
    for reloc in sorted(self_bound_relocations(lib, defined)):
        faults.append(f"calls or reads its own symbol through the PLT or GOT: {reloc}")
    if mips and not dynamic_tag(dynamic, "SYMBOLIC"):
        for name in sorted(mips_global_got_defined(lib)):
            faults.append(f"its own symbol {name} is in the global GOT without DT_SYMBOLIC")
    if defined - expected:
        faults.append(f"exports names it should not: {sorted(defined - expected)}")
    if expected - defined:
        faults.append(f"does not export: {sorted(expected - defined)}")
    for name, bind in sorted(undefined):
        if name in VM_SERVICES or name in allowed:
            continue
        faults.append(f"imports {name} ({bind}), neither a C library function nor a VM service")

    if agent:
        with open(lib, "rb") as f:
            image = f.read()
        if build == "trimmed":
            for text in AGENT_DEBUG_TEXTS:
                if text in image:
                    faults.append(f"trimmed build holds the text {text!r}")
            if AGENT_PREFIX.search(image):
                faults.append("trimmed build holds the text 'agent: '")
        elif ".symtab" not in readelf("-S", lib) and not allow_stripped:
            faults.append("debug build is stripped (--allow-stripped accepts that)")
    return faults, defined, undefined


def list_imports(lib, undefined, allowed):
    """The imports, VM services first, then the C library's: what the VM process must
    provide for this library. Names on neither list come last."""
    names = sorted(n for n, _ in undefined)
    groups = [("VM services", [n for n in names if n in VM_SERVICES]),
              ("C library", [n for n in names if n not in VM_SERVICES and n in allowed]),
              ("neither", [n for n in names if n not in VM_SERVICES and n not in allowed])]
    for title, group in groups:
        if group or title != "neither":
            print(f"{lib}: {title}: {' '.join(group) or '-'}")


EXAMPLE = """The expected exports come from the library's natives list (natives.list, which the stub
generator writes beside the stubs): given with --natives, or else the one installed with
this command for the library's name (libudpnet_g.so: udpnet.natives). A name ending in
_g.so is a debug build, any other a trimmed build; libdbgagent* gets the agent's checks of
its debug start-up texts.

examples:
  %(prog)s /usr/lib/<multiarch>/vorn-natives/lib*.so
  %(prog)s --guide-imports /usr/lib/x86_64-linux-gnu/vorn-natives/lib*.so
  %(prog)s --guide-imports --target ppc /opt/ppc-vm/lib/vorn-natives/lib*.so
  %(prog)s --guide-imports --compiler clang $PREFIX/lib/<multiarch>/vorn-natives/lib*.so
  %(prog)s --allow musl-imports.txt --list-imports $PREFIX/lib/vorn-natives/libudpnet.so
  %(prog)s --natives build/host/src/udpnet_stubs/natives.list build/host/lib/libudpnet_g.so

exit status: 0 when every library keeps its contract, 1 when one does not, 2 when a check
cannot run (a missing file, no readelf).
"""


def options(argv, targets):
    ap = argparse.ArgumentParser(
        prog="vn-elfcheck", description=__doc__,
        epilog=EXAMPLE, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--version", action="version", version="%(prog)s " + version_text())
    ap.add_argument("--natives", metavar="LIST",
                    help="the natives list of the libraries' build (default: the installed "
                         "<library>.natives)")
    ap.add_argument("--guide-imports", action="store_true",
                    help="also hold the C library imports to the import tables (those the "
                         "porting guide shows) for the files' build, target and compiler")
    ap.add_argument("--target", choices=targets,
                    help="the target whose rows --guide-imports reads (default: each file's, "
                         "from its ELF header)")
    ap.add_argument("--compiler", choices=["gcc", "clang"],
                    help="the compiler whose rows --guide-imports reads (default: each "
                         "file's, from its producer note)")
    ap.add_argument("--imports", metavar="FILE",
                    help="the import tables --guide-imports reads (default: the installed "
                         "share/vorn-natives/imports.txt; in the source tree tools/"
                         "imports.txt)")
    ap.add_argument("--build", choices=["trimmed", "debug"],
                    help="which build the files are (default: from each file name)")
    ap.add_argument("--agent", action="store_true", default=None,
                    help="check the agent's start-up texts (default: for libdbgagent*)")
    ap.add_argument("--extra", default="", help="';'-separated further exported names")
    ap.add_argument("--allow", metavar="FILE", action="append", default=[],
                    help="further C library functions the libraries may import, one a line")
    ap.add_argument("--allow-only", metavar="FILE",
                    help="the C library functions the libraries may import, one a line, in "
                         "place of the built-in list (the VM services stay allowed)")
    ap.add_argument("--allow-stripped", action="store_true",
                    help="accept a debug build without its symbol table")
    ap.add_argument("--list-imports", action="store_true",
                    help="also print each library's imports: VM services, C library")
    ap.add_argument("libs", metavar="LIBRARY", nargs="+", help="a library file (.so)")
    return ap.parse_args(argv)


def run(opt):
    allowed = read_names(opt.allow_only) if opt.allow_only else set(LIBC)
    for path in opt.allow:
        allowed |= read_names(path)
    extra = {e for e in opt.extra.split(";") if e}
    failed = False
    for lib in opt.libs:
        if not os.path.isfile(lib):
            raise Refusal(f"{lib}: no such file")
        name, build = library_name(lib)
        build = opt.build or build
        natives = opt.natives or installed_natives(name)
        if natives is None or not os.path.isfile(natives):
            raise Refusal(f"{lib}: no natives list {natives or ''} (name one with --natives)")
        agent = opt.agent if opt.agent is not None else name == "dbgagent"
        faults, defined, undefined = check(lib, natives, build, agent, extra, allowed,
                                           opt.allow_stripped)
        if opt.guide_imports:
            target = opt.target or target_of(lib)
            compiler = opt.compiler or producer(lib)
            faults += table_faults(name, build, target, compiler, undefined, opt.imports)
        for fault in faults:
            print(f"{lib}: {fault}")
        if opt.list_imports:
            list_imports(lib, undefined, allowed)
        if faults:
            failed = True
        else:
            matches = (f" and matches the {compiler} table for {target}" if opt.guide_imports
                       else "")
            print(f"{lib}: {len(defined)} exports, {len(undefined)} imports: contract holds"
                  f"{matches}")
    return 1 if failed else 0


def main():
    try:
        opt = options(sys.argv[1:], list(dict.fromkeys(t for t, _, _, _ in targets_table())))
        if SERVICES_REFUSAL:
            raise SERVICES_REFUSAL
        return run(opt)
    except Refusal as e:
        print(f"vn-elfcheck: {e}", file=sys.stderr)
        return 2


if __name__ == "__main__":
    sys.exit(main())
