// The emulated kernel's state behind platform/wdm.h and platform/vmm.h: pool, device and
// driver objects, IRP tracking, dispatcher objects, DPCs, work items, registry handles and
// debugger output, checked by the verifier.
//
// The services in wdm.h reach the one live Kernel through Kernel::current(). Everything here
// runs on the one emulated processor (one OS thread), so nothing needs a lock.
//
// Host code (bus drivers, the PnP manager, the I/O manager's callers) uses the members
// below; driver code uses only wdm.h.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "host/kernel/debug_output.h"
#include "host/kernel/divide.h"
#include "host/kernel/registry.h"
#include "host/kernel/scheduler.h"
#include "host/kernel/verifier.h"
#include "platform/wdm.h"

// The machine's bookkeeping of one device object (DEVICE_OBJECT.DeviceObjectExtension).
struct _DEVOBJ_EXTENSION {
    PDEVICE_OBJECT DeviceObject = nullptr;
    PDEVICE_OBJECT AttachedTo = nullptr;       // the device this one is attached above
    std::string name;                          // object name, empty if unnamed
    // Device objects of host drivers (bus PDOs): every IRP sent to the device goes here.
    std::function<NTSTATUS(PDEVICE_OBJECT, PIRP)> hostDispatch;
    // Registry keys of the device node (set on the PDO by the PnP manager).
    std::string hardwareKey;
    std::string softwareKey;
    void* pnpNode = nullptr;                   // pnp::DeviceNode of a PDO
    std::shared_ptr<void> hostContext;         // what the host driver keeps with the device
    wqn::kernel::Site site;                    // where it was created
};

namespace wqn::kernel {

class Kernel;

// A driver implemented by the machine itself (a bus driver): its own DRIVER_OBJECT whose
// devices each have a host dispatch function.
class HostDriver {
public:
    using Dispatch = std::function<NTSTATUS(PDEVICE_OBJECT, PIRP)>;
    HostDriver(Kernel& kernel, std::string name);  // "\Driver\<name>"
    ~HostDriver();                                 // deletes the devices it still has
    HostDriver(const HostDriver&) = delete;
    HostDriver& operator=(const HostDriver&) = delete;

    PDRIVER_OBJECT object() { return object_.get(); }
    // Creates a device object (IoCreateDevice semantics, DO_DEVICE_INITIALIZING cleared)
    // whose IRPs all go to dispatch, at the caller's IRQL. Name may be empty.
    PDEVICE_OBJECT createDevice(const std::string& name, ULONG extensionSize, Dispatch dispatch,
                                DEVICE_TYPE type = FILE_DEVICE_UNKNOWN);
    void deleteDevice(PDEVICE_OBJECT device);

private:
    Kernel& kernel_;
    std::unique_ptr<DRIVER_OBJECT> object_;
    std::unique_ptr<DRIVER_EXTENSION> extension_;
    std::u16string name_;
};

struct PoolBlock {
    size_t size = 0;
    ULONG tag = 0;
    POOL_TYPE type = NonPagedPool;
    Site site;
    uint64_t serial = 0;
    bool reported = false;     // already listed in a leak report
};

std::string TagText(ULONG tag);       // 'Wdm ' as "Wdm "
std::string PointerText(const void* p);
// UTF-16 to 8-bit text (code units above 0xFF become '?').
std::string Narrow(const WCHAR* s, size_t units);
std::string Narrow(PCUNICODE_STRING u);

class Kernel {
public:
    Kernel(Scheduler& scheduler, Verifier& verifier, Registry& registry, DebugOutput& debug);
    ~Kernel();
    Kernel(const Kernel&) = delete;
    Kernel& operator=(const Kernel&) = delete;

    static Kernel* current() { return current_; }
    static Kernel& get()  // current(), or abort with a message outside a machine
    {
        if (!current_) noMachine();
        return *current_;
    }

    Scheduler& scheduler() { return sched_; }
    Verifier& verifier() { return verifier_; }
    Registry& registry() { return registry_; }
    DebugOutput& debug() { return debug_; }

