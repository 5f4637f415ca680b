#include "tests/kernel/test_drivers.h"

namespace wqn::test {

namespace {
HoldingBus* gBus = nullptr;
} // namespace

HoldingBus::HoldingBus(kernel::Kernel& k) : driver_(k, "testbus")
{
    gBus = this;
    pdo = driver_.createDevice("\\Device\\TestPdo", 0, [this](PDEVICE_OBJECT, PIRP irp) { return dispatch(irp); });
}

NTSTATUS HoldingBus::dispatch(PIRP irp)
{
    majors.push_back(IoGetCurrentIrpStackLocation(irp)->MajorFunction);
    if (onIrp) onIrp(irp);
    if (hold) {
        if (cancelable) IoSetCancelRoutine(irp, Cancel);
        IoMarkIrpPending(irp);
        held.push_back(irp);
        return STATUS_PENDING;
    }
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

VOID HoldingBus::Cancel(PDEVICE_OBJECT, PIRP irp)
{
    IoReleaseCancelSpinLock(irp->CancelIrql);
    std::erase(gBus->held, irp);
    irp->IoStatus.Status = STATUS_CANCELLED;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

bool HoldingBus::completeOne(NTSTATUS s, ULONG_PTR info)
{
    while (!held.empty()) {
        PIRP irp = held.front();
        held.pop_front();
        // The completion side takes the cancel routine back first; if it is already gone,
        // cancellation owns the IRP.
        if (cancelable && !IoSetCancelRoutine(irp, nullptr)) continue;
        irp->IoStatus.Status = s;
        irp->IoStatus.Information = info;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return true;
    }
    return false;
}

namespace passthrough {
namespace {
NTSTATUS SignalEvent(PDEVICE_OBJECT device, PIRP, PVOID context)
{
    static_cast<Extension*>(device->DeviceExtension)->completions++;
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp)
{
    auto* ext = static_cast<Extension*>(device->DeviceExtension);
    PIO_STACK_LOCATION st = IoGetCurrentIrpStackLocation(irp);
    bool wait = st->MajorFunction == IRP_MJ_DEVICE_CONTROL && st->Parameters.DeviceIoControl.IoControlCode == kForwardAndWait;
    IoCopyCurrentIrpStackLocationToNext(irp);
    if (st->MajorFunction == IRP_MJ_PNP && st->MinorFunction == IRP_MN_REMOVE_DEVICE) {
        PDEVICE_OBJECT lower = ext->lower;
        IoDetachDevice(lower);
        IoDeleteDevice(device);
        return IoCallDriver(lower, irp);
    }
    if (!wait) return IoCallDriver(ext->lower, irp);
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoSetCompletionRoutine(irp, SignalEvent, &done, TRUE, TRUE, TRUE);
    if (IoCallDriver(ext->lower, irp) == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    NTSTATUS s = irp->IoStatus.Status;
    irp->IoStatus.Information += 1000;  // shows that this driver had the IRP back
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return s;
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) { return AddTo(driver, pdo) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL; }
} // namespace

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    for (auto& f : driver->MajorFunction) f = Dispatch;
    driver->DriverExtension->AddDevice = AddDevice;
    return STATUS_SUCCESS;
}

PDEVICE_OBJECT AddTo(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    PDEVICE_OBJECT fdo = nullptr;
    if (!NT_SUCCESS(IoCreateDevice(driver, sizeof(Extension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo))) return nullptr;
    auto* ext = static_cast<Extension*>(fdo->DeviceExtension);
    ext->lower = IoAttachDeviceToDeviceStack(fdo, pdo);
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    return fdo;
}
} // namespace passthrough

} // namespace wqn::test
