/* A VM in C, as small as it can be, that loads the debugging agent and debugs a thread of
 * its own: one class with code, a line table and a local-variable table; a thread with two
 * frames. It lists the classes and methods, reads both frames and their locals, maps a line
 * to its pcs and a pc to its line, plants and removes a breakpoint (the thread status going
 * 5 -> 6 -> 5) and renders an exception's trace. doc/PORTING.md walks through it.
 *
 *     cc -std=c11 -pedantic -Wall -Wextra -Werror -I $PREFIX/include/vorn-natives agent_vm.c \
 *        -o agent_vm -rdynamic -ldl
 *     ./agent_vm $PREFIX/lib/<multiarch>/vorn-natives/libdbgagent.so
 *
 * Exit status 0 when every check held, 1 otherwise. */
#define _DEFAULT_SOURCE /* MAP_ANONYMOUS, MAP_FIXED_NOREPLACE */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>

#include "vm/classlib.h"
#include "vm/records.h"
#include "vm/services.h"

/* ---- VM memory: one arena below 2 GiB, where a 32-bit slot can hold every address ---- */
enum { ARENA_SIZE = 1 << 20 };
static unsigned char *arena, *arenaEnd;

static int openArena(void) {
    uintptr_t hint;
    for (hint = 0x10000000u; hint < 0x80000000u; hint += 0x10000000u) {
        void *p = mmap((void *)hint, ARENA_SIZE, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        if (p == MAP_FAILED)
            continue; /* something lives there already: try the next hint */
        /* A kernel before 4.17 (and qemu-user) takes the flag for a hint: see where it landed. */
        if ((uintptr_t)p + ARENA_SIZE <= 0x80000000u) {
            arena = p;
            arenaEnd = arena + ARENA_SIZE;
            return 1;
        }
        munmap(p, ARENA_SIZE);
    }
    return 0;
}

/* Zero-filled (mmap gives zeroed pages) and never freed. */
static void *vmAlloc(size_t size, size_t align) {
    uintptr_t at = ((uintptr_t)arena + align - 1) & ~(uintptr_t)(align - 1);
    if (at + size > (uintptr_t)arenaEnd)
        return NULL;
    arena = (unsigned char *)(at + size);
    return (void *)at;
}

/* ---- classes: a ClassBlock, its class object, a MethodTable for its objects ---- */
enum { MAX_CLASSES = 12, OBJECT_SLOTS = 8 };
static uint32_t *classTable; /* get_binclasses: 32-bit ClassBlock addresses, in VM memory */
static int nClasses;
static ClassBlock *classClass, *objectClass;

static MethodTable *methodsOf(ClassBlock *cb) {
    MethodTable *mt = vmAlloc(sizeof *mt, 32); /* word 1 of a Handle: 32-byte aligned */
    mt->classdescriptor = vm_addr(cb);
    return mt;
}

static const char *vmString(const char *s) {
    char *copy = vmAlloc(strlen(s) + 1, 1);
    return strcpy(copy, s);
}

/* A loaded class; its class object's MethodTable is the class class's (made first). */
static ClassBlock *defineClass(const char *name, const char *source) {
    ClassBlock *cb = vmAlloc(sizeof *cb, 8);
    Handle *classObject = vmAlloc(sizeof *classObject, 8);
    cb->name = vm_addr(vmString(name));
    cb->sourceName = vm_addr(vmString(source));
    classObject->obj = vm_addr(cb);
    classObject->methods = vm_addr(methodsOf(classClass != NULL ? classClass : cb));
    cb->classObject = vm_addr(classObject);
    classTable[nClasses++] = vm_addr(cb);
    return cb;
}

static Handle *newObject(ClassBlock *cb) {
    Handle *h = vmAlloc(sizeof *h, 8);
    h->obj = vm_addr(vmAlloc(4 * OBJECT_SLOTS, 4));
    h->methods = vm_addr(methodsOf(cb));
    return h;
}

static Handle *newArray(uint32_t type, uint32_t count) {
    Handle *h = vmAlloc(sizeof *h, 8);
    /* an object array's data holds one more word: the element class's ClassBlock */
    h->obj = vm_addr(vmAlloc(4 * ((size_t)count + 1), 4));
    h->methods = count << 5 | type;
    return h;
}

/* ---- the services the agent imports ---- */
static ExecEnv env;
static char pending[200];

void SignalError(ExecEnv *ee, const char *cls, const char *msg) {
    (void)ee;
    if (env.exceptionPending) /* the first exception is the root cause: keep it */
        return;
    env.exceptionPending = 1;
    snprintf(pending, sizeof pending, "%s%s%s", cls, msg ? ": " : "", msg ? msg : "");
}

ExecEnv *EE(void) {
    return &env;
}

Handle *ArrayAlloc(int type, int count) {
    return count < 0 ? NULL : newArray((uint32_t)type, (uint32_t)count);
}

ClassBlock *FindClass(ExecEnv *ee, const char *name, int resolve) {
    int i;
    (void)ee;
    (void)resolve;
    for (i = 0; i < nClasses; i++) {
        ClassBlock *cb = vm_ptr(classTable[i]);
        if (strcmp(vm_ptr(cb->name), name) == 0)
            return cb;
    }
    return NULL;
}

/* The agent's constructors take no arguments: an object of the class, its slots zero. */
Handle *execute_vorn_constructor(ExecEnv *ee, const char *cls, ClassBlock *cb, const char *sig,
                                 ...) {
    (void)sig;
    if (cb == NULL)
        cb = FindClass(ee, cls, 1);
    return cb == NULL ? NULL : newObject(cb);
}

int32_t execute_vorn_static_method(ExecEnv *ee, ClassBlock *cb, const char *name, const char *sig,
                                   ...) {
    (void)ee;
    (void)sig;
    printf("runMain would run %s.%s\n", (const char *)vm_ptr(cb->name), name);
    return 0;
}

/* This VM's Strings are byte arrays. */
Handle *makeVornString(const char *bytes, int length) {
    Handle *s = newArray(T_BYTE, (uint32_t)length);
    memcpy(object_slots(s), bytes, (size_t)length);
    return s;
}

char *vornString2CString(Handle *s, char *buf, int size) {
    size_t n = array_count(s) < (uint32_t)size ? array_count(s) : (size_t)size - 1;
    memcpy(buf, object_slots(s), n);
    buf[n] = '\0';
    return buf;
}

char *classname2string(const char *name, char *buf, int size) {
    int i;
    for (i = 0; i < size - 1 && name[i] != '\0'; i++)
        buf[i] = name[i] == '/' ? '.' : name[i];
    buf[i] = '\0';
    return buf;
}

/* The line of the last line-table entry at or before the offset. */
int pc2lineno(MethodBlock *mb, uint32_t offset) {
    const LineNumberEntry *lines = vm_ptr(mb->lineTable);
    int i, line = -1;
    for (i = 0; i < mb->lineTableLength; i++)
        if ((uint32_t)lines[i].startPc <= offset)
            line = lines[i].line;
    return line;
}

static ClassBlock *counterClass;

char *pc2string(unsigned char *pc, MethodBlock *mb, char *buf, char *end) {
    const MethodBlock *m = vm_ptr(counterClass->methods);
    int i;
    (void)mb;
    for (i = 0; i < counterClass->methodsCount; i++, m++) {
        const unsigned char *code = vm_ptr(m->code);
        if (pc >= code && pc < code + m->codeLength) {
            snprintf(buf, (size_t)(end - buf), "%s(%s:%d)", (const char *)vm_ptr(m->fb.name),
                     (const char *)vm_ptr(counterClass->sourceName),
                     pc2lineno((MethodBlock *)m, (uint32_t)(pc - code)));
            return buf;
        }
    }
    snprintf(buf, (size_t)(end - buf), "pc %p", (void *)pc);
    return buf;
}

void set_single_stepping(int on) {
    (void)on;
}

void makeslottable(ClassBlock *cb) {
    (void)cb; /* no fields: slotTable and slotTableSize stay 0 */
}

ClassBlock *get_classclass(void) {
    return classClass;
}

ClassBlock *get_classobject(void) {
    return objectClass;
}

uint32_t *get_binclasses(void) {
    return classTable;
}

int get_nbinclasses(void) {
    return nClasses;
}

/* ---- calling native methods ---- */
typedef Slot *(*Stub)(Slot *args, void *unused);
static void *library;
static int failures;

/* Runs <cls>.<method> of zel.tools.debug on args; what it left pending is reported. */
static void call(const char *cls, const char *method, Slot *args) {
    char name[96];
    void *symbol;
    Stub stub;
    snprintf(name, sizeof name, "Vorn_zel_tools_debug_%s_%s_stub", cls, method);
    symbol = dlsym(library, name);
    if (symbol == NULL) {
        printf("%s: no %s\n", method, name);
        failures++;
        return;
    }
    memcpy(&stub, &symbol, sizeof stub); /* ISO C has no cast from void * to a function */
    stub(args, NULL);
    if (env.exceptionPending) {
        printf("%s: %s\n", method, pending);
        env.exceptionPending = 0;
        failures++;
    }
}

static void check(int holds, const char *what) {
    if (!holds) {
        printf("FAILED: %s\n", what);
        failures++;
    }
}

/* A String's text (this VM's Strings are byte arrays), in one of four rotating buffers. */
static const char *text(Slot s) {
    static char buf[4][128];
    static int next;
    char *b = buf[next++ % 4];
    return s == 0 ? "(null)" : vornString2CString(slot_handle(s), b, sizeof buf[0]);
}

/* ---- the debuggee: class demo/Counter and a thread stopped in it ---- */
static const uint8_t countCode[] = {0x1A, 0x04, 0x60, 0x3C, 0x1B, 0xAC}; /* 6 bytes */
static MethodBlock *countMethod, *mainMethod;

static void defineCounter(void) {
    static const LineNumberEntry lines[] = {{0, 10}, {2, 11}, {4, 12}};
    static const struct {
        int32_t start, length;
        uint16_t name, signature;
        int32_t slot;
    } locals[] = {{0, 6, 1, 2, 0}, {3, 3, 3, 2, 1}};
    MethodBlock *m;
    uint8_t *code;
    LineNumberEntry *lt;
    LocalVarEntry *lv;
    size_t i;
    counterClass = defineClass("demo/Counter", "Counter.vorn");
    m = vmAlloc(2 * sizeof *m, 8); /* the method array: MethodBlocks 76 bytes apart */
    counterClass->methods = vm_addr(m);
    counterClass->methodsCount = 2;
    countMethod = &m[0];
    mainMethod = &m[1];

    code = vmAlloc(sizeof countCode, 4);
    memcpy(code, countCode, sizeof countCode);
    lt = vmAlloc(sizeof lines, 4);
    memcpy(lt, lines, sizeof lines);
    lv = vmAlloc(2 * sizeof *lv, 4);
    for (i = 0; i < 2; i++) {
        lv[i].startPc = locals[i].start;
        lv[i].length = locals[i].length;
        lv[i].nameIndex = locals[i].name;
        lv[i].signatureIndex = locals[i].signature;
        lv[i].slot = locals[i].slot;
    }
    countMethod->fb.classBlock = vm_addr(counterClass);
    countMethod->fb.name = vm_addr(vmString("count"));
    countMethod->fb.signature = vm_addr(vmString("(I)I"));
    countMethod->code = vm_addr(code);
    countMethod->codeLength = sizeof countCode;
    countMethod->lineTable = vm_addr(lt);
    countMethod->lineTableLength = 3;
    countMethod->localVarTable = vm_addr(lv);
    countMethod->localVarTableLength = 2;
    countMethod->nlocals = 2;

    code = vmAlloc(1, 4);
    code[0] = 0xB1; /* return */
    lt = vmAlloc(sizeof *lt, 4);
    lt->line = 5;
    mainMethod->fb.classBlock = vm_addr(counterClass);
    mainMethod->fb.name = vm_addr(vmString("main"));
    mainMethod->fb.signature = vm_addr(vmString("([Lvorn/lang/String;)V"));
    mainMethod->fb.access = 0x0009; /* public static */
    mainMethod->code = vm_addr(code);
    mainMethod->codeLength = 1;
    mainMethod->lineTable = vm_addr(lt);
    mainMethod->lineTableLength = 1;
}

/* A thread in count(5), called from main, stopped at offset 3 (total = n + 1). */
static Handle *stoppedThread(void) {
    uint32_t *pool = vmAlloc(4 * 4, 4); /* constant pool: C strings the locals name */
    Slot *countLocals = vmAlloc(2 * 4, 4);
    VmFrame *inner = vmAlloc(sizeof *inner, 8), *outer = vmAlloc(sizeof *outer, 8);
    ExecEnv *ee = vmAlloc(sizeof *ee, 8);
    SysThread *sys = vmAlloc(sizeof *sys, 8);
    Handle *thread = newObject(FindClass(NULL, "vorn/lang/Thread", 1));
    pool[1] = vm_addr(vmString("n"));
    pool[2] = vm_addr(vmString("I"));
    pool[3] = vm_addr(vmString("total"));
    countLocals[0] = 5;
    countLocals[1] = 6;
    inner->locals = vm_addr(countLocals);
    inner->previous = vm_addr(outer);
    inner->lastPc = countMethod->code + 3;
    inner->currentMethod = vm_addr(countMethod);
    inner->constantPool = vm_addr(pool);
    outer->lastPc = mainMethod->code;
    outer->currentMethod = vm_addr(mainMethod);
    outer->constantPool = vm_addr(pool);
    ee->currentFrame = vm_addr(inner);
    sys->state = 1; /* runnable */
    sys->self = vm_addr(sys);
    object_slots(thread)[THREAD_SYSTHREAD] = vm_addr(sys);
    object_slots(thread)[THREAD_EE] = vm_addr(ee);
    return thread;
}

/* ---- the session ---- */
static Handle *agent;

static void listings(void) {
    Slot args[3];
    uint32_t i, n;
    call("Agent", "getClasses", (args[0] = handle_slot(agent), args));
    n = array_count(slot_handle(args[0]));
    check(n == (uint32_t)nClasses, "getClasses lists every loaded class");
    call("Agent", "getMethods",
         (args[0] = handle_slot(agent), args[1] = counterClass->classObject, args));
    n = args[0] == 0 ? 0 : array_count(slot_handle(args[0]));
    check(n == 2, "getMethods lists the two methods");
    for (i = 0; i < n; i++) {
        uint32_t *field = object_slots(slot_handle(object_slots(slot_handle(args[0]))[i]));
        printf("method %u: %s %s access 0x%04x\n", (unsigned)field[FIELD_INDEX],
               text(field[FIELD_NAME]), text(field[FIELD_SIGNATURE]),
               (unsigned)field[FIELD_ACCESS]);
    }
}

static void frames(Handle *thread) {
    Slot args[4];
    int32_t frame;
    for (frame = 0; frame < 2; frame++) {
        uint32_t *sf, *lv, i;
        args[0] = handle_slot(agent);
        args[1] = handle_slot(thread);
        args[2] = (Slot)frame;
        call("Agent", "getStackFrame", args);
        if (args[0] == 0) {
            check(0, "getStackFrame gives a frame");
            continue;
        }
        sf = object_slots(slot_handle(args[0]));
        printf("frame %d: %s.%s in %s, pc offset %d, line %d\n", (int)frame,
               text(sf[SF_CLASS_NAME]), text(sf[SF_METHOD_NAME]), text(sf[SF_SOURCE_NAME]),
               (int)sf[SF_PC_OFFSET], (int)sf[SF_LINE]);
        check((int)sf[SF_LINE] == (frame == 0 ? 11 : 5), "the frame's line");
        lv = object_slots(slot_handle(sf[SF_LOCAL_VARIABLES]));
        for (i = 0; i < array_count(slot_handle(sf[SF_LOCAL_VARIABLES])); i++) {
            uint32_t *local = object_slots(slot_handle(lv[i]));
            args[0] = handle_slot(agent);
            args[1] = handle_slot(thread);
            args[2] = (Slot)frame;
            args[3] = local[LV_SLOT];
            call("Agent", "getStackInt", args);
            printf("  local %s %s slot %d = %d\n", text(local[LV_NAME]), text(local[LV_SIGNATURE]),
                   (int)local[LV_SLOT], (int)args[0]);
            check((int)args[0] == (i == 0 ? 5 : 6), "the local's value");
        }
    }
}

static void lines(void) {
    Slot args[3];
    uint32_t *ln;
    args[0] = handle_slot(agent);
    args[1] = counterClass->classObject;
    args[2] = 11;
    call("Agent", "lineno2pc", args);
    ln = args[0] == 0 ? NULL : object_slots(slot_handle(args[0]));
    check(ln != NULL && ln[LINE_START_PC] == countMethod->code + 2 &&
              ln[LINE_END_PC] == countMethod->code + 3,
          "lineno2pc: line 11 is offsets 2 to 3");
    args[0] = handle_slot(agent);
    args[1] = counterClass->classObject;
    args[2] = countMethod->code + 4;
    call("Agent", "pc2lineno", args);
    check(args[0] == 12, "pc2lineno: offset 4 is line 12");
    printf("line 11 is pcs 0x%x-0x%x; pc 0x%x is line %d\n", ln ? (unsigned)ln[LINE_START_PC] : 0,
           ln ? (unsigned)ln[LINE_END_PC] : 0, (unsigned)(countMethod->code + 4), (int)args[0]);
}

static int32_t threadStatus(Handle *thread) {
    Slot args[2];
    args[0] = handle_slot(agent);
    args[1] = handle_slot(thread);
    call("Agent", "getThreadStatus", args);
    return (int32_t)args[0];
}

static void breakpoint(Handle *thread) {
    Slot args[3];
    const uint32_t pc = countMethod->code + 3;
    uint8_t *byte = vm_ptr(pc);
    int32_t old, before = threadStatus(thread), during, after;
    args[0] = handle_slot(agent);
    args[1] = pc;
    call("BreakpointHandler", "setBreakpoint", args);
    old = (int32_t)args[0];
    check(old == countCode[3] && *byte == 202, "setBreakpoint plants 202 and gives the opcode");
    during = threadStatus(thread);
    args[0] = handle_slot(agent);
    args[1] = pc;
    args[2] = (Slot)old;
    call("BreakpointHandler", "clrBreakpoint", args);
    after = threadStatus(thread);
    check(*byte == countCode[3], "clrBreakpoint puts the opcode back");
    check(before == 5 && during == 6 && after == 5, "the thread status goes 5 -> 6 -> 5");
    printf("breakpoint at 0x%x: old opcode 0x%02x; thread status %d -> %d -> %d\n", (unsigned)pc,
           (unsigned)old, (int)before, (int)during, (int)after);
}

static void trace(void) {
    Slot args[2];
    Handle *exc = newObject(FindClass(NULL, "vorn/lang/IllegalStateException", 1));
    Handle *backtrace = newArray(T_INT, 2);
    object_slots(backtrace)[0] = countMethod->code + 4;
    object_slots(backtrace)[1] = mainMethod->code;
    object_slots(exc)[EXC_BACKTRACE] = handle_slot(backtrace);
    /* EXC_MESSAGE stays null: this VM's Strings are byte arrays, which give no message */
    args[0] = handle_slot(agent);
    args[1] = handle_slot(exc);
    call("Agent", "exceptionStackTrace", args);
    printf("trace: %s", text(args[0]));
    check(args[0] != 0 && strstr(text(args[0]), "count(Counter.vorn:12)") != NULL,
          "the trace names count at line 12");
}

int main(int argc, char **argv) {
    Handle *thread;
    if (argc != 2 || !openArena() || (classTable = vmAlloc(4 * MAX_CLASSES, 4)) == NULL) {
        fprintf(stderr, "usage: agent_vm LIBDBGAGENT (and VM memory below 2 GiB)\n");
        return 1;
    }
    classClass = defineClass("vorn/lang/Class", "Class.vorn");
    objectClass = defineClass("vorn/lang/Object", "Object.vorn");
    defineClass(STACK_FRAME_CLASS, "StackFrame.vorn");
    defineClass(LOCAL_VARIABLE_CLASS, "LocalVariable.vorn");
    defineClass(FIELD_CLASS, "Field.vorn");
    defineClass(LINE_NUMBER_CLASS, "LineNumber.vorn");
    defineClass("vorn/lang/Thread", "Thread.vorn");
    defineClass("vorn/lang/IllegalStateException", "IllegalStateException.vorn");
    defineClass("zel/tools/debug/Agent", "Agent.vorn");
    defineCounter();
    library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == NULL) {
        fprintf(stderr, "agent_vm: %s\n", dlerror());
        return 1;
    }
    agent = newObject(FindClass(NULL, "zel/tools/debug/Agent", 1));
    thread = stoppedThread();
    listings();
    frames(thread);
    lines();
    breakpoint(thread);
    trace();
    printf("%s\n", failures == 0 ? "every check held" : "some checks failed");
    return failures == 0 ? 0 : 1;
}
