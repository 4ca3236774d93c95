// The few Mach names that IOKit callers use. Ports here are counted handles of
// this layer, not kernel objects: the only right a caller ever holds is the
// IOKit master port, given back with mach_port_deallocate.
#pragma once

#include <CoreFoundation/CFBase.h>

typedef UInt32 mach_port_t;
typedef mach_port_t mach_port_name_t;
typedef int kern_return_t;

enum : mach_port_t { MACH_PORT_NULL = 0 };

// Result codes of the Mach calls. The values are this layer's own.
enum : kern_return_t {
  KERN_SUCCESS = 0,
  KERN_INVALID_ARGUMENT = 4,
  KERN_FAILURE = 5,
  KERN_INVALID_NAME = 15,
};

// The calling task's own port; always the same value, never counted.
mach_port_t mach_task_self(void);
// Gives back one reference to a port the caller holds. KERN_INVALID_NAME when
// the caller holds no such port (including a second deallocation).
kern_return_t mach_port_deallocate(mach_port_t task, mach_port_name_t name);
