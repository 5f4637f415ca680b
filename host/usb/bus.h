// The USB bus of the machine: the host controller with its root hub (host_controller.h),
// one physical device object per plugged-in device, and the bus driver behind those PDOs
// that carries out the URBs a function driver submits in IRP_MJ_INTERNAL_DEVICE_CONTROL /
// IOCTL_INTERNAL_USB_SUBMIT_URB.
//
// Frames are 1 ms scheduler events at DISPATCH_LEVEL; transfers that end in a frame complete
// their IRPs there (IoCompleteRequest at DISPATCH_LEVEL). A pending transfer has a cancel
// routine: IoCancelIrp marks the transfer and returns; at the next frame boundary the host
// controller takes it off its schedule and its IRP completes from that frame with
// STATUS_CANCELLED (URB status USBD_STATUS_CANCELED), unless it ended before (an unplug, an
// abort). An IgnoreCancel fault makes a cancel never complete.
// A request the bus refuses (bad pipe handle, length, function, or a device already gone)
// completes at once, in the caller's context, with TransferBufferLength 0.
//
// What the bus checks of a URB: the function code; pipe handles (a handle from an earlier
// configuration is refused); TransferBufferLength against the pipe's MaximumTransferSize and
// against 65535 on the default pipe; a buffer for every data stage (MDLs are not taken).
// Direction on a bulk or interrupt pipe follows the pipe, whatever TransferFlags says. A
// select-configuration request is read within its pool block and its configuration
// descriptor within min(wTotalLength, its pool block), so a header length or wTotalLength
// that claims more than the caller allocated is never followed.
//
// USBD status to NTSTATUS, the one seam between them:
//   USBD_STATUS_SUCCESS                         STATUS_SUCCESS
//   USBD_STATUS_CANCELED                        STATUS_CANCELLED
//   USBD_STATUS_DEVICE_GONE                     STATUS_DEVICE_NOT_CONNECTED
//   INVALID_PARAMETER / _PIPE_HANDLE / _URB_FUNCTION   STATUS_INVALID_PARAMETER
//   USBD_STATUS_NO_MEMORY                       STATUS_INSUFFICIENT_RESOURCES
//   every other error (stall, halted, babble, short transfer, CRC, no answer)   STATUS_UNSUCCESSFUL
//
// Unplug (or a Remove fault): every pending transfer completes at once with
// STATUS_DEVICE_NOT_CONNECTED / USBD_STATUS_DEVICE_GONE, later URBs fail the same way, and
// then the PnP manager sends IRP_MN_REMOVE_DEVICE to the stack, as Windows 98 does (no
// surprise-removal request). The PDO is deleted once the stack above it has gone.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/kernel/kernel.h"
#include "host/kernel/scheduler.h"
#include "host/usb/function.h"
#include "host/usb/host_controller.h"
#include "host/usb/usbpcap.h"
#include "platform/usb.h"
#include "platform/wdm.h"

namespace wqn {
class Machine;
}

namespace wqn::usb {

struct BusOptions {
    unsigned ports = 4;
    int frameBudget = 1500;  // see HostController::Options
};

// The NTSTATUS a URB's IRP completes with for its USBD status.
NTSTATUS NtStatusOfUsbd(USBD_STATUS status);

class Bus {
public:
    explicit Bus(Machine& machine, BusOptions options = {});
    // Unplugs what is still plugged in (without PnP requests: the driver is gone by now).
    ~Bus();
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    // Plugs a device into `port` (or the lowest free port), enumerates it, creates its PDO
    // (hardware IDs "USB\VID_vvvv&PID_pppp&REV_rrrr" and "USB\VID_vvvv&PID_pppp", location
    // "Port_#000n.Hub_#0001") and reports it to the PnP manager, which adds and starts it if
    // a driver is loaded. Returns the port, or nullopt if the device did not enumerate (or no
    // port is free). Call from the host thread or a kernel thread.
    std::optional<unsigned> plug(std::shared_ptr<Function> function, std::optional<unsigned> port = std::nullopt);
    // Unplugs the device on `port` (see above). Callable from the host thread, a kernel thread
    // or a DISPATCH_LEVEL callback (the removal request then follows in a kernel thread).
    void unplug(unsigned port);

