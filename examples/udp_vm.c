/* A VM in C, as small as it can be, that loads the datagram library and sends a datagram to
 * itself on 127.0.0.1: create, bind, send, receive, close. doc/PORTING.md walks through it.
 *
 *     cc -std=c11 -pedantic -Wall -Wextra -Werror -I $PREFIX/include/vorn-natives udp_vm.c \
 *        -o udp_vm -rdynamic -ldl
 *     ./udp_vm $PREFIX/lib/<multiarch>/vorn-natives/libudpnet.so
 *
 * Exit status 0 when the datagram came back whole, 1 otherwise. */
#define _DEFAULT_SOURCE /* MAP_ANONYMOUS, MAP_FIXED_NOREPLACE, inet_aton */
#include <arpa/inet.h>
#include <dlfcn.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>

#include "vm/classlib.h"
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
        /* A kernel before 4.17 takes the flag for a hint only: see where the arena landed. */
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

/* Every object shares one MethodTable: the datagram library reads no object's class, only
 * the low 5 bits of Handle word 1 (0 for an object), so it must be 32-byte aligned. */
static MethodTable *objectMethods;

static Handle *newObject(int slots) {
    Handle *h = vmAlloc(sizeof *h, 8);
    h->obj = vm_addr(vmAlloc(4 * (size_t)slots, 4));
    h->methods = vm_addr(objectMethods);
    return h;
}

static Handle *newByteArray(uint32_t count) {
    Handle *h = vmAlloc(sizeof *h, 8);
    h->obj = vm_addr(vmAlloc(count + 1, 4));
    h->methods = count << 5 | T_BYTE;
    return h;
}

static Handle *newInetAddress(uint32_t address) {
    Handle *h = newObject(3);
    object_slots(h)[INET_ADDRESS] = address;
    object_slots(h)[INET_FAMILY] = AF_INET; /* copied into sin_family: the host's value */
    return h;
}

/* ---- the services the datagram library imports ---- */
static ExecEnv env; /* reached through a host pointer only: it may lie anywhere */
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

ClassBlock *FindClass(ExecEnv *ee, const char *name, int resolve) {
    static ClassBlock inetAddressClass; /* handed back to us only, never read */
    (void)ee;
    (void)resolve;
    return strcmp(name, INET_ADDRESS_CLASS) == 0 ? &inetAddressClass : NULL;
}

/* This VM's Strings are byte arrays: the library makes them and hands them back, but never
 * reads one. */
Handle *makeVornString(const char *bytes, int length) {
    Handle *s = newByteArray((uint32_t)length);
    memcpy(object_slots(s), bytes, (size_t)length);
    return s;
}

/* The one static method the library runs: InetAddress.getByName of the sender's text. */
int32_t execute_vorn_static_method(ExecEnv *ee, ClassBlock *cb, const char *name, const char *sig,
                                   ...) {
    char dotted[16] = "";
    struct in_addr a;
    va_list ap;
    Handle *text;
    (void)ee;
    (void)cb;
    va_start(ap, sig);
    text = va_arg(ap, Handle *);
    va_end(ap);
    if (strcmp(name, INET_GET_BY_NAME) != 0 || array_count(text) >= sizeof dotted)
        return 0;
    memcpy(dotted, object_slots(text), array_count(text));
    if (inet_aton(dotted, &a) == 0)
        return 0;
    return (int32_t)handle_slot(newInetAddress(ntohl(a.s_addr)));
}

/* A VM with threads would block only the calling thread here, and make a close interrupt it. */
ssize_t syssendto(int fd, const void *buf, size_t len, int flags, const struct sockaddr *to,
                  socklen_t tolen) {
    return sendto(fd, buf, len, flags, to, tolen);
}

ssize_t sysrecvfrom(int fd, void *buf, size_t len, int flags, struct sockaddr *from,
                    socklen_t *fromlen) {
    return recvfrom(fd, buf, len, flags, from, fromlen);
}

/* Forwarding targets: the library's forwarding stubs call them; this VM runs no class
 * library that would call those stubs, but the library cannot load without the names. */