    // System time at machine time 0 (100-ns units since 1601); fixed for repeatable runs.
    static constexpr int64_t kBootSystemTime = 125'596'224'000'000'000LL;  // 1 Jan 1999
    // System time (KeQuerySystemTime), time since boot in 100-ns units and in milliseconds.
    LONGLONG systemTime() { return kBootSystemTime + static_cast<LONGLONG>(ticks(sched_.now())); }
    ULONGLONG interruptTime() { return ticks(sched_.now()); }
    ULONG systemMillis() { return static_cast<ULONG>(divideBy32(sched_.now(), 1'000'000)); }
    // Machine time in the system's 100-ns units.
    static uint64_t ticks(uint64_t ns) { return divideBy32(ns, 100); }

    // --- pool --------------------------------------------------------------------------
    void* allocatePool(POOL_TYPE type, size_t size, ULONG tag, const std::source_location& site);
    void freePool(void* p, const std::source_location& site);
    bool isPoolBlock(const void* p) const { return pool_.count(const_cast<void*>(p)) != 0; }
    const std::unordered_map<void*, PoolBlock>& poolBlocks() const { return pool_; }
    size_t poolBytes() const { return poolInUse_; }
    // The pool is finite, as on the real machine: a request that would take the bytes in
    // use above this limit fails (NULL), as pool exhaustion does, whatever its pool type
    // (a must-succeed request that large would halt the real machine instead).
    static constexpr size_t kDefaultPoolLimit = 64u << 20;
    void setPoolLimit(size_t bytes) { poolLimit_ = bytes; }
    size_t poolLimit() const { return poolLimit_; }
    // Reports every block still allocated as a PoolLeaked stop (one stop per tag and site);
    // returns the number of blocks.
    size_t reportPoolLeaks(const std::string& when);

    // --- objects -----------------------------------------------------------------------
    // A DRIVER_OBJECT for a driver image named name ("\Driver\<name>").
    PDRIVER_OBJECT createDriverObject(const std::string& name);
    void deleteDriverObject(PDRIVER_OBJECT driver);
    PDEVICE_OBJECT findDevice(const std::string& name) const;  // device or symbolic link name
    std::vector<PDEVICE_OBJECT> devicesOf(PDRIVER_OBJECT driver) const;
    size_t reportDeviceLeaks(PDRIVER_OBJECT driver, const std::string& when);
    static _DEVOBJ_EXTENSION& host(PDEVICE_OBJECT d) { return *d->DeviceObjectExtension; }
    // The bottom of the stack DeviceObject is in (its PDO).
    static PDEVICE_OBJECT bottomOf(PDEVICE_OBJECT d);

    // --- the I/O manager, for host callers in a kernel thread -----------------------------
    // Sends a device-control request (METHOD_BUFFERED) to the top of device's stack and
    // waits for it. information receives IoStatus.Information.
    NTSTATUS deviceIoControl(PDEVICE_OBJECT device, ULONG code, std::span<const uint8_t> in,
                             std::span<uint8_t> out, ULONG_PTR* information = nullptr, bool internal = false);
    // IRP_MJ_CREATE / IRP_MJ_CLOSE to the top of device's stack, waited for.
    NTSTATUS create(PDEVICE_OBJECT device);
    NTSTATUS close(PDEVICE_OBJECT device);
    // Sends an IRP (already set up in its next stack location) to device and waits for it;
    // the IRP comes back to the caller (not freed). Returns the final status.
    NTSTATUS sendAndWait(PDEVICE_OBJECT device, PIRP irp);

    // IRPs still allocated (any origin).
    size_t liveIrps() const { return irps_.size(); }
    size_t reportIrpLeaks(const std::string& when);

    // --- dispatcher objects -------------------------------------------------------------
    // Checks that the caller may block; reports the stop and returns false otherwise.
    bool mayBlock(const char* what, const void* object, const std::source_location& site);
    // Blocks the current kernel thread until the deadline (machine time), for VMM sleeps.
    void sleepUntil(Nanos deadline, const std::source_location& site);
    // Machine time of a wdm relative (negative) or absolute (positive) 100-ns time.
    Nanos deadlineOf(LONGLONG dueTime) const
    {
        Nanos now = sched_.now();
        if (dueTime < 0) {
            auto rel = static_cast<unsigned long long>(-dueTime);
            return rel >= (1ULL << 56) ? kForever - 2 : now + rel * 100;  // centuries: never
        }
        if (dueTime == 0) return now;
        LONGLONG sinceBoot = dueTime - kBootSystemTime;
        if (sinceBoot <= 0) return now;
        return std::max<Nanos>(now, static_cast<Nanos>(sinceBoot) * 100);
    }
    // Where interrupts are enabled again or the level drops, and after a DPC is queued: below
    // DISPATCH_LEVEL with interrupts enabled, a kernel thread takes what has fallen due
    // (Scheduler::preemptionPoint); outside kernel threads, queued DPCs run on the caller's stack.
    void deliverDpcs()
    {
        if (sched_.irql() >= DISPATCH_LEVEL || interruptsDisabled_) return;
        if (sched_.inKernelThread())
            sched_.preemptionPoint();
        else if (sched_.soonQueued())
            sched_.drainSoon();
    }
    // A service's preemption point (ServiceCall): in a kernel thread with interrupts enabled.
    void servicePreemptionPoint()
    {
        if (!interruptsDisabled_) sched_.preemptionPoint();
    }

