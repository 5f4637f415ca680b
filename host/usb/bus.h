// The USB buses of the machine: host controllers of two root ports each (as the PC chipsets
// of the time had), each its own full-speed bus with its own 1 ms frames and bandwidth
// (host_controller.h), external 4- and 7-port hubs (hub.h) plugged into their ports, one
// physical device object per plugged-in function, and the bus driver behind those PDOs that
// carries out the URBs a function driver submits in IRP_MJ_INTERNAL_DEVICE_CONTROL /
// IOCTL_INTERNAL_USB_SUBMIT_URB.
//
// Ports are named by one number across the machine: root port p of controller c (both from
// 1) is (c-1) * ports + p; port n of the external hub numbered h is h * 100 + n. Root hubs are
// hubs 1 to K; an external hub takes the lowest free number above them when it is plugged in.
// A device's location is "Port_#000n.Hub_#000h" from the port of its own hub.
//
// Hubs are the bus's own: they get no PDO. When a hub is plugged in the hub driver
// configures it, reads its hub descriptor and powers its ports, then keeps a transfer on
// its status change endpoint. A device plugged into a hub port shows there as a connection;
// the hub driver resets the port through the hub, and when the reset has ended enumerates
// the device (in a kernel thread of its own), creates its PDO and reports it. Unplugging a
// hub unplugs every device behind it first.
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
#include "host/usb/hub.h"
#include "host/usb/usbpcap.h"
#include "platform/usb.h"
#include "platform/wdm.h"

namespace wqn {
class Machine;
}

namespace wqn::usb {

struct BusOptions {
    unsigned controllers = 2;  // host controllers, buses 1 to K
    unsigned ports = 2;        // root ports of each (controllers * ports below 100)
    int frameBudget = 1500;    // of each bus; see HostController::Options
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

    // Plugs a device into `port` (or the lowest free root port). On a root port it is
    // enumerated at once; it gets its PDO (hardware IDs "USB\VID_vvvv&PID_pppp&REV_rrrr" and
    // "USB\VID_vvvv&PID_pppp", location "Port_#000n.Hub_#000h"), which is reported to the PnP
    // manager, which adds and starts it if a driver is loaded. Behind a hub it is only
    // connected: the hub driver enumerates it and reports its PDO a few frames later (pdo()
    // is null until then). A hub (HubFunction) gets no PDO. Returns the port, or nullopt if
    // the device did not enumerate on a root port (or no root port is free). Call from the
    // host thread or a kernel thread.
    std::optional<unsigned> plug(std::shared_ptr<Function> function, std::optional<unsigned> port = std::nullopt);
    // A new hub of 4 or 7 ports; returns the port it sits in.
    std::optional<unsigned> plugHub(unsigned hubPorts, std::optional<unsigned> port = std::nullopt);
    // Unplugs the device on `port` (see above); a hub takes every device behind it along.
    // Callable from the host thread, a kernel thread or a DISPATCH_LEVEL callback (the
    // removal request then follows in a kernel thread).
    void unplug(unsigned port);

    // The downstream ports of the hub in `port` (empty if it holds no hub).
    std::vector<unsigned> hubPorts(unsigned port) const;
    bool isHub(unsigned port) const;
    // The controller (0-based) a port belongs to, or nullopt for no such port.
    std::optional<unsigned> controllerOf(unsigned port) const;
    // Root ports, in order.
    std::vector<unsigned> rootPorts() const;
    bool plugged(unsigned port) const;
    PDEVICE_OBJECT pdo(unsigned port) const;
    std::optional<uint8_t> address(unsigned port) const;
    // Ports with a device (hubs and devices not yet enumerated included), in order.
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
    size_t pendingIrps() const { return pending_.size() - freePending_.size(); }

    // USB capture of every transfer from now on (replacing any capture in progress); throws
    // std::runtime_error if the file cannot be created.
    void startCapture(const std::filesystem::path& path);
    void stopCapture();
    bool capturing() const { return capture_ != nullptr; }
    // Why the capture stopped being written (the file keeps its whole records); empty while
    // it is written.
    std::string captureError() const { return capture_ ? capture_->error() : captureError_; }

    HostController& controller(unsigned index = 0) { return *controllers_.at(index).hc; }
    const HostController& controller(unsigned index = 0) const { return *controllers_.at(index).hc; }
    unsigned controllers() const { return static_cast<unsigned>(controllers_.size()); }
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
        unsigned controller = 0;
        uint8_t address = 0;               // 0: connected behind a hub, not enumerated (yet)
        std::shared_ptr<Function> function;
        PDEVICE_OBJECT pdo = nullptr;
        unsigned hub = 0;                  // the number of the hub it holds, if a hub
        bool gone = false;
        uint32_t generation = 0;           // of the pipe handles
        std::vector<std::pair<uintptr_t, Pipe>> pipes;  // by pipe handle (a handful)
    };
    // An IRP the bus holds while its transfer is queued, in a slot that is reused (and stays
    // where it is: its transfer's completion finds it by its address).
    struct Pending {
        Bus* bus = nullptr;
        PIRP irp = nullptr;  // nullptr: the slot is free
        PURB urb = nullptr;
        ULONG* lengthOut = nullptr;
        std::function<void(Transfer&)> after;
        uint64_t transfer = 0;
        unsigned controller = 0;
        uint32_t generation = 0;  // of the slot's use
    };
    struct Controller {
        std::unique_ptr<HostController> hc;
        Bus* bus = nullptr;
        unsigned index = 0;
        kernel::EventHandle frameEvent;  // an object event of kFrameEvent for this Controller
        bool armed = false;              // frameEvent is pending (only frame() and ~Bus end it)
    };
    // The scheduler's object event kind of the frames (the kernel's timers and DPCs have the
    // kinds below): a frame comes a thousand times a second, without a callback to keep.
    static constexpr uint8_t kFrameEvent = 3;
    static_assert(kFrameEvent < kernel::Scheduler::kKinds);
    static void frameDue(void* owner, void* controller);
    // The hub driver's view of one external hub.
    struct Hub {
        unsigned number = 0;
        uint64_t serial = 0;               // tells a hub from a later one with its number
        unsigned port = 0;                 // the bus port it sits in
        unsigned controller = 0;
        uint8_t address = 0;
        std::shared_ptr<HubFunction> function;
        unsigned ports = 0;
        uint8_t interval = 12;
        std::vector<uint8_t> bitmap = std::vector<uint8_t>(1);
    };

