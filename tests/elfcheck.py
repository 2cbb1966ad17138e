#!/usr/bin/env python3
"""Checks a native library's ELF contract with the VM.

- no NEEDED entry: every import resolves against the loading process;
- linked with full RELRO and immediate binding;
- the defined dynamic symbols are exactly the stubs and implementation functions of its
  table plus the named extras;
- the undefined ones are only C library functions and VM services (no C++ runtime, no
  __atomic_* helpers);
- with --agent, the trimmed build holds none of the debug start-up's texts, and the debug
  build keeps its symbol table (it is never stripped).
"""

import argparse
import re
import subprocess
import sys

VM_SERVICES = {
    "SignalError", "EE", "ArrayAlloc", "FindClass", "execute_vorn_constructor",
    "execute_vorn_static_method", "makeVornString", "vornString2CString", "classname2string",
    "pc2lineno", "pc2string", "set_single_stepping", "makeslottable", "get_classclass",
    "get_classobject", "get_binclasses", "get_nbinclasses", "syssendto", "sysrecvfrom",
    "vorn_lang_String_float2String", "vorn_lang_String_double2String",
    "vorn_net_InetAddress_getLocalHostName", "vorn_net_InetAddress_makeAnyLocalAddress",
    "vorn_net_InetAddress_lookupHostAddr", "vorn_net_InetAddress_lookupAllHostAddr",
    "vorn_net_InetAddress_getHostByAddr", "vorn_net_InetAddress_getInetFamily",
}

# C library functions the libraries may import (with their fortified forms).
LIBC = {
    "__assert_fail", "__errno_location", "__stack_chk_fail", "__stack_chk_guard",
    "bind", "close", "fputs", "fwrite", "fputc", "fflush", "fprintf", "__fprintf_chk", "freopen", "freopen64", "getenv",
    "getpid", "getsockname", "inet_ntoa", "memcpy", "memmove", "memset", "open", "open64",
    "__open_2", "__open64_2", "pthread_once", "setsockopt", "getsockopt", "sleep", "snprintf",
    "__snprintf_chk", "socket", "sprintf", "__sprintf_chk", "stderr", "strerror", "strlen",
    "system", "vfprintf", "__vfprintf_chk", "write", "pthread_mutex_lock",
    "pthread_mutex_unlock", "flockfile", "funlockfile", "strcmp", "strncmp", "__memcpy_chk", "__memset_chk",
}

AGENT_DEBUG_TEXTS = [b"DEBUG\0", b"/dev/console\0", b"ENTER_DBX\0", b"debugger - %d &\0",
                     b"Starting debugger ... \n\0",
                     b"Set fContinueAgent to non-zero to continue.\n\0"]
# "agent: " as a string of its own, not as the start of a longer message.
AGENT_PREFIX = re.compile(rb"(?<![\x20-\x7e])agent: \x00")


def readelf(*args):
    return subprocess.run(["readelf", "-W", *args], check=True, capture_output=True,
                          text=True).stdout


def table_names(path):
    names = set()
    with open(path) as f:
        for line in f:
            fields = line.split("#", 1)[0].split()
            if not fields:
                continue
            impl = fields[1].replace(".", "_") + "_" + fields[2]
            names.add("Vorn_" + impl + "_stub")
            if len(fields) < 6 or fields[5] != "vm":
                names.add(impl)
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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", choices=["trimmed", "debug"], required=True)
    ap.add_argument("--table", required=True)
    ap.add_argument("--extra", default="", help="';'-separated further exported names")
    ap.add_argument("--agent", action="store_true")
    ap.add_argument("lib")
    opt = ap.parse_args()
    faults = []

    dynamic = readelf("-d", opt.lib)
    if "(NEEDED)" in dynamic:
        faults.append("names a needed library:\n" + dynamic)
    if "BIND_NOW" not in dynamic and "NOW" not in dynamic:
        faults.append("not linked -z now")
    if "GNU_RELRO" not in readelf("-l", opt.lib):
        faults.append("no RELRO segment")

    expected = table_names(opt.table) | {e for e in opt.extra.split(";") if e}
    defined, undefined = dynamic_symbols(opt.lib)
    if defined - expected:
        faults.append(f"exports names it should not: {sorted(defined - expected)}")
    if expected - defined:
        faults.append(f"does not export: {sorted(expected - defined)}")
    for name, bind in sorted(undefined):
        if name in VM_SERVICES or name in LIBC:
            continue
        faults.append(f"imports {name} ({bind}), neither a C library function nor a VM service")

    if opt.agent:
        with open(opt.lib, "rb") as f:
            image = f.read()
        if opt.build == "trimmed":
            for text in AGENT_DEBUG_TEXTS:
                if text in image:
                    faults.append(f"trimmed build holds the text {text!r}")
            if AGENT_PREFIX.search(image):
                faults.append("trimmed build holds the text 'agent: '")
        elif ".symtab" not in readelf("-S", opt.lib):
            faults.append("debug build is stripped")

    for fault in faults:
        print(f"{opt.lib}: {fault}")
    if faults:
        sys.exit(1)
    print(f"{opt.lib}: {len(defined)} exports, {len(undefined)} imports: contract holds")


if __name__ == "__main__":
    main()