    // --- registry handles ---------------------------------------------------------------
    HANDLE openKey(const std::string& path);
    const std::string* keyPath(HANDLE h) const;
    bool closeHandle(HANDLE h);
    size_t openHandles() const { return handles_.size(); }

    // Implementation of the wdm.h services (called by the C entry points).
    struct IrpInfo {
        size_t allocSize = 0;        // bytes of the allocation
        bool threaded = false;       // built by IoBuildDeviceIoControlRequest
        bool completing = false;     // inside IoCompleteRequest
        Site site;
        PVOID outputBuffer = nullptr;  // METHOD_BUFFERED output to copy back
        ULONG outputLength = 0;
        PVOID systemBuffer = nullptr;  // owned buffered-I/O buffer
    };
    PIRP allocateIrp(CCHAR stackSize, const std::source_location& site, bool threaded);
    void freeIrp(PIRP irp, const std::source_location& site);
    IrpInfo* irpInfo(PIRP irp);
    NTSTATUS callDriver(PDEVICE_OBJECT device, PIRP irp, const std::source_location& site);
    void completeRequest(PIRP irp, const std::source_location& site);
    BOOLEAN cancelIrp(PIRP irp, const std::source_location& site);

    NTSTATUS createDevice(PDRIVER_OBJECT driver, ULONG extSize, PUNICODE_STRING name, DEVICE_TYPE type,
                          ULONG characteristics, PDEVICE_OBJECT* out, const std::source_location& site);
    void deleteDevice(PDEVICE_OBJECT device, const std::source_location& site);
    NTSTATUS createSymbolicLink(const std::string& link, const std::string& device);
    NTSTATUS deleteSymbolicLink(const std::string& link);

    void initializeEvent(PRKEVENT e, EVENT_TYPE type, BOOLEAN state, const std::source_location& site);
    LONG setEvent(PRKEVENT e);
    NTSTATUS wait(PVOID object, PLARGE_INTEGER timeout, const std::source_location& site);
    void initializeTimer(PKTIMER t, TIMER_TYPE type, const std::source_location& site);
    BOOLEAN setTimer(PKTIMER t, LARGE_INTEGER due, LONG period, PKDPC dpc);
    BOOLEAN cancelTimer(PKTIMER t);
    void initializeDpc(PRKDPC d, PKDEFERRED_ROUTINE routine, PVOID context, const std::source_location& site);
    BOOLEAN insertQueueDpc(PRKDPC d, PVOID a1, PVOID a2);
    BOOLEAN removeQueueDpc(PRKDPC d);
    void disableInterrupts(const std::source_location& site)
    {
        if (interruptsDisabled_) return disabledTwice(site);
        interruptsDisabled_ = true;
        disabledSite_ = site;
    }
    void enableInterrupts(const std::source_location& site)
    {
        if (!interruptsDisabled_) return notDisabled(site);
        interruptsDisabled_ = false;
        disabledSite_ = {};
        deliverDpcs();
    }
    void raiseIrql(KIRQL level, PKIRQL old, const std::source_location& site);
    void lowerIrql(KIRQL level, const std::source_location& site);
    void queueWorkItem(PWORK_QUEUE_ITEM item, const std::source_location& site);

private:
    [[noreturn]] static void noMachine();
    static inline Kernel* current_ = nullptr;
    struct Waitable;
    // What the scheduler's events for kernel objects serve.
    static constexpr uint8_t kTimerEvent = 1;
    static constexpr uint8_t kDpcEvent = 2;
    void expireTimer(PKTIMER t);
    [[gnu::noinline]] void rearmPeriodic(PKTIMER t);
    void disabledTwice(const std::source_location& site);
    void notDisabled(const std::source_location& site);
    void runDpc(PRKDPC d);
    [[gnu::noinline, gnu::cold]] void dpcLeftDisabled(PRKDPC d);
    // A pool block [lo, hi) at p is freed: its armed timers and queued DPCs are stops, and
    // are taken off the queues.
    void releaseObjectsIn(const void* p, const char* lo, const char* hi, const std::source_location& site);
    // Releases what waits on object, now signalled (nothing to do while no thread waits).
    void signal(void* object)
    {
        if (!waiters_.empty()) signalWaiters(object);
    }
    void signalWaiters(void* object);
    void wakeWaiters(void* object, bool all);
    void workerLoop();
    void finishThreadedIrp(PIRP irp, IrpInfo& info);
    // The verifier's reports of IoCallDriver and IoCompleteRequest, out of their sound path.
    [[gnu::noinline, gnu::cold]] NTSTATUS refuseCall(PDEVICE_OBJECT device, PIRP irp, const std::source_location& site);
    [[gnu::noinline, gnu::cold]] bool checkCompletion(PIRP irp, IrpInfo* info, const std::source_location& site);
    [[gnu::noinline, gnu::cold]] bool checkRoutineResult(PIRP irp, NTSTATUS r, const std::source_location& site);
    std::string irpName(const void* irp) const;

