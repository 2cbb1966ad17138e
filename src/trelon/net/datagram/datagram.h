// What the datagram library's sources share: the slots of the objects it reads, the
// descriptor a socket object holds, and the two ways a failure is posted.
#ifndef DATAGRAM_H
#define DATAGRAM_H

#include <netinet/in.h>

#include "natives.h"
#include "vm/classlib.h"
#include "vm/services.h"

// The socket addresses the library builds are the system's 16-byte IPv4 ones.
static_assert(sizeof(struct sockaddr_in) == 16, "IPv4 socket address is 16 bytes");

// The data of a Handle the library follows as an object (a socket, a packet, an InetAddress);
// null, having posted, for a null Handle ("vorn/lang/NullPointerException") or an array
// ("vorn/lang/IllegalArgumentException" "not an object").
uint32_t *objectData(Handle *h);

// The descriptor a socket object's data holds: its slot minus one, so -1 when it holds none.
// Another thread may close the socket meanwhile, so the slot is read atomically.
int socketDescriptor(const uint32_t *socket);

// Whether the slot still holds fd, the descriptor that a call read from it before its system
// call. When it does not, another thread closed the socket meanwhile and an open may have
// given the number to another socket, on which the call then acted: the call fails as on a
// closed socket, since what it did to that socket cannot be undone.
bool socketStillHolds(const uint32_t *socket, int fd);

// The receives of this process waiting in the system, so that a close shuts a socket down
// only to wake one of them (see socket.cpp). A receive marks each attempt before its system
// call (the mark, or -1 when every place is taken) and clears the mark after it.
int markWaitingReceive(int fd);
void clearWaitingReceive(int mark);

// Posts cls with the system's text for err, the errno that the failing call left (saved by
// the caller right after that call, before anything, EE() included, could change it).
void postSystemError(const char *cls, int err);

// Posts cls with message (which may be null) unless an exception is already pending on the
// calling thread; a pending exception stands as the one the VM raises.
void postUnlessPending(const char *cls, const char *message);

#endif