    // One interface record of a SELECT_CONFIGURATION request and what the caller's
    // configuration descriptor holds for it.
    struct InterfacePlan {
        PUSBD_INTERFACE_INFORMATION info;
        const USB_INTERFACE_DESCRIPTOR* iface;
        std::vector<const USB_ENDPOINT_DESCRIPTOR*> endpoints;
    };

    NTSTATUS submitUrb(Port& port, PIRP irp, PURB urb);
    NTSTATUS selectConfiguration(Port& port, PIRP irp, PURB urb);
    static std::optional<std::vector<InterfacePlan>> planInterfaces(PURB urb, size_t urbBound, const uint8_t* cfg,
                                                                    size_t cfgLength);
    static InterfacePlan findInterface(PUSBD_INTERFACE_INFORMATION info, const uint8_t* cfg, size_t cfgLength);
    void openConfiguration(unsigned portNumber, uint8_t address, uint8_t value, PURB urb,
                           const std::vector<InterfacePlan>& plans);
    NTSTATUS controlRequest(Port& port, PIRP irp, PURB urb, const SetupPacket& setup, PVOID buffer, ULONG length,
                            ULONG* lengthOut, std::function<void(Transfer&)> after = {});
    NTSTATUS bulkOrInterrupt(Port& port, PIRP irp, PURB urb);
    NTSTATUS controlTransfer(Port& port, PIRP irp, PURB urb);
    NTSTATUS abortPipe(Port& port, PIRP irp, PURB urb);
    NTSTATUS resetPipe(Port& port, PIRP irp, PURB urb);
    NTSTATUS queue(Port& port, PIRP irp, PURB urb, Transfer* t, ULONG* lengthOut,
                   std::function<void(Transfer&)>* after);
    NTSTATUS finishNow(PIRP irp, PURB urb, USBD_STATUS status);
    static void transferDone(void* pending, Transfer& done);
    const Pipe* pipe(const Port& port, USBD_PIPE_HANDLE handle) const;
    void deconfigure(Port& port);
    void pnpHook(unsigned port, PDEVICE_OBJECT pdo, PIRP irp);
    void withdraw(unsigned port);
    void scheduleFrame(unsigned controller);
    kernel::Nanos msFloor(kernel::Nanos t);
    void frame(unsigned controller);
    Port* find(unsigned port) const { return port < byNumber_.size() ? byNumber_[port] : nullptr; }
    const Port* addressed(unsigned port) const;
    Port& addPort(unsigned number, std::unique_ptr<Port> port);
    void erasePort(unsigned number);
    size_t bound(const void* block, size_t fallback) const;
    HostController& hc(const Port& port) { return *controllers_[port.controller].hc; }
    const HostController& hc(const Port& port) const { return *controllers_[port.controller].hc; }

    // Plugging and the hub driver.
    std::optional<unsigned> enumerated(unsigned port, unsigned controller, uint8_t address, std::shared_ptr<Function> function);
    std::optional<unsigned> connectBehindHub(std::shared_ptr<Function> function, unsigned port);
    void startHub(Port& port);
    void configureHub(Port& port);
    Hub* hubByNumber(unsigned number, uint64_t serial);
    std::optional<std::vector<uint8_t>> hubRequest(const Hub& hub, uint8_t bmRequestType, uint8_t bRequest,
                                                   uint16_t wValue, uint16_t wIndex, uint16_t wLength);
    void watchHub(Hub& hub);
    void serviceHub(unsigned number, uint64_t serial, uint8_t bitmap);
    void servicePort(unsigned number, uint64_t serial, unsigned n);
    std::string location(unsigned port) const;
    std::string instance(unsigned port) const;

    Machine& machine_;
    kernel::Kernel& kernel_;
    kernel::Scheduler& sched_;
    kernel::HostDriver driver_;
    BusOptions options_;
    std::vector<Controller> controllers_;
    std::map<unsigned, std::unique_ptr<Port>> ports_;
    // The same, indexed by port number.
    std::vector<Port*> byNumber_;
    std::map<unsigned, std::unique_ptr<Hub>> hubs_;  // by number
    std::vector<std::unique_ptr<Pending>> pending_;
    std::vector<Pending*> freePending_;
    // The millisecond boundary msFloor() found last.
    kernel::Nanos msBoundary_ = 0;
    std::map<unsigned, std::map<uint8_t, EndpointStats>> retiredStats_;  // of unplugged devices
    std::unique_ptr<UsbPcapWriter> capture_;
    std::string captureError_;  // of the capture last stopped
    uint64_t nextHubSerial_ = 1;
    bool destroying_ = false;
};

} // namespace wqn::usb
