// A converter stack without a bus: the driver's functional device object above a host
// device that keeps every request sent to it, so a test completes each one by hand with
// the status and bytes it wants. Used for the engine's exact edge cases; the scenario tests
// use the real bus and converter.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "core/driver.h"
#include "engine/engine.h"
#include "host/kernel/kernel.h"
#include "host/machine.h"
#include "platform/vcomm.h"
#include "records/device_extension.h"
#include "vcomm/port_functions.h"
#include "vcomm/port_record.h"

namespace wqn::testing {

class FakeStack {
public:
    static constexpr USHORT kPacket = 64;

    explicit FakeStack(Machine& m) : m_(m), driver_(m.kernel(), "FakeBus")
    {
        lower_ = driver_.createDevice("", 0, [this](PDEVICE_OBJECT, PIRP irp) { return take(irp); });
        lower_->StackSize = 1;
        fdo_ = driver_.createDevice("", sizeof(DeviceExtension), [](PDEVICE_OBJECT, PIRP) { return STATUS_SUCCESS; });
        ext_ = NC_GetExtension(fdo_);
        std::memset(ext_, 0, sizeof(DeviceExtension));
        ext_->LowerDevice = lower_;
        info_.resize(GET_USBD_INTERFACE_SIZE(3));
        ext_->InterfaceInfo = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(info_.data());
        ext_->InterfaceInfo->NumberOfPipes = 3;
        for (int i = 0; i < 3; ++i) {
            ext_->InterfaceInfo->Pipes[i].PipeHandle = reinterpret_cast<USBD_PIPE_HANDLE>(static_cast<uintptr_t>(0x100 + i));
            ext_->InterfaceInfo->Pipes[i].MaximumPacketSize = i == 0 ? 2 : kPacket;
        }
        // Slot URBs come from pool as the binding allocates them: a request the slot let go
        // of releases its URB itself.
        for (PipeSlot* s : {&ext_->InSlot, &ext_->OutSlot, &ext_->IntSlot}) {
            m_.Call([s] {
                s->Urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, NC_URB_BULK_SIZE, NC_POOL_TAG));
                RtlZeroMemory(s->Urb, NC_URB_BULK_SIZE);
                KeInitializeEvent(&s->Event, NotificationEvent, FALSE);
            });
        }
        port_ = static_cast<OurPort*>(std::calloc(1, sizeof(OurPort)));
        port_->m_Signature = NC_PORT_SIGNATURE;
        std::memcpy(port_->m_szName, "COM9", 5);
        port_->m_pDeviceObject = fdo_;
        port_->m_pInBounce = static_cast<PUCHAR>(NC_Allocate(NC_BOUNCE_AT_CREATE));
        ext_->AttachedPort = port_;
        port_->pNext = pOurPort;
        pOurPort = port_;
    }

    ~FakeStack()
    {
        m_.Call([this] {
            if (port_->m_dwOpen) _Close(handle());
            StopPollTimers();
            StopNotifyTimer();
            ReleasePortBuffers(port_, TRUE);
            for (PipeSlot* s : {&ext_->InSlot, &ext_->OutSlot, &ext_->IntSlot}) {
                if (s->Irp && !held(s->Irp)) IoFreeIrp(s->Irp);
                if (s->Urb) ExFreePool(s->Urb);
            }
        });
        for (OurPort** p = &pOurPort; *p; p = &(*p)->pNext)
            if (*p == port_) { *p = port_->pNext; break; }
        std::free(port_);
    }

    // Opens the port and gives it driver-allocated queues.
    HPORT open(ULONG rx = 1024, ULONG tx = 0)
    {
        return m_.Call([&] {
            LONG err = 0;
            HPORT h = _PreOpen(const_cast<PCHAR>("COM9"), 0, &err);
            EXPECT_NE(h, nullptr) << err;
            EXPECT_TRUE(_Setup(h, nullptr, rx, nullptr, tx));
            return h;
        });
    }

    HPORT handle() const { return reinterpret_cast<HPORT>(&port_->m_pd); }
    OurPort& port() { return *port_; }
    DeviceExtension& ext() { return *ext_; }

    // The requests the host device holds for pipe 0 (interrupt), 1 (bulk IN), 2 (bulk OUT).
    std::vector<PIRP> held(int pipe) const
    {
        std::vector<PIRP> out;
        for (PIRP irp : held_)
            if (currentUrb(irp)->UrbBulkOrInterruptTransfer.PipeHandle == ext_->InterfaceInfo->Pipes[pipe].PipeHandle)
                out.push_back(irp);
        return out;
    }
    bool held(PIRP irp) const { return std::find(held_.begin(), held_.end(), irp) != held_.end(); }
    // The URB of a request the host device holds.
    static PURB currentUrb(PIRP irp)
    {
        return static_cast<PURB>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1);
    }

    // Completes the one request held for `pipe`: IN pipes receive `data`, OUT requests
    // return what they carried. Runs at DISPATCH_LEVEL, as the bus does.
    std::vector<uint8_t> complete(int pipe, NTSTATUS status, std::span<const uint8_t> data = {})
    {
        auto irps = held(pipe);
        EXPECT_EQ(irps.size(), 1u) << "pipe " << pipe;
        if (irps.empty()) return {};
        PIRP irp = irps.front();
        auto& t = currentUrb(irp)->UrbBulkOrInterruptTransfer;
        std::vector<uint8_t> carried;
        if (pipe == 2) {
            auto* p = static_cast<uint8_t*>(t.TransferBuffer);
            carried.assign(p, p + t.TransferBufferLength);
        } else {
            EXPECT_LE(data.size(), t.TransferBufferLength);
            if (!data.empty()) std::memcpy(t.TransferBuffer, data.data(), data.size());
            t.TransferBufferLength = static_cast<ULONG>(data.size());
        }
        finish(irp, status);
        return carried;
    }

    // Completes one particular held request (no data).
    void completeIrp(PIRP irp, NTSTATUS status)
    {
        auto& t = currentUrb(irp)->UrbBulkOrInterruptTransfer;
        if (t.TransferFlags & USBD_TRANSFER_DIRECTION_IN) t.TransferBufferLength = 0;
        finish(irp, status);
    }
    const std::vector<PIRP>& allHeld() const { return held_; }

    // Requests that are cancelled are completed with STATUS_CANCELLED unless this is off.
    bool honourCancel = true;

private:
    NTSTATUS take(PIRP irp)
    {
        held_.push_back(irp);
        IoMarkIrpPending(irp);
        IoSetCancelRoutine(irp, &FakeStack::cancelled);
        current_ = this;
        return STATUS_PENDING;
    }
    static VOID cancelled(PDEVICE_OBJECT, PIRP irp)
    {
        IoReleaseCancelSpinLock(irp->CancelIrql);
        if (current_->honourCancel) current_->finish(irp, STATUS_CANCELLED);
    }
    void finish(PIRP irp, NTSTATUS status)
    {
        held_.erase(std::find(held_.begin(), held_.end(), irp));
        IoSetCancelRoutine(irp, nullptr);
        irp->IoStatus.Status = status;
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        KeLowerIrql(old);
    }

    Machine& m_;
    kernel::HostDriver driver_;
    PDEVICE_OBJECT lower_ = nullptr;
    PDEVICE_OBJECT fdo_ = nullptr;
    DeviceExtension* ext_ = nullptr;
    std::vector<uint8_t> info_;
    std::vector<PIRP> held_;
    OurPort* port_ = nullptr;
    static inline FakeStack* current_ = nullptr;
};

}  // namespace wqn::testing
