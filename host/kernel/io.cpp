// The I/O manager: IRP allocation, IoCallDriver, the completion walk, cancellation, and
// the device-control and create/close requests that host callers send.
#include <algorithm>
#include <cstdlib>

#include "host/kernel/kernel.h"

namespace wqn::kernel {

// Carries an IRP from allocation down the device stack and back. allocateIrp records it in irps_,
// callDriver moves it down one stack location per call, and completeRequest walks it up again and
// runs the completion routines. An IRP recorded as threaded then ends in finishThreadedIrp, which
// hands back the results, frees it and signals its event; one from IoAllocateIrp must be taken
// back by its originator's completion routine. Misuse goes to verifier_, and freedIrps_ remembers
// old addresses so that a second free or completion can be named as such. The host senders at the
// end of the class use the same public entry points as drivers.
std::string Kernel::irpName(const void* irp) const { return "IRP " + PointerText(irp); }

namespace {
// Picks one of 16 cache slots from address bits 4 to 7: 0x1230 gives 0x123 & 15 = 3. 0x1330 also
// gives 3, so those two IRPs evict each other, which costs a lookup but never a wrong answer,
// because the full address is compared.
size_t CacheSlot(const void* irp) { return (reinterpret_cast<uintptr_t>(irp) >> 4) & 15; }
}  // namespace

// Inline: every completion asks.
[[gnu::always_inline]] inline Kernel::IrpInfo* Kernel::irpInfo(PIRP irp)
{
    auto& cached = irpCache_[CacheSlot(irp)];
    // An empty slot has a null key, so without the second test a null irp would count as a hit.
    if (cached.first == irp && irp)
        return cached.second;
    auto it = irps_.find(irp);
    if (it == irps_.end())
        return nullptr;
    // The slot keeps a pointer to the entry inside irps_, so whoever erases an entry must clear
    // its slot too, as freeIrp does. Misses are not cached.
    cached = {irp, &it->second};
    return &it->second;
}

// Returns null when the verifier injects a failure or malloc fails. The threaded flag decides what
// completeRequest does at the top of the stack: true frees the IRP there, false reports it.
PIRP Kernel::allocateIrp(CCHAR stackSize, const std::source_location& site, bool threaded)
{
    if (stackSize < 1) stackSize = 1;
    if (verifier_.nextAllocationFails()) return nullptr;
    USHORT size = IoSizeOfIrp(stackSize);
    auto irp = static_cast<PIRP>(std::malloc(size));
    if (!irp) return nullptr;
    // malloc can hand out the address of an IRP freed earlier; left in freedIrps_, the new IRP's
    // address would still count as freed.
    freedIrps_.erase(irp);
    IrpInfo& info = irps_[irp];
    info = IrpInfo{};
    // Must be set before IoInitializeIrp below, which finds this entry through irpInfo and refuses
    // a size larger than allocSize.
    info.allocSize = size;
    info.threaded = threaded;
    info.site = site;
    IoInitializeIrp(irp, size, stackSize);
    return irp;
}

// Unknown pointers and IRPs still held by a driver are reported and left alone; otherwise the
// system buffer goes first, then the record, then the memory.
void Kernel::freeIrp(PIRP irp, const std::source_location& site)
{
    IrpInfo* info = irpInfo(irp);
    if (!info) {
        verifier_.stop(StopKind::BadPoolFree, irpName(irp), site,
                       freedIrps_.count(irp) ? "IoFreeIrp of an IRP already freed" : "IoFreeIrp of something that is not an IRP");
        return;
    }
    // CurrentLocation is StackCount + 1 while the originator has the IRP. With StackCount 2, a
    // value of 3 may be freed, while 2 or 1 means a device below still holds it.
    if (irp->CurrentLocation <= irp->StackCount) {
        PIO_STACK_LOCATION cur = IoGetCurrentIrpStackLocation(irp);
        PDEVICE_OBJECT holder = cur->DeviceObject;
        std::string who = holder && !host(holder).name.empty() ? host(holder).name : PointerText(holder);
        verifier_.stop(StopKind::IrpFreedWhileHeld, irpName(irp), site,
                       "device " + who + " still holds it (stack location " + std::to_string(irp->CurrentLocation) + " of " +
                           std::to_string(irp->StackCount) + "); the IRP is not freed");
        return;
    }
    if (info->systemBuffer) freePool(info->systemBuffer, site);
    // Has to happen before the erase, or the slot would keep pointing at a destroyed entry and a
    // later irpInfo would return it.
    if (auto& cached = irpCache_[CacheSlot(irp)]; cached.first == irp) cached = {};
    irps_.erase(irp);
    freedIrps_.insert(irp);
    std::free(irp);
}

size_t Kernel::reportIrpLeaks(const std::string& when)
{
    std::vector<std::pair<PIRP, std::string>> list;
    for (auto& [irp, info] : irps_) list.emplace_back(irp, info.site.text());
    // Sorting by allocation site keeps the order of the reports from following heap addresses. The
    // IRPs stay in irps_, so a second call reports them again.
    std::sort(list.begin(), list.end(), [](auto& a, auto& b) { return a.second < b.second; });
    for (auto& [irp, site] : list) verifier_.stop(StopKind::IrpLeaked, irpName(irp), site, "still allocated at " + when);
    return list.size();
}

// The failure half of callDriver: repeats the device test to tell a bad device from an exhausted
// stack. The IRP is not completed, so the caller still owns it.
NTSTATUS Kernel::refuseCall(PDEVICE_OBJECT device, PIRP irp, const std::source_location& site)
{
    if (!device || !device->DeviceObjectExtension) {
        verifier_.stop(StopKind::BadHandle, "device " + PointerText(device), site, "IoCallDriver to no device object");
        return STATUS_INVALID_PARAMETER;
    }
    const std::string who = host(device).name.empty() ? PointerText(device) : host(device).name;
    verifier_.stop(StopKind::IrpStackOverflow, irpName(irp), site,
                   "no stack location left for device " + who + " (StackCount " + std::to_string(irp->StackCount) +
                       ")");
    return STATUS_INVALID_PARAMETER;
}

// Inline into IoCallDriver, its one caller.
[[gnu::always_inline]] inline NTSTATUS Kernel::callDriver(PDEVICE_OBJECT device, PIRP irp,
                                                          const std::source_location& site)
{
    // A new IRP starts at StackCount + 1, so with StackCount 1 the first call moves it from 2 to
    // 1, and a second call finds 1 and is refused before the location pointer leaves the array.
    if (!device || !device->DeviceObjectExtension || irp->CurrentLocation <= 1) [[unlikely]]
        return refuseCall(device, irp, site);
    // The counter and the pointer describe the same position and must move together;
    // completeRequest moves both back up.
    irp->CurrentLocation--;
    irp->Tail.Overlay.CurrentStackLocation--;
    PIO_STACK_LOCATION stack = irp->Tail.Overlay.CurrentStackLocation;
    stack->DeviceObject = device;
    _DEVOBJ_EXTENSION& e = host(device);
    // A host device's own handler takes every major code and bypasses the driver's MajorFunction
    // table.
    if (e.hostDispatch) return e.hostDispatch(device, irp);
    PDRIVER_DISPATCH fn = nullptr;
    if (device->DriverObject && stack->MajorFunction <= IRP_MJ_MAXIMUM_FUNCTION) fn = device->DriverObject->MajorFunction[stack->MajorFunction];
    // A major code out of range, a null table entry or a device without a driver still ends in a
    // completion, so that whoever waits on the IRP is released.
    if (!fn) {
        irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
        irp->IoStatus.Information = 0;
        completeRequest(irp, site);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    return fn(device, irp);
}

// Reports what is wrong with an IRP about to be completed; false if it must not be.
bool Kernel::checkCompletion(PIRP irp, IrpInfo* info, const std::source_location& site)
{
    if (!info) {
        verifier_.stop(StopKind::IrpCompletedTwice, irpName(irp), site,
                       freedIrps_.count(irp) ? "completed again after it was completed and freed" : "not an IRP");
        return false;
    }
    // The walk leaves CurrentLocation above StackCount, so an IRP found there was completed
    // already or was never sent down.
    if (irp->CurrentLocation > irp->StackCount) {
        verifier_.stop(StopKind::IrpCompletedTwice, irpName(irp), site,
                       "completed again: no driver holds it (its originator already has it back)");
        return false;
    }
    // Reported and repaired: the routine is cleared so that a later cancelIrp cannot call it for
    // an IRP its driver has given up, and the completion goes on.
    if (irp->CancelRoutine) {
        verifier_.stop(StopKind::IrpCompletedWithCancelRoutine, irpName(irp), site,
                       "the driver completing it must clear its cancel routine first (IoSetCancelRoutine(Irp, NULL)); cleared");
        irp->CancelRoutine = nullptr;
    }
    if (irp->IoStatus.Status == STATUS_PENDING)
        verifier_.stop(StopKind::IllegalCompletionStatus, irpName(irp), site, "completed with STATUS_PENDING as its final status");
    return true;
}

// Reports a completion routine's wrong answer; true if the routine freed the IRP (the walk
// ends).
bool Kernel::checkRoutineResult(PIRP irp, NTSTATUS r, const std::source_location& site)
{
    // Tests for a freed IRP first, because the message below reads irp->IoStatus, which would be
    // freed memory.
    if (!irpInfo(irp)) {
        verifier_.stop(StopKind::IllegalCompletionStatus, irpName(irp), site,
                       "a completion routine freed the IRP but did not return STATUS_MORE_PROCESSING_REQUIRED");
        return true;
    }
    char buf[96];
    std::snprintf(buf, sizeof buf, "completion routine returned 0x%08X; IRP status is 0x%08X", static_cast<unsigned>(r),
                  static_cast<unsigned>(irp->IoStatus.Status));
    verifier_.stop(StopKind::IllegalCompletionStatus, irpName(irp), site, buf);
    return false;
}

// Walks from the current stack location up to the originator, offering each location's completion
// routine the IRP. The walk stops early when a routine keeps the IRP or has freed it.
void Kernel::completeRequest(PIRP irp, const std::source_location& site)
{
    IrpInfo* info = irpInfo(irp);
    // One combined test keeps the ordinary completion short; checkCompletion works out which
    // condition held and whether to go on.
    if (!info || irp->CurrentLocation > irp->StackCount || irp->CancelRoutine || irp->IoStatus.Status == STATUS_PENDING)
        [[unlikely]] {
        if (!checkCompletion(irp, info, site))
            return;
    }

    while (irp->CurrentLocation <= irp->StackCount) {
        PIO_STACK_LOCATION stack = irp->Tail.Overlay.CurrentStackLocation;
        // Moving up before the routine runs makes its own driver's location the current one, since
        // a routine is stored in the location below the driver that set it.
        irp->CurrentLocation++;
        irp->Tail.Overlay.CurrentStackLocation++;
        irp->PendingReturned = (stack->Control & SL_PENDING_RETURNED) != 0;
        NTSTATUS status = irp->IoStatus.Status;
        UCHAR control = stack->Control;
        PIO_COMPLETION_ROUTINE routine = stack->CompletionRoutine;
        PVOID context = stack->Context;
        // The fields were copied to locals and are cleared before the call, because the routine
        // may free the IRP or send it down again through this same location.
        stack->CompletionRoutine = nullptr;
        stack->Context = nullptr;
        stack->Control = 0;
        // The three flags are independent: a cancelled IRP that completes with an error runs a
        // routine registered for either error or cancel, and still runs it only once.
        bool invoke = routine && ((NT_SUCCESS(status) && (control & SL_INVOKE_ON_SUCCESS)) ||
                                  (!NT_SUCCESS(status) && (control & SL_INVOKE_ON_ERROR)) ||
                                  (irp->Cancel && (control & SL_INVOKE_ON_CANCEL)));
        if (invoke) {
            // The device passed is that of the driver that set the routine. The originator has no
            // stack location of its own, so its routine gets null.
            PDEVICE_OBJECT dev = irp->CurrentLocation <= irp->StackCount ? IoGetCurrentIrpStackLocation(irp)->DeviceObject : nullptr;
            NTSTATUS r = routine(dev, irp, context);
            if (r == STATUS_MORE_PROCESSING_REQUIRED) return;  // the routine's driver owns the IRP again
            // irpInfo comes first so that the status of a freed IRP is never read. A result equal
            // to the IRP's own status is accepted as well as STATUS_SUCCESS.
            if (!irpInfo(irp) || (r != STATUS_SUCCESS && r != irp->IoStatus.Status)) [[unlikely]] {
                if (checkRoutineResult(irp, r, site))
                    return;
            }
        } else if (irp->PendingReturned && irp->CurrentLocation <= irp->StackCount) {
            // With no routine run here to pass the pending mark on, the walk copies it to the next
            // location, so drivers further up still see PendingReturned.
            IoMarkIrpPending(irp);
        }
    }
    // Looked up again because completion routines have run since the first lookup.
    info = irpInfo(irp);
    if (info && info->threaded) {
        finishThreadedIrp(irp, *info);
    } else if (info) {
        // Reported against the place that allocated the IRP, not the one that completed it. The
        // IRP is not freed.
        verifier_.stop(StopKind::IllegalCompletionStatus, irpName(irp), info->site.text(),
                       "an IRP from IoAllocateIrp completed to the top: its originator's completion routine must return "
                       "STATUS_MORE_PROCESSING_REQUIRED");
    }
}

void Kernel::finishThreadedIrp(PIRP irp, IrpInfo& info)
{
    // NT_ERROR is false for warnings, so a driver that returns STATUS_BUFFER_OVERFLOW still has
    // its partial data copied. The smaller length wins: Information 100 with a 64-byte output
    // copies 64 bytes.
    if (info.systemBuffer && info.outputBuffer && !NT_ERROR(irp->IoStatus.Status)) {
        size_t n = std::min<size_t>(irp->IoStatus.Information, info.outputLength);
        std::memcpy(info.outputBuffer, info.systemBuffer, n);
    }
    if (irp->UserIosb) *irp->UserIosb = irp->IoStatus;
    // Read before freeIrp destroys the IRP, and signalled last, so that a woken waiter finds its
    // output and status block already filled in.
    PKEVENT ev = irp->UserEvent;
    freeIrp(irp, std::source_location::current());
    if (ev) setEvent(ev);
}

// Returns TRUE only if a cancel routine was called. Otherwise just the Cancel flag is left behind,
// for the driver holding the IRP to notice.
BOOLEAN Kernel::cancelIrp(PIRP irp, const std::source_location& site)
{
    if (!irpInfo(irp)) {
        verifier_.stop(StopKind::BadHandle, irpName(irp), site, "IoCancelIrp of something that is not a live IRP");
        return FALSE;
    }
    KIRQL old;
    IoAcquireCancelSpinLock(&old);
    // Stored in the IRP because the cancel routine, not this method, releases the lock and needs
    // the old IRQL to do so.
    irp->CancelIrql = old;
    irp->Cancel = TRUE;
    // Taking the routine out while setting null means that it can be called only once, and that
    // checkCompletion will not object when it completes the IRP.
    PDRIVER_CANCEL routine = IoSetCancelRoutine(irp, nullptr);
    if (routine && irp->CurrentLocation <= irp->StackCount) {
        routine(IoGetCurrentIrpStackLocation(irp)->DeviceObject, irp);  // releases the lock
        return TRUE;
    }
    IoReleaseCancelSpinLock(old);
    return FALSE;
}

// --- host callers --------------------------------------------------------------------------

namespace {
// STATUS_MORE_PROCESSING_REQUIRED ends the completion walk, so the IRP outlives its completion and
// sendAndWait can read its status.
NTSTATUS SignalAndKeep(PDEVICE_OBJECT, PIRP, PVOID context)
{
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}
} // namespace

// For an IRP the caller allocated and still owns afterwards, including freeing it. The routine is
// set for success, error and cancel, so each way of completing signals the event.
NTSTATUS Kernel::sendAndWait(PDEVICE_OBJECT device, PIRP irp)
{
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoSetCompletionRoutine(irp, SignalAndKeep, &done, TRUE, TRUE, TRUE);
    NTSTATUS s = IoCallDriver(device, irp);
    if (s == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    return irp->IoStatus.Status;
}

NTSTATUS Kernel::deviceIoControl(PDEVICE_OBJECT device, ULONG code, std::span<const uint8_t> in, std::span<uint8_t> out,
                                 ULONG_PTR* information, bool internal)
{
    KEVENT done;
    IO_STATUS_BLOCK iosb{};
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    PDEVICE_OBJECT top = IoGetAttachedDevice(device);
    // The request is threaded: completion fills iosb and frees the IRP, so irp must not be touched
    // after IoCallDriver. The event and iosb live on this stack frame, hence the wait before
    // returning.
    PIRP irp = IoBuildDeviceIoControlRequest(code, top, const_cast<uint8_t*>(in.data()), static_cast<ULONG>(in.size()),
                                             out.data(), static_cast<ULONG>(out.size()), internal, &done, &iosb);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    if (IoCallDriver(top, irp) == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    if (information) *information = iosb.Information;
    return iosb.Status;
}

// Sends a request without parameters to the top of the device's stack. As in deviceIoControl, the
// result is read from iosb because the IRP is gone by then.
static NTSTATUS SendSimple(Kernel& k, PDEVICE_OBJECT device, UCHAR major)
{
    PDEVICE_OBJECT top = IoGetAttachedDevice(device);
    KEVENT done;
    IO_STATUS_BLOCK iosb{};
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    PIRP irp = k.allocateIrp(top->StackSize, std::source_location::current(), true);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    irp->UserEvent = &done;
    irp->UserIosb = &iosb;
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoGetNextIrpStackLocation(irp)->MajorFunction = major;
    NTSTATUS s = IoCallDriver(top, irp);
    if (s == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    return iosb.Status;
}

NTSTATUS Kernel::create(PDEVICE_OBJECT device) { return SendSimple(*this, device, IRP_MJ_CREATE); }
NTSTATUS Kernel::close(PDEVICE_OBJECT device) { return SendSimple(*this, device, IRP_MJ_CLOSE); }

} // namespace wqn::kernel

// --- wdm.h entry points ------------------------------------------------------------------

using wqn::kernel::Kernel;
using wqn::kernel::ServiceCall;

PIRP IoAllocateIrp(CCHAR StackSize, BOOLEAN, const WQN_SITE& Site)
{
    ServiceCall service;
    return Kernel::get().allocateIrp(StackSize, Site, false);
}

VOID IoInitializeIrp(PIRP Irp, USHORT PacketSize, CCHAR StackSize, const WQN_SITE& Site)
{
    ServiceCall service;
    Kernel& k = Kernel::get();
    // Only IRPs from allocateIrp have a recorded size to check against; other memory is
    // initialized as the caller describes it.
    if (Kernel::IrpInfo* info = k.irpInfo(Irp)) {
        if (PacketSize > info->allocSize || IoSizeOfIrp(StackSize) > info->allocSize) {
            k.verifier().stop(wqn::kernel::StopKind::IrpStackOverflow, "IRP " + wqn::kernel::PointerText(Irp), Site,
                              "IoInitializeIrp for " + std::to_string(StackSize) + " stack locations / " +
                                  std::to_string(PacketSize) + " bytes exceeds the allocation of " +
                                  std::to_string(info->allocSize) + " bytes");
            return;
        }
    }
    std::memset(Irp, 0, PacketSize);
    Irp->Type = 6;
    Irp->Size = PacketSize;
    Irp->StackCount = StackSize;
    // One past the last location, which means that no driver holds the IRP yet. The pointer set
    // below is the matching position, just past the location array that follows the IRP header.
    Irp->CurrentLocation = static_cast<CHAR>(StackSize + 1);
    Irp->Tail.Overlay.CurrentStackLocation = reinterpret_cast<PIO_STACK_LOCATION>(Irp + 1) + StackSize;
}

VOID IoReuseIrp(PIRP Irp, NTSTATUS Status)
{
    ServiceCall service;
    // IoInitializeIrp zeroes the whole packet, so the flags have to be carried across it.
    UCHAR flags = Irp->AllocationFlags;
    IoInitializeIrp(Irp, Irp->Size, Irp->StackCount);
    Irp->AllocationFlags = flags;
    Irp->IoStatus.Status = Status;
}

VOID IoFreeIrp(PIRP Irp, const WQN_SITE& Site)
{
    ServiceCall service;
    Kernel::get().freeIrp(Irp, Site);
}

PIRP IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject, PVOID InputBuffer,
                                   ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength,
                                   BOOLEAN InternalDeviceIoControl, PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock,
                                   const WQN_SITE& Site)
{
    ServiceCall service;
    Kernel& k = Kernel::get();
    // StackSize counts the target and the devices below it, so the IRP gets one location for each.
    // Being threaded, it is freed by its own completion.
    PIRP irp = k.allocateIrp(DeviceObject->StackSize, Site, true);
    if (!irp) return nullptr;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = InternalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IoControlCode;
    next->Parameters.DeviceIoControl.InputBufferLength = InputBufferLength;
    next->Parameters.DeviceIoControl.OutputBufferLength = OutputBufferLength;
    // The low two bits of the control code select the transfer method. METHOD_NEITHER hands the
    // driver the caller's own pointers and needs no system buffer.
    ULONG method = IoControlCode & 3;
    if (method == METHOD_NEITHER) {
        next->Parameters.DeviceIoControl.Type3InputBuffer = InputBuffer;
        irp->UserBuffer = OutputBuffer;
    } else {
        // Buffered (and, without MDLs on this machine, direct) I/O goes through one system
        // buffer large enough for either direction.
        ULONG n = std::max(InputBufferLength, OutputBufferLength);
        if (n) {
            PVOID buf = k.allocatePool(NonPagedPool, n, 0x20206F49 /* 'Io  ' */, Site);
            if (!buf) {
                // The new IRP was never sent, so freeIrp accepts it.
                IoFreeIrp(irp);
                return nullptr;
            }
            // Fresh pool holds a fill pattern. With 8 bytes in and 64 out, the 56 bytes after the
            // input would otherwise show it to the driver and perhaps to the caller.
            std::memset(buf, 0, n);
            if (InputBuffer && InputBufferLength) std::memcpy(buf, InputBuffer, InputBufferLength);
            irp->AssociatedIrp.SystemBuffer = buf;
            if (Kernel::IrpInfo* info = k.irpInfo(irp)) {
                // From here the IRP's record owns the buffer: finishThreadedIrp copies from it and
                // freeIrp releases it.
                info->systemBuffer = buf;
                info->outputBuffer = OutputBuffer;
                info->outputLength = OutputBuffer ? OutputBufferLength : 0;
            }
        }
        irp->UserBuffer = OutputBuffer;
    }
    irp->UserEvent = Event;
    irp->UserIosb = IoStatusBlock;
    irp->IoStatus.Status = STATUS_SUCCESS;
    return irp;
}

NTSTATUS IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp, const WQN_SITE& Site)
{
    ServiceCall service;
    return Kernel::get().callDriver(DeviceObject, Irp, Site);
}

VOID IofCompleteRequest(PIRP Irp, KPRIORITY, const WQN_SITE& Site)
{
    ServiceCall service;
    Kernel::get().completeRequest(Irp, Site);
}

BOOLEAN IoCancelIrp(PIRP Irp, const WQN_SITE& Site)
{
    ServiceCall service;
    return Kernel::get().cancelIrp(Irp, Site);
}

// The lock is modelled by raising to DISPATCH_LEVEL alone; there is no lock variable, and
// releasing it just restores the IRQL.
VOID IoAcquireCancelSpinLock(PKIRQL Irql)
{
    ServiceCall service;
    KeRaiseIrql(DISPATCH_LEVEL, Irql);
}
VOID IoReleaseCancelSpinLock(KIRQL Irql)
{
    ServiceCall service;
    KeLowerIrql(Irql);
}