    bool plugged(unsigned port) const;
    PDEVICE_OBJECT pdo(unsigned port) const;
    std::optional<uint8_t> address(unsigned port) const;
    // Ports with a device, in order.
    std::vector<unsigned> ports() const;

    // Faults and statistics of the device on `port`. After an unplug the statistics of the
    // device that was there stay readable until the port is used again.
    void addFault(unsigned port, const Fault& fault);
    void clearFaults(unsigned port);
    EndpointStats stats(unsigned port, uint8_t endpoint) const;
    std::vector<uint8_t> endpoints(unsigned port) const;
    // Completes the transfers a IgnoreCancel fault holds, with STATUS_CANCELLED.
    void releaseHeld(unsigned port);
    // IRPs the bus holds now.
    size_t pendingIrps() const { return pending_.size(); }

    // USB capture of every transfer from now on (replacing any capture in progress); throws
    // std::runtime_error if the file cannot be created.
    void startCapture(const std::filesystem::path& path);
    void stopCapture();
    bool capturing() const { return capture_ != nullptr; }
    // Why the capture stopped being written (the file keeps its whole records); empty while
    // it is written.
    std::string captureError() const { return capture_ ? capture_->error() : captureError_; }

    HostController& controller() { return controller_; }
    kernel::HostDriver& driver() { return driver_; }

    // Used by the PDOs' dispatch and cancel routines.
    NTSTATUS dispatch(unsigned port, PDEVICE_OBJECT pdo, PIRP irp);
    void cancel(PIRP irp);

private:
    struct Pipe {
        uint8_t endpoint = 0;
        EndpointType type = EndpointType::Bulk;
        ULONG maximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
    };
    struct Port {
        unsigned number = 0;
        uint8_t address = 0;
        std::shared_ptr<Function> function;
        PDEVICE_OBJECT pdo = nullptr;
        bool gone = false;
        uint32_t generation = 0;           // of the pipe handles
        std::map<uintptr_t, Pipe> pipes;   // by pipe handle
    };
    struct Pending {
        uint64_t transfer = 0;
        unsigned port = 0;
    };

    NTSTATUS submitUrb(Port& port, PIRP irp, PURB urb);
    NTSTATUS selectConfiguration(Port& port, PIRP irp, PURB urb);
    NTSTATUS controlRequest(Port& port, PIRP irp, PURB urb, const SetupPacket& setup, PVOID buffer, ULONG length,
                            ULONG* lengthOut, std::function<void(Transfer&)> after = {});
    NTSTATUS bulkOrInterrupt(Port& port, PIRP irp, PURB urb);
    NTSTATUS queue(Port& port, PIRP irp, PURB urb, std::unique_ptr<Transfer> t, ULONG* lengthOut,
                   std::function<void(Transfer&)> after);
    NTSTATUS finishNow(PIRP irp, PURB urb, USBD_STATUS status);
    const Pipe* pipe(const Port& port, USBD_PIPE_HANDLE handle) const;
    void deconfigure(Port& port);
    void pnpHook(unsigned port, PDEVICE_OBJECT pdo, PIRP irp);
    void withdraw(unsigned port);
    void scheduleFrame();
    void frame();
    Port* find(unsigned port);
    const Port* find(unsigned port) const;
    size_t bound(const void* block, size_t fallback) const;

    Machine& machine_;
    kernel::Kernel& kernel_;
    kernel::Scheduler& sched_;
    kernel::HostDriver driver_;
    HostController controller_;
    std::map<unsigned, std::unique_ptr<Port>> ports_;
    std::unordered_map<PIRP, Pending> pending_;
    std::map<unsigned, std::map<uint8_t, EndpointStats>> retiredStats_;  // of unplugged devices
    std::unique_ptr<UsbPcapWriter> capture_;
    std::string captureError_;  // of the capture last stopped
    kernel::EventHandle frameEvent_;
    uint32_t nextGeneration_ = 1;
    bool destroying_ = false;
};

} // namespace wqn::usb
