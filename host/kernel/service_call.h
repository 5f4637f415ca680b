// ServiceCall, the preemption points of the platform's services (defined with the kernel,
// whose state they read).
#pragma once

#include "host/kernel/kernel.h"
