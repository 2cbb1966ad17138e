// Services the VM exports and the native libraries import by name.
//
// Pointer arguments are ordinary host pointers; the records and Handles they point at lie in
// VM memory. The libraries are linked -z now, so a VM that lacks one of these (or a
// forwarding target a library names) cannot load that library. C linkage in both languages.
#ifndef VM_SERVICES_H
#define VM_SERVICES_H

#include <sys/socket.h>
#include <sys/types.h>

#include "vm/records.h"

#ifdef __cplusplus
extern "C" {
#endif

// Posts an exception on the calling thread; ee is 0. A second post keeps the first.
void SignalError(ExecEnv *ee, const char *cls, const char *msg);
// The calling thread's execution environment, or null.
ExecEnv *EE(void);
// A zero-filled array (type 2 has count + 1 words), or null.
Handle *ArrayAlloc(int type, int count);
ClassBlock *FindClass(ExecEnv *ee, const char *name, int resolve);
// A new object built by the constructor of the given signature, or null.
Handle *execute_vorn_constructor(ExecEnv *ee, const char *cls, ClassBlock *cb, const char *sig,
                                 ...);
// Runs a static method on the calling thread; a Handle argument is passed as Handle *.
int32_t execute_vorn_static_method(ExecEnv *ee, ClassBlock *cb, const char *name, const char *sig,
                                   ...);
Handle *makeVornString(const char *bytes, int length);
char *vornString2CString(Handle *s, char *buf, int size);
char *classname2string(const char *name, char *buf, int size);
int pc2lineno(MethodBlock *mb, uint32_t offset);
char *pc2string(unsigned char *pc, MethodBlock *mb, char *buf, char *end);
void set_single_stepping(int on);
void makeslottable(ClassBlock *cb);
ClassBlock *get_classclass(void);
ClassBlock *get_classobject(void);
VM_PTR(ClassBlock) * get_binclasses(void);
int get_nbinclasses(void);

// The thread package's transfer wrappers, as the system's sendto and recvfrom.
ssize_t syssendto(int fd, const void *buf, size_t len, int flags, const struct sockaddr *to,
                  socklen_t tolen);
ssize_t sysrecvfrom(int fd, void *buf, size_t len, int flags, struct sockaddr *from,
                    socklen_t *fromlen);

// The VM's own implementations of native methods reached through forwarding stubs:
// receiver 0, then the method's arguments.
Handle *vorn_lang_String_float2String(void *, float f);
Handle *vorn_lang_String_double2String(void *, double d);
Handle *vorn_net_InetAddress_getLocalHostName(void *);
void vorn_net_InetAddress_makeAnyLocalAddress(void *, Handle *addr);
Handle *vorn_net_InetAddress_lookupHostAddr(void *, Handle *host);
Handle *vorn_net_InetAddress_lookupAllHostAddr(void *, Handle *host);
Handle *vorn_net_InetAddress_getHostByAddr(void *, int32_t addr);
int32_t vorn_net_InetAddress_getInetFamily(void *);

#ifdef __cplusplus
}
#endif

#endif
