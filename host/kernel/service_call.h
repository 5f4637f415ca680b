// The preemption points of the platform's services. Every service the driver calls (Ke*,
// Io*, Ex*, Rtl*, Zw*, the VMM, CONFIGMG and USBD routines) opens its host implementation
// with a ServiceCall: on entry and again on return, an interrupt that has fallen due (a
// queued DPC, a timer, a bus frame) is taken, as the processor would take it between two
// instructions, provided the caller is a kernel thread below DISPATCH_LEVEL with interrupts
// enabled. Cheap when nothing is due: a few loads and compares.
#pragma once

namespace wqn::kernel {

// One preemption point of the current machine (none outside a machine).
void ServicePreemptionPoint();

struct ServiceCall {
    ServiceCall() { ServicePreemptionPoint(); }
    ~ServiceCall() { ServicePreemptionPoint(); }
    ServiceCall(const ServiceCall&) = delete;
    ServiceCall& operator=(const ServiceCall&) = delete;
};

} // namespace wqn::kernel
