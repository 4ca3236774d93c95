// The kernel's management information base, as far as programs here ask it:
// the process table (CTL_KERN, KERN_PROC, KERN_PROC_ALL). The table is built
// from /proc at each call.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

enum {
  CTL_KERN = 1,
  KERN_PROC = 14,
  KERN_PROC_ALL = 0,
};

enum { MAXCOMLEN = 16 };

// One record of the process table, in the platform's 32-bit layout of 492
// bytes. Only the fields this layer fills are named; every other byte is 0.
struct extern_proc {
  uint8_t p_reserved0[24];
  int32_t p_pid;  // byte 24
  uint8_t p_reserved1[135];
  char p_comm[MAXCOMLEN + 1];  // byte 163: the command name, at most 16 characters and a NUL
  uint8_t p_reserved2[196];
};

struct kinfo_proc {
  struct extern_proc kp_proc;
  uint8_t kp_eproc[116];
};

static_assert(sizeof(struct kinfo_proc) == 492, "the record layout is fixed");
static_assert(offsetof(struct extern_proc, p_pid) == 24, "the record layout is fixed");
static_assert(offsetof(struct extern_proc, p_comm) == 163, "the record layout is fixed");

// name must be {CTL_KERN, KERN_PROC, KERN_PROC_ALL, 0} (namelen 3 or 4); the
// table cannot be written (newp must be null). With oldp null, *oldlenp
// becomes a size that holds the table now with room for some new processes.
// Otherwise the records are copied to oldp and *oldlenp becomes the bytes
// used. Returns 0, or -1 with errno: EINVAL for another name or a write,
// EFAULT for a null oldlenp, ENOMEM when the buffer cannot hold the table
// (nothing is copied and *oldlenp is left alone then).
int sysctl(int* name, unsigned int namelen, void* oldp, size_t* oldlenp, void* newp, size_t newlen);