/* clang-format off */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
Handle *vorn_lang_String_float2String(void *u, float f) { return NULL; }
Handle *vorn_lang_String_double2String(void *u, double d) { return NULL; }
Handle *vorn_net_InetAddress_getLocalHostName(void *u) { return NULL; }
void vorn_net_InetAddress_makeAnyLocalAddress(void *u, Handle *addr) {}
Handle *vorn_net_InetAddress_lookupHostAddr(void *u, Handle *host) { return NULL; }
Handle *vorn_net_InetAddress_lookupAllHostAddr(void *u, Handle *host) { return NULL; }
Handle *vorn_net_InetAddress_getHostByAddr(void *u, int32_t addr) { return NULL; }
int32_t vorn_net_InetAddress_getInetFamily(void *u) { return AF_INET; }
#pragma GCC diagnostic pop
/* clang-format on */

/* ---- calling native methods ---- */
typedef Slot *(*Stub)(Slot *args, void *unused);
static void *library;

/* Runs DatagramSocket.<method> on args (on the C stack: the stub reads them by host pointer);
 * 0 when it left an exception pending. */
static int call(const char *method, Slot *args) {
    char name[96];
    void *symbol;
    Stub stub;
    snprintf(name, sizeof name, "Vorn_zel_net_DatagramSocket_%s_stub", method);
    symbol = dlsym(library, name);
    if (symbol == NULL) {
        printf("%s: no %s\n", method, name);
        return 0;
    }
    memcpy(&stub, &symbol, sizeof stub); /* ISO C has no cast from void * to a function */
    stub(args, NULL);
    if (env.exceptionPending)
        printf("%s: %s\n", method, pending);
    return !env.exceptionPending;
}

int main(int argc, char **argv) {
    static const char hello[] = "hello, VM";
    Handle *sock, *out, *in;
    Slot args[2];
    uint32_t *inSlots;
    int32_t port;
    if (argc != 2 || !openArena() || (objectMethods = vmAlloc(32, 32)) == NULL) {
        fprintf(stderr, "usage: udp_vm LIBUDPNET (and VM memory below 2 GiB)\n");
        return 1;
    }
    library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == NULL) {
        fprintf(stderr, "udp_vm: %s\n", dlerror());
        return 1;
    }
    sock = newObject(2);
    args[0] = handle_slot(sock);
    if (!call("datagramSocketCreate", args))
        return 1;
    args[0] = handle_slot(sock);
    args[1] = 0; /* port 0: the system chooses; the result is the port it bound */
    if (!call("datagramSocketBind", args))
        return 1;
    port = (int32_t)args[0];

    out = newObject(4);
    object_slots(out)[PACKET_BUFFER] = handle_slot(makeVornString(hello, sizeof hello - 1));
    object_slots(out)[PACKET_LENGTH] = sizeof hello - 1;
    object_slots(out)[PACKET_ADDRESS] = handle_slot(newInetAddress(INADDR_LOOPBACK));
    object_slots(out)[PACKET_PORT] = (uint32_t)port;
    args[0] = handle_slot(sock);
    args[1] = handle_slot(out);
    if (!call("datagramSocketSend", args))
        return 1;

    in = newObject(4);
    inSlots = object_slots(in);
    inSlots[PACKET_BUFFER] = handle_slot(newByteArray(64));
    inSlots[PACKET_LENGTH] = 64; /* the class library's job before every receive */
    args[0] = handle_slot(sock);
    args[1] = handle_slot(in);
    if (!call("datagramSocketReceive", args))
        return 1;
    args[0] = handle_slot(sock);
    if (!call("datagramSocketClose", args))
        return 1;

    if (inSlots[PACKET_LENGTH] != sizeof hello - 1 ||
        memcmp(object_slots(slot_handle(inSlots[PACKET_BUFFER])), hello, sizeof hello - 1) != 0 ||
        object_slots(slot_handle(inSlots[PACKET_ADDRESS]))[INET_ADDRESS] != INADDR_LOOPBACK ||
        inSlots[PACKET_PORT] != (uint32_t)port || object_slots(sock)[SOCKET_DESCRIPTOR] != 0) {
        printf("the datagram did not come back as sent\n");
        return 1;
    }
    printf("sent and received \"%s\" on 127.0.0.1 port %d\n", hello, (int)port);
    return 0;
}