    Scheduler& sched_;
    Verifier& verifier_;
    Registry& registry_;
    DebugOutput& debug_;
    Kernel* previous_ = nullptr;

    std::unordered_map<void*, PoolBlock> pool_;
    uint64_t poolSerial_ = 0;
    size_t poolInUse_ = 0;
    size_t poolLimit_ = kDefaultPoolLimit;

    std::unordered_map<PIRP, IrpInfo> irps_;
    // The records of IRPs looked up lately, by address bits (an IRP's every completion and
    // call finds its record without hashing); an entry goes when its IRP is freed.
    std::array<std::pair<PIRP, IrpInfo*>, 16> irpCache_{};
    std::unordered_set<const void*> freedIrps_;

    std::vector<std::unique_ptr<DRIVER_OBJECT>> drivers_;
    std::vector<std::unique_ptr<DRIVER_EXTENSION>> driverExtensions_;
    std::unordered_set<PDEVICE_OBJECT> devices_;
    std::map<std::string, PDEVICE_OBJECT, Registry::Less> names_;
    std::map<std::string, std::string, Registry::Less> links_;

    std::unordered_map<const void*, std::deque<KernelThread*>> waiters_;
    bool interruptsDisabled_ = false;
    Site disabledSite_;
    uint8_t irqlBeforeDisable_ = 0;

    std::deque<PWORK_QUEUE_ITEM> workQueue_;
    std::unordered_set<PWORK_QUEUE_ITEM> queuedItems_;
    KernelThread* worker_ = nullptr;
    bool workerSpawned_ = false;
    bool workerIdle_ = false;
    bool stopping_ = false;

    std::unordered_map<uintptr_t, std::string> handles_;
    uintptr_t nextHandle_ = 0x100;
};

} // namespace wqn::kernel

namespace wqn::kernel {

// The preemption points of the platform's services. Every service the driver calls (Ke*,
// Io*, Ex*, Rtl*, Zw*, the VMM, CONFIGMG and USBD routines) opens its host implementation
// with a ServiceCall: on entry and again on return, an interrupt that has fallen due (a
// queued DPC, a timer, a bus frame) is taken, as the processor would take it between two
// instructions, provided the caller is a kernel thread below DISPATCH_LEVEL with interrupts
// enabled. Cheap when nothing is due: a few loads and compares.
inline void ServicePreemptionPoint()
{
    if (Kernel* k = Kernel::current()) k->servicePreemptionPoint();
}

struct ServiceCall {
    ServiceCall() { ServicePreemptionPoint(); }
    ~ServiceCall() { ServicePreemptionPoint(); }
    ServiceCall(const ServiceCall&) = delete;
    ServiceCall& operator=(const ServiceCall&) = delete;
};

}  // namespace wqn::kernel
