#include "host/usb/bus.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "host/machine.h"
#include "host/pnp/pnp_manager.h"

namespace wqn::usb {

namespace {

std::string hex4(unsigned v)
{
    char b[8];
    std::snprintf(b, sizeof b, "%04X", v & 0xFFFF);
    return b;
}

std::string hex2(unsigned v)
{
    char b[4];
    std::snprintf(b, sizeof b, "%02x", v & 0xFF);
    return b;
}

// Completes an IRP at DISPATCH_LEVEL, as a host controller's completion path does. Already
// there (a frame), the service's preemption points on the way in are none; the one on the
// way out is kept. Inline: it ends every transfer.
[[gnu::always_inline]] inline void completeAtDispatch(kernel::Kernel& kernel, PIRP irp)
{
    if (kernel.scheduler().irql() >= DISPATCH_LEVEL) {
        kernel.completeRequest(irp, std::source_location::current());
        kernel::ServicePreemptionPoint();
        return;
    }
    // Below it, the services as a driver calls them, each with its preemption points.
    (void)KeGetCurrentIrql();
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    KeLowerIrql(old);
}

// Runs fn at DISPATCH_LEVEL (completions of transfers that end outside a frame).
template <class F>
void atDispatch(F&& fn)
{
    if (KeGetCurrentIrql() >= DISPATCH_LEVEL) {
        fn();
        return;
    }
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    fn();
    KeLowerIrql(old);
}

VOID PdoCancel(PDEVICE_OBJECT, PIRP irp)
{
    IoReleaseCancelSpinLock(irp->CancelIrql);
    if (Machine* m = Machine::current())
        if (Bus* bus = m->find<Bus>())
            bus->cancel(irp);
}

pnp::PdoIdentity identityOf(std::span<const uint8_t> device, std::span<const uint8_t> config, std::string instance,
                            std::string location)
{
    const unsigned vid = device[8] | device[9] << 8;
    const unsigned pid = device[10] | device[11] << 8;
    const unsigned rev = device[12] | device[13] << 8;
    unsigned cls = device[4], sub = device[5], proto = device[6];
    if (cls == 0) {
        // Class defined per interface: take the first interface's.
        const auto* first = USBD_ParseDescriptors(const_cast<uint8_t*>(config.data()), static_cast<ULONG>(config.size()),
                                                  const_cast<uint8_t*>(config.data()), USB_INTERFACE_DESCRIPTOR_TYPE);
        if (first && first->bLength >= sizeof(USB_INTERFACE_DESCRIPTOR)) {
            const auto* i = reinterpret_cast<const USB_INTERFACE_DESCRIPTOR*>(first);
            cls = i->bInterfaceClass;
            sub = i->bInterfaceSubClass;
            proto = i->bInterfaceProtocol;
        }
    }
    pnp::PdoIdentity id;
    const std::string base = "USB\\VID_" + hex4(vid) + "&PID_" + hex4(pid);
    id.deviceId = base;
    id.hardwareIds = {base + "&REV_" + hex4(rev), base};
    const std::string c = "USB\\Class_" + hex2(cls);
    id.compatibleIds = {c + "&SubClass_" + hex2(sub) + "&Prot_" + hex2(proto), c + "&SubClass_" + hex2(sub), c};
    id.instanceId = std::move(instance);
    id.location = std::move(location);
    return id;
}

// The URB functions the bus carries, each with its family (how a request of the family
// becomes a transfer) and, for the standard control requests, the setup packet's type and
// recipient bits and its bRequest.
enum class UrbFamily : uint8_t {
    SelectConfiguration,
    BulkOrInterrupt,
    Descriptor,     // GET_DESCRIPTOR
    VendorClass,    // a vendor or class request; the caller gives the rest
    Status,         // GET_STATUS
    Feature,        // SET_FEATURE / CLEAR_FEATURE
    Configuration,  // GET_CONFIGURATION
    Control,        // a raw setup packet
    AbortPipe,
    ResetPipe,
    FrameNumber,
};

struct UrbFunction {
    USHORT function;
    UrbFamily family;
    uint8_t requestType = 0;  // direction, type and recipient of the setup packet
    uint8_t request = 0;      // bRequest, where the family has one
};

constexpr uint8_t kIn = BMREQUEST_DEVICE_TO_HOST;
constexpr uint8_t kGetDescriptor = USB_REQUEST_GET_DESCRIPTOR;

constexpr UrbFunction kUrbFunctions[] = {
    {URB_FUNCTION_SELECT_CONFIGURATION, UrbFamily::SelectConfiguration},
    {URB_FUNCTION_ABORT_PIPE, UrbFamily::AbortPipe},
    {URB_FUNCTION_GET_CURRENT_FRAME_NUMBER, UrbFamily::FrameNumber},
    {URB_FUNCTION_CONTROL_TRANSFER, UrbFamily::Control},
    {URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, UrbFamily::BulkOrInterrupt},
    {URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, UrbFamily::Descriptor, kIn | BMREQUEST_TO_DEVICE, kGetDescriptor},
    {URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE, UrbFamily::Descriptor, kIn | BMREQUEST_TO_INTERFACE, kGetDescriptor},
    {URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT, UrbFamily::Descriptor, kIn | BMREQUEST_TO_ENDPOINT, kGetDescriptor},
    {URB_FUNCTION_SET_FEATURE_TO_DEVICE, UrbFamily::Feature, BMREQUEST_TO_DEVICE, USB_REQUEST_SET_FEATURE},
    {URB_FUNCTION_SET_FEATURE_TO_INTERFACE, UrbFamily::Feature, BMREQUEST_TO_INTERFACE, USB_REQUEST_SET_FEATURE},
    {URB_FUNCTION_SET_FEATURE_TO_ENDPOINT, UrbFamily::Feature, BMREQUEST_TO_ENDPOINT, USB_REQUEST_SET_FEATURE},
    {URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE, UrbFamily::Feature, BMREQUEST_TO_DEVICE, USB_REQUEST_CLEAR_FEATURE},
    {URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE, UrbFamily::Feature, BMREQUEST_TO_INTERFACE, USB_REQUEST_CLEAR_FEATURE},
    {URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT, UrbFamily::Feature, BMREQUEST_TO_ENDPOINT, USB_REQUEST_CLEAR_FEATURE},
    {URB_FUNCTION_GET_STATUS_FROM_DEVICE, UrbFamily::Status, kIn | BMREQUEST_TO_DEVICE, USB_REQUEST_GET_STATUS},
    {URB_FUNCTION_GET_STATUS_FROM_INTERFACE, UrbFamily::Status, kIn | BMREQUEST_TO_INTERFACE, USB_REQUEST_GET_STATUS},
    {URB_FUNCTION_GET_STATUS_FROM_ENDPOINT, UrbFamily::Status, kIn | BMREQUEST_TO_ENDPOINT, USB_REQUEST_GET_STATUS},
    {URB_FUNCTION_VENDOR_DEVICE, UrbFamily::VendorClass, BMREQUEST_VENDOR | BMREQUEST_TO_DEVICE},
    {URB_FUNCTION_VENDOR_INTERFACE, UrbFamily::VendorClass, BMREQUEST_VENDOR | BMREQUEST_TO_INTERFACE},
    {URB_FUNCTION_VENDOR_ENDPOINT, UrbFamily::VendorClass, BMREQUEST_VENDOR | BMREQUEST_TO_ENDPOINT},
    {URB_FUNCTION_VENDOR_OTHER, UrbFamily::VendorClass, BMREQUEST_VENDOR | BMREQUEST_TO_OTHER},
    {URB_FUNCTION_CLASS_DEVICE, UrbFamily::VendorClass, BMREQUEST_CLASS | BMREQUEST_TO_DEVICE},
    {URB_FUNCTION_CLASS_INTERFACE, UrbFamily::VendorClass, BMREQUEST_CLASS | BMREQUEST_TO_INTERFACE},
    {URB_FUNCTION_CLASS_ENDPOINT, UrbFamily::VendorClass, BMREQUEST_CLASS | BMREQUEST_TO_ENDPOINT},
    {URB_FUNCTION_CLASS_OTHER, UrbFamily::VendorClass, BMREQUEST_CLASS | BMREQUEST_TO_OTHER},
    {URB_FUNCTION_RESET_PIPE, UrbFamily::ResetPipe},
    {URB_FUNCTION_GET_CONFIGURATION, UrbFamily::Configuration, kIn, USB_REQUEST_GET_CONFIGURATION},
};

// Each function code's row of kUrbFunctions (-1: none), so that a URB finds its row in one step.
constexpr size_t kUrbCodes = 64;
constexpr std::array<int8_t, kUrbCodes> kUrbRow = [] {
    std::array<int8_t, kUrbCodes> rows{};
    rows.fill(-1);
    for (size_t i = 0; i < std::size(kUrbFunctions); ++i) {
        if (kUrbFunctions[i].function >= kUrbCodes)
            throw "a URB function code beyond the row table";
        if (rows[kUrbFunctions[i].function] < 0)
            rows[kUrbFunctions[i].function] = static_cast<int8_t>(i);
    }
    return rows;
}();

const UrbFunction* urbFunction(USHORT function)
{
    if (function >= kUrbCodes || kUrbRow[function] < 0)
        return nullptr;
    return &kUrbFunctions[kUrbRow[function]];
}

// The families whose URB has a data buffer, its TransferBufferLength at the same offset as
// the bulk transfer's.
bool movesData(UrbFamily f)
{
    switch (f) {
    case UrbFamily::BulkOrInterrupt:
    case UrbFamily::Descriptor:
    case UrbFamily::VendorClass:
    case UrbFamily::Status:
    case UrbFamily::Configuration:
    case UrbFamily::Control:
        return true;
    default:
        return false;
    }
}

// A standard, vendor or class request of the table: its setup packet (wLength follows the
// data stage) and its data stage.
struct StandardRequest {
    SetupPacket setup;
    PVOID buffer = nullptr;
    ULONG length = 0;
    ULONG* lengthOut = nullptr;
};

StandardRequest standardRequest(const UrbFunction& f, URB& urb)
{
    switch (f.family) {
    case UrbFamily::Descriptor: {
        auto& d = urb.UrbControlDescriptorRequest;
        return {{f.requestType, f.request, static_cast<uint16_t>(d.DescriptorType << 8 | d.Index), d.LanguageId, 0},
                d.TransferBuffer,
                d.TransferBufferLength,
                &d.TransferBufferLength};
    }
    case UrbFamily::VendorClass: {
        auto& v = urb.UrbControlVendorClassRequest;
        const uint8_t dir = (v.TransferFlags & USBD_TRANSFER_DIRECTION_IN) ? BMREQUEST_DEVICE_TO_HOST : 0;
        const auto type = static_cast<uint8_t>(dir | f.requestType | (v.RequestTypeReservedBits & 0x1C));
        return {{type, v.Request, v.Value, v.Index, 0},
                v.TransferBuffer,
                v.TransferBufferLength,
                &v.TransferBufferLength};
    }
    case UrbFamily::Status: {
        auto& g = urb.UrbControlGetStatusRequest;
        return {{f.requestType, f.request, 0, g.Index, 0},
                g.TransferBuffer,
                g.TransferBufferLength,
                &g.TransferBufferLength};
    }
    case UrbFamily::Feature: {
        auto& r = urb.UrbControlFeatureRequest;
        return {{f.requestType, f.request, r.FeatureSelector, r.Index, 0}};
    }
    default: {
        auto& g = urb.UrbControlGetConfigurationRequest;
        return {{f.requestType, f.request, 0, 0, 0}, g.TransferBuffer, g.TransferBufferLength, &g.TransferBufferLength};
    }
    }
}

} // namespace

NTSTATUS NtStatusOfUsbd(USBD_STATUS status)
{
    switch (status) {
    case USBD_STATUS_SUCCESS: return STATUS_SUCCESS;
    case USBD_STATUS_CANCELED: return STATUS_CANCELLED;
    case USBD_STATUS_DEVICE_GONE: return STATUS_DEVICE_NOT_CONNECTED;
    case USBD_STATUS_INVALID_PARAMETER:
    case USBD_STATUS_INVALID_PIPE_HANDLE:
    case USBD_STATUS_INVALID_URB_FUNCTION: return STATUS_INVALID_PARAMETER;
    case USBD_STATUS_NO_MEMORY: return STATUS_INSUFFICIENT_RESOURCES;
    default: return USBD_SUCCESS(status) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    }
}

Bus::Bus(Machine& machine, BusOptions options)
    : machine_(machine),
      kernel_(machine.kernel()),
      sched_(machine.scheduler()),
      driver_(machine.kernel(), "USBHUB"),
      options_(options)
{
    if (options.controllers < 1 || options.ports < 1 || options.controllers * options.ports >= 100)
        throw std::invalid_argument("a bus has 1 to 99 root ports in all");
    // The frames' events name their Controller, which stays where it is.
    controllers_.reserve(options.controllers);
    sched_.setObjectHandler(kFrameEvent, &Bus::frameDue, nullptr);
    for (unsigned c = 0; c < options.controllers; ++c) {
        HostController::Options o{options.ports, options.frameBudget, 1000, static_cast<uint16_t>(c + 1)};
        controllers_.push_back(
            Controller{std::make_unique<HostController>(o, [this] { return sched_.now(); }), this, c, {}});
        HostController& hc = *controllers_.back().hc;
        hc.onActivity([this, c] { scheduleFrame(c); });
        hc.onRemoveRequested([this, c](unsigned key) { unplug(key >= 100 ? key : c * options_.ports + key); });
    }
}

Bus::~Bus()
{
    destroying_ = true;
    for (Controller& c : controllers_) {
        sched_.cancel(c.frameEvent);
        c.armed = false;
        c.hc->setFrameArmed(false);
    }
    for (auto& entry : ports_) {
        auto& p = entry.second;  // a named reference: clang 14 cannot capture a structured binding
        if (!p->gone && p->address)
            atDispatch([&] { hc(*p).detach(p->address); });
        p->gone = true;
        if (p->pdo && p->pdo->AttachedDevice == nullptr)
            driver_.deleteDevice(p->pdo);
        p->pdo = nullptr;
    }
    for (Controller& c : controllers_)
        c.hc->setCapture(nullptr);
}

Bus::Port& Bus::addPort(unsigned number, std::unique_ptr<Port> port)
{
    if (byNumber_.size() <= number)
        byNumber_.resize(number + 1);
    byNumber_[number] = port.get();
    return *(ports_[number] = std::move(port));
}

void Bus::erasePort(unsigned number)
{
    if (number < byNumber_.size())
        byNumber_[number] = nullptr;
    ports_.erase(number);
}

std::string Bus::location(unsigned port) const
{
    const unsigned hub = port >= 100 ? port / 100 : (port - 1) / options_.ports + 1;
    const unsigned n = port >= 100 ? port % 100 : (port - 1) % options_.ports + 1;
    char loc[40];
    std::snprintf(loc, sizeof loc, "Port_#%04u.Hub_#%04u", n, hub);
    return loc;
}

std::string Bus::instance(unsigned port) const
{
    const unsigned hub = port >= 100 ? port / 100 : (port - 1) / options_.ports + 1;
    const unsigned n = port >= 100 ? port % 100 : (port - 1) % options_.ports + 1;
    return "5&" + std::to_string(hub) + "&0&" + std::to_string(n);
}

std::optional<unsigned> Bus::controllerOf(unsigned port) const
{
    if (port >= 1 && port <= options_.controllers * options_.ports)
        return (port - 1) / options_.ports;
    if (auto it = hubs_.find(port / 100); port >= 100 && it != hubs_.end() && port % 100 >= 1 &&
                                          port % 100 <= it->second->ports)
        return it->second->controller;
    return std::nullopt;
}

std::vector<unsigned> Bus::rootPorts() const
{
    std::vector<unsigned> out;
    for (unsigned n = 1; n <= options_.controllers * options_.ports; ++n)
        out.push_back(n);
    return out;
}

bool Bus::isHub(unsigned port) const
{
    const Port* p = find(port);
    return p && p->hub != 0;
}

std::vector<unsigned> Bus::hubPorts(unsigned port) const
{
    std::vector<unsigned> out;
    const Port* p = find(port);
    if (!p || !p->hub)
        return out;
    if (auto it = hubs_.find(p->hub); it != hubs_.end())
        for (unsigned n = 1; n <= it->second->ports; ++n)
            out.push_back(p->hub * 100 + n);
    return out;
}

// ---- Plug and unplug ------------------------------------------------------------------

std::optional<unsigned> Bus::plug(std::shared_ptr<Function> function, std::optional<unsigned> port)
{
    if (!port) {
        for (unsigned n : rootPorts())
            if (!find(n)) {
                port = n;
                break;
            }
        if (!port)
            return std::nullopt;
    }
    const auto controller = controllerOf(*port);
    if (!controller)
        throw std::invalid_argument("no USB port " + std::to_string(*port));
    if (find(*port))
        throw std::logic_error("USB port " + std::to_string(*port) + " is in use");
    if (*port >= 100)
        return connectBehindHub(std::move(function), *port);
    const unsigned root = (*port - 1) % options_.ports + 1;
    const auto address = controllers_[*controller].hc->attach(root, function);
    if (!address)
        return std::nullopt;
    return enumerated(*port, *controller, *address, std::move(function));
}

std::optional<unsigned> Bus::plugHub(unsigned hubPorts, std::optional<unsigned> port)
{
    return plug(std::make_shared<HubFunction>(hubPorts), port);
}

// A device has its address on `port`: a hub is set going, anything else gets its PDO.
std::optional<unsigned> Bus::enumerated(unsigned n, unsigned controller, uint8_t address, std::shared_ptr<Function> function)
{
    retiredStats_.erase(n);
    Port* p = find(n);
    if (!p) {
        auto fresh = std::make_unique<Port>();
        p = fresh.get();
        addPort(n, std::move(fresh));
    }
    p->number = n;
    p->controller = controller;
    p->address = address;
    p->function = std::move(function);
    scheduleFrame(controller);
    if (std::dynamic_pointer_cast<HubFunction>(p->function)) {
        startHub(*p);
        return n;
    }
    HostController& h = hc(*p);
    p->pdo = pnp::CreateBusPdo(
        driver_, identityOf(h.deviceDescriptor(address), h.configurationDescriptor(address), instance(n), location(n)),
        {}, [this, n](PDEVICE_OBJECT pdo, PIRP irp) { pnpHook(n, pdo, irp); });
    if (p->pdo) {
        // The PnP manager's dispatch answers the PDO's PnP and power IRPs; every other IRP
        // comes straight here.
        auto& device = kernel::Kernel::host(p->pdo);
        device.hostDispatch = [this, n, pnpDispatch = std::move(device.hostDispatch)](PDEVICE_OBJECT pdo, PIRP irp) {
            const UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
            if (major == IRP_MJ_PNP || major == IRP_MJ_POWER)
                return pnpDispatch(pdo, irp);
            return dispatch(n, pdo, irp);
        };
    }
    if (!p->pdo) {
        // No device object for it (pool ran out): the device was never there for PnP. In a
        // root port the port is free again; behind a hub it stays in its socket, without a
        // PDO, until it is unplugged.
        atDispatch([&] { h.detach(address); });
        p->address = 0;
        if (n < 100)
            erasePort(n);
        return std::nullopt;
    }
    machine_.pnp().reportDevice(p->pdo);
    return n;
}

void Bus::unplug(unsigned port)
{
    Port* p = find(port);
    if (!p || p->gone)
        return;
    // What is behind a hub goes first.
    if (p->hub)
        for (unsigned down : hubPorts(port))
            unplug(down);
    p = find(port);
    if (!p || p->gone)
        return;
    p->gone = true;
    p->pipes.clear();
    if (p->address)
        atDispatch([&] { retiredStats_[port] = hc(*p).detach(p->address); });
    if (p->hub)
        hubs_.erase(p->hub);
    if (port >= 100)
        if (auto it = hubs_.find(port / 100); it != hubs_.end())
            it->second->function->disconnect(port % 100);
    // The removal request runs in a kernel thread; a DISPATCH_LEVEL caller (a frame) cannot
    // wait for it, so it is handed to a thread of its own.
    if (!sched_.inKernelThread() && sched_.irql() >= kernel::kDispatchLevel)
        sched_.spawn("usb-removal", [this, port] { withdraw(port); });
    else
        withdraw(port);
}

void Bus::withdraw(unsigned port)
{
    Port* p = find(port);
    if (!p)
        return;
    PDEVICE_OBJECT pdo = p->pdo;
    if (pdo)
        machine_.pnp().withdrawDevice(pdo);
    p = find(port);
    if (!p || p->pdo != pdo)
        return;
    if (pdo && pdo->AttachedDevice == nullptr) {
        driver_.deleteDevice(pdo);
        p->pdo = nullptr;
    }
    // A stack that did not detach keeps its PDO (the verifier reports the driver's device).
    if (!p->pdo)
        erasePort(port);
}

// ---- The hub driver -------------------------------------------------------------------

// Behind a hub a device is first only a connection on the hub's port; the hub driver takes
// it from there.
std::optional<unsigned> Bus::connectBehindHub(std::shared_ptr<Function> function, unsigned port)
{
    Hub& hub = *hubs_.at(port / 100);
    retiredStats_.erase(port);
    auto p = std::make_unique<Port>();
    p->number = port;
    p->controller = hub.controller;
    p->function = std::move(function);
    addPort(port, std::move(p));
    hub.function->connect(port % 100);
    return port;
}

Bus::Hub* Bus::hubByNumber(unsigned number, uint64_t serial)
{
    auto it = hubs_.find(number);
    return it != hubs_.end() && it->second->serial == serial ? it->second.get() : nullptr;
}

std::optional<std::vector<uint8_t>> Bus::hubRequest(const Hub& hub, uint8_t bmRequestType, uint8_t bRequest,
                                                    uint16_t wValue, uint16_t wIndex, uint16_t wLength)
{
    std::optional<std::vector<uint8_t>> r;
    atDispatch([&] {
        r = controllers_[hub.controller].hc->controlNow(hub.address,
                                                        SetupPacket{bmRequestType, bRequest, wValue, wIndex, wLength});
    });
    return r;
}

// Configures a hub that has its address, reads its hub descriptor, powers its ports and
// starts watching its status change endpoint.
void Bus::startHub(Port& port)
{
    // All in one go at DISPATCH_LEVEL: no frame (and no unplug) comes between the steps.
    atDispatch([&] { configureHub(port); });
}

void Bus::configureHub(Port& port)
{
    unsigned number = options_.controllers + 1;
    while (hubs_.count(number))
        ++number;
    auto hub = std::make_unique<Hub>();
    hub->number = number;
    hub->serial = nextHubSerial_++;
    hub->port = port.number;
    hub->controller = port.controller;
    hub->address = port.address;
    hub->function = std::static_pointer_cast<HubFunction>(port.function);
    // The status change endpoint, from the configuration descriptor.
    const auto config = hc(port).configurationDescriptor(port.address);
    for (size_t i = 0; i + 2 <= config.size() && config[i] >= 2; i += config[i])
        if (config[i + 1] == USB_ENDPOINT_DESCRIPTOR_TYPE && i + 7 <= config.size() && config[i + 2] == hub::kStatusEndpoint)
            hub->interval = config[i + 6];
    Hub& h = *hub;
    if (!hubRequest(h, 0x00, USB_REQUEST_SET_CONFIGURATION, 1, 0, 0))
        return;
    const auto descriptor = hubRequest(h, 0xA0, USB_REQUEST_GET_DESCRIPTOR, hub::kDescriptorType << 8, 0, 9);
    if (!descriptor || descriptor->size() < 7 || (*descriptor)[1] != hub::kDescriptorType)
        return;
    h.ports = std::min<unsigned>((*descriptor)[2], 7);
    if (!hubRequest(h, 0xA0, USB_REQUEST_GET_STATUS, 0, 0, 4))
        return;
    port.hub = number;
    hubs_[number] = std::move(hub);
    for (unsigned n = 1; n <= h.ports; ++n)
        hubRequest(h, 0x23, USB_REQUEST_SET_FEATURE, hub::kPortPower, static_cast<uint16_t>(n), 0);
    controllers_[h.controller].hc->openEndpoints(h.address, {{hub::kStatusEndpoint, EndpointType::Interrupt, 1, h.interval}});
    watchHub(h);
}

// Keeps one transfer on the hub's status change endpoint; each bitmap it brings is handled in
// a kernel thread, which sends the next transfer when it is done.
void Bus::watchHub(Hub& hub)
{
    auto t = std::make_unique<Transfer>();
    t->type = EndpointType::Interrupt;
    t->endpoint = hub::kStatusEndpoint;
    t->buffer = hub.bitmap;
    t->urbFunction = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    const unsigned number = hub.number;
    const uint64_t serial = hub.serial;
    t->done = [this, number, serial](Transfer& done) {
        Hub* h = hubByNumber(number, serial);
        if (!h || done.status != USBD_STATUS_SUCCESS || done.actual == 0 || destroying_)
            return;  // the hub went (or failed): its watch ends
        const uint8_t bitmap = h->bitmap[0];
        sched_.spawn("usb-hub", [this, number, serial, bitmap] { serviceHub(number, serial, bitmap); });
    };
    HostController& h = *controllers_[hub.controller].hc;
    atDispatch([&] { h.submit(hub.address, std::move(t)); });
}

void Bus::serviceHub(unsigned number, uint64_t serial, uint8_t bitmap)
{
    for (unsigned n = 1; n <= 7; ++n)
        if (bitmap & (1u << n))
            servicePort(number, serial, n);
    if (Hub* hub = hubByNumber(number, serial))
        watchHub(*hub);
}

// One port whose status changed: acknowledge the changes; a new connection is reset, and a
// port whose reset has ended has its device enumerated. The hub, or the device, may go at
// any step (a frame runs whenever the level drops), so each step finds them again.
void Bus::servicePort(unsigned number, uint64_t serial, unsigned n)
{
    const unsigned id = number * 100 + n;
    auto request = [&](uint8_t type, uint8_t req, uint16_t value, uint16_t length) -> std::optional<std::vector<uint8_t>> {
        const Hub* hub = hubByNumber(number, serial);
        if (!hub || n > hub->ports)
            return std::nullopt;
        return hubRequest(*hub, type, req, value, static_cast<uint16_t>(n), length);
    };
    auto waiting = [&] {
        const Port* p = find(id);
        return p && !p->gone && p->address == 0;
    };
    const auto st = request(0xA3, USB_REQUEST_GET_STATUS, 0, 4);
    if (!st || st->size() < 4)
        return;
    const uint16_t status = static_cast<uint16_t>((*st)[0] | (*st)[1] << 8);
    const uint16_t change = static_cast<uint16_t>((*st)[2] | (*st)[3] << 8);
    if (change & hub::kChangeConnection) {
        request(0x23, USB_REQUEST_CLEAR_FEATURE, hub::kCPortConnection, 0);
        if (status & hub::kStatusConnection && waiting())
            request(0x23, USB_REQUEST_SET_FEATURE, hub::kPortReset, 0);
    }
    if (change & hub::kChangeEnable)
        request(0x23, USB_REQUEST_CLEAR_FEATURE, hub::kCPortEnable, 0);
    if (!(change & hub::kChangeReset))
        return;
    request(0x23, USB_REQUEST_CLEAR_FEATURE, hub::kCPortReset, 0);
    if (!(status & hub::kStatusEnable))
        return;
    // Addressed and recorded in one step, so that an unplug finds the address to detach.
    bool failed = false;
    atDispatch([&] {
        Port* p = find(id);
        if (!hubByNumber(number, serial) || !p || p->gone || p->address)
            return;
        const auto address = controllers_[p->controller].hc->attachDownstream(id, p->function);
        failed = !address;
        if (address)
            p->address = *address;
    });
    if (failed) {
        // It stays in its socket, disabled, without a PDO, until it is unplugged.
        request(0x23, USB_REQUEST_CLEAR_FEATURE, hub::kPortEnable, 0);
        return;
    }
    Port* p = find(id);
    if (p && !p->gone && p->address && !p->pdo)
        enumerated(id, p->controller, p->address, p->function);
}

bool Bus::plugged(unsigned port) const
{
    const Port* p = find(port);
    return p && !p->gone;
}

PDEVICE_OBJECT Bus::pdo(unsigned port) const
{
    const Port* p = find(port);
    return p ? p->pdo : nullptr;
}

std::optional<uint8_t> Bus::address(unsigned port) const
{
    const Port* p = addressed(port);
    return p ? std::optional<uint8_t>(p->address) : std::nullopt;
}

// The port if a device with an address is plugged in there.
const Bus::Port* Bus::addressed(unsigned port) const
{
    const Port* p = find(port);
    return p && !p->gone && p->address != 0 ? p : nullptr;
}

std::vector<unsigned> Bus::ports() const
{
    std::vector<unsigned> out;
    for (const auto& [n, p] : ports_)
        if (!p->gone)
            out.push_back(n);
    return out;
}

// ---- Faults, statistics, capture ------------------------------------------------------

void Bus::addFault(unsigned port, const Fault& fault)
{
    if (const Port* p = addressed(port))
        hc(*p).addFault(p->address, fault);
}

void Bus::clearFaults(unsigned port)
{
    if (const Port* p = addressed(port))
        hc(*p).clearFaults(p->address);
}

EndpointStats Bus::stats(unsigned port, uint8_t endpoint) const
{
    if (const Port* p = addressed(port))
        return hc(*p).stats(p->address, endpoint);
    auto r = retiredStats_.find(port);
    if (r == retiredStats_.end())
        return {};
    auto e = r->second.find(endpoint);
    return e == r->second.end() ? EndpointStats{} : e->second;
}

std::vector<uint8_t> Bus::endpoints(unsigned port) const
{
    if (const Port* p = addressed(port))
        return hc(*p).endpointsWithStats(p->address);
    std::vector<uint8_t> out;
    if (auto r = retiredStats_.find(port); r != retiredStats_.end())
        for (const auto& [e, s] : r->second)
            out.push_back(e);
    return out;
}

void Bus::releaseHeld(unsigned port)
{
    if (const Port* p = addressed(port))
        atDispatch([&] { hc(*p).releaseHeld(p->address); });
}

void Bus::startCapture(const std::filesystem::path& path)
{
    auto writer = std::make_unique<UsbPcapWriter>(path);
    for (Controller& c : controllers_)
        c.hc->setCapture(writer.get());
    capture_ = std::move(writer);
}

void Bus::stopCapture()
{
    captureError_ = capture_ ? capture_->error() : std::string();
    for (Controller& c : controllers_)
        c.hc->setCapture(nullptr);
    capture_.reset();
}

// ---- Frames ---------------------------------------------------------------------------

// Each controller has its own frame clock: a 1 ms DPC at the millisecond boundaries while
// the controller has something that a frame can move.
void Bus::scheduleFrame(unsigned controller)
{
    Controller& c = controllers_[controller];
    if (destroying_ || c.armed)
        return;
    const kernel::Nanos next = msFloor(sched_.now()) + kernel::kMs;
    c.frameEvent = sched_.atFor(next, &c, kFrameEvent);
    c.armed = true;
    c.hc->setFrameArmed(true);
}

// The millisecond boundary at or before `t`; while frames run that is the boundary found
// before or the next one, so no division is needed (a call on the 32-bit build).
kernel::Nanos Bus::msFloor(kernel::Nanos t)
{
    const kernel::Nanos since = t - msBoundary_;  // wraps to a large value before it
    if (since >= 2 * kernel::kMs)
        msBoundary_ = t / kernel::kMs * kernel::kMs;
    else if (since >= kernel::kMs)
        msBoundary_ += kernel::kMs;
    return msBoundary_;
}

void Bus::frameDue(void*, void* controller)
{
    const Controller& c = *static_cast<const Controller*>(controller);
    c.bus->frame(c.index);
}

void Bus::frame(unsigned controller)
{
    Controller& c = controllers_[controller];
    c.frameEvent = {};
    c.armed = false;
    c.hc->setFrameArmed(false);
    c.hc->runFrame(sched_.now());
    // A completion of the frame's may have armed the next one already.
    if (!c.armed && c.hc->active())
        scheduleFrame(controller);
}

// ---- The PDO --------------------------------------------------------------------------

void Bus::pnpHook(unsigned port, PDEVICE_OBJECT, PIRP irp)
{
    const PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    if (s->MajorFunction != IRP_MJ_PNP || s->MinorFunction != IRP_MN_REMOVE_DEVICE)
        return;
    // The function driver has let go of the device: end what it left queued and forget
    // the configuration (the device itself is reset when it is next configured).
    if (Port* p = find(port); p && !p->gone)
        deconfigure(*p);
}

void Bus::deconfigure(Port& port)
{
    port.pipes.clear();
    ++port.generation;
    atDispatch([&] { hc(port).closeEndpoints(port.address); });
}

// Inline into the PDO's dispatch function.
[[gnu::always_inline]] inline NTSTATUS Bus::dispatch(unsigned portNumber, PDEVICE_OBJECT, PIRP irp)
{
    const PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    Port* port = find(portNumber);
    NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
    if (s->MajorFunction == IRP_MJ_INTERNAL_DEVICE_CONTROL && port) {
        switch (s->Parameters.DeviceIoControl.IoControlCode) {
        case IOCTL_INTERNAL_USB_SUBMIT_URB: {
            const auto urb = static_cast<PURB>(s->Parameters.Others.Argument1);
            // Most URBs are bulk and interrupt transfers: those go there in one test.
            if (urb && !port->gone && urb->UrbHeader.Length >= sizeof(struct _URB_HEADER) &&
                urb->UrbHeader.Function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) {
                urb->UrbHeader.Status = USBD_STATUS_PENDING;
                return bulkOrInterrupt(*port, irp, urb);
            }
            return submitUrb(*port, irp, urb);
        }
        case IOCTL_INTERNAL_USB_GET_PORT_STATUS:
            if (auto* out = static_cast<PULONG>(s->Parameters.Others.Argument1)) {
                *out = port->gone ? 0 : (USBD_PORT_ENABLED | USBD_PORT_CONNECTED);
                status = STATUS_SUCCESS;
            } else {
                status = STATUS_INVALID_PARAMETER;
            }
            break;
        default:
            break;
        }
    } else if (s->MajorFunction == IRP_MJ_CREATE || s->MajorFunction == IRP_MJ_CLOSE ||
               s->MajorFunction == IRP_MJ_CLEANUP) {
        status = STATUS_SUCCESS;
    }
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Completes a request that ends before anything reaches the device: no bytes were moved.
NTSTATUS Bus::finishNow(PIRP irp, PURB urb, USBD_STATUS status)
{
    if (urb) {
        urb->UrbHeader.Status = status;
        const UrbFunction* f = urbFunction(urb->UrbHeader.Function);
        if (!USBD_SUCCESS(status) && f && movesData(f->family) &&
            urb->UrbHeader.Length >= offsetof(struct _URB_BULK_OR_INTERRUPT_TRANSFER, TransferBuffer))
            urb->UrbBulkOrInterruptTransfer.TransferBufferLength = 0;
    }
    const NTSTATUS nt = NtStatusOfUsbd(status);
    irp->IoStatus.Status = nt;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return nt;
}

const Bus::Pipe* Bus::pipe(const Port& port, USBD_PIPE_HANDLE handle) const
{
    const auto h = reinterpret_cast<uintptr_t>(handle);
    for (const auto& [key, pipe] : port.pipes)
        if (key == h)
            return &pipe;
    return nullptr;
}

// How many bytes at `block` the bus may read or write: the size of its pool block when it
// is one (a caller's length field may say more than it allocated), else `fallback`.
size_t Bus::bound(const void* block, size_t fallback) const
{
    const auto& blocks = kernel_.poolBlocks();
    auto it = blocks.find(const_cast<void*>(block));
    return it == blocks.end() ? fallback : std::min(fallback, it->second.size);
}

NTSTATUS Bus::submitUrb(Port& port, PIRP irp, PURB urb)
{
    if (urb == nullptr)
        return finishNow(irp, nullptr, USBD_STATUS_INVALID_PARAMETER);
    if (port.gone)
        return finishNow(irp, urb, USBD_STATUS_DEVICE_GONE);

    auto& h = urb->UrbHeader;
    if (h.Length < sizeof(struct _URB_HEADER))
        return finishNow(irp, urb, USBD_STATUS_INVALID_PARAMETER);
    h.Status = USBD_STATUS_PENDING;
    const UrbFunction* f = urbFunction(h.Function);
    if (!f)
        return finishNow(irp, urb, USBD_STATUS_INVALID_URB_FUNCTION);
    switch (f->family) {
    case UrbFamily::SelectConfiguration:
        return selectConfiguration(port, irp, urb);
    case UrbFamily::BulkOrInterrupt:
        return bulkOrInterrupt(port, irp, urb);
    case UrbFamily::Control:
        return controlTransfer(port, irp, urb);
    case UrbFamily::AbortPipe:
        return abortPipe(port, irp, urb);
    case UrbFamily::ResetPipe:
        return resetPipe(port, irp, urb);
    case UrbFamily::FrameNumber:
        // Start-of-frame packets go out every millisecond, also while the bus has nothing to
        // schedule in them.
        urb->UrbGetCurrentFrameNumber.FrameNumber = static_cast<ULONG>(sched_.now() / kernel::kMs);
        return finishNow(irp, urb, USBD_STATUS_SUCCESS);
    default: {
        const StandardRequest r = standardRequest(*f, *urb);
        return controlRequest(port, irp, urb, r.setup, r.buffer, r.length, r.lengthOut);
    }
    }
}

NTSTATUS Bus::controlTransfer(Port& port, PIRP irp, PURB urb)
{
    auto& c = urb->UrbControlTransfer;
    const uint8_t* b = c.SetupPacket;
    const auto word = [b](int at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); };
    const SetupPacket setup{b[0], b[1], word(2), word(4), word(6)};
    // The address and the configuration belong to the bus.
    if ((setup.bmRequestType & 0x60) == 0 &&
        (setup.bRequest == USB_REQUEST_SET_ADDRESS || setup.bRequest == USB_REQUEST_SET_CONFIGURATION))
        return finishNow(irp, urb, USBD_STATUS_INVALID_PARAMETER);
    if (setup.wLength > c.TransferBufferLength)
        return finishNow(irp, urb, USBD_STATUS_INVALID_PARAMETER);
    return controlRequest(port, irp, urb, setup, c.TransferBuffer, setup.wLength, &c.TransferBufferLength);
}

NTSTATUS Bus::abortPipe(Port& port, PIRP irp, PURB urb)
{
    const Pipe* p = pipe(port, urb->UrbPipeRequest.PipeHandle);
    if (!p)
        return finishNow(irp, urb, USBD_STATUS_INVALID_PIPE_HANDLE);
    const uint8_t ep = p->endpoint;
    atDispatch([&] { hc(port).abortEndpoint(port.address, ep, USBD_STATUS_CANCELED); });
    return finishNow(irp, urb, USBD_STATUS_SUCCESS);
}

NTSTATUS Bus::resetPipe(Port& port, PIRP irp, PURB urb)
{
    const Pipe* p = pipe(port, urb->UrbPipeRequest.PipeHandle);
    if (!p)
        return finishNow(irp, urb, USBD_STATUS_INVALID_PIPE_HANDLE);
    const uint8_t ep = p->endpoint;
    const uint8_t address = port.address;
    // The host side of the halt goes whatever the device answers to CLEAR_FEATURE.
    const SetupPacket setup{BMREQUEST_TO_ENDPOINT, USB_REQUEST_CLEAR_FEATURE, USB_FEATURE_ENDPOINT_STALL, ep, 0};
    HostController* controller = &hc(port);
    return controlRequest(port, irp, urb, setup, nullptr, 0, nullptr,
                          [controller, address, ep](Transfer&) { controller->clearHalt(address, ep); });
}

NTSTATUS Bus::controlRequest(Port& port, PIRP irp, PURB urb, const SetupPacket& setupIn, PVOID buffer, ULONG length,
                             ULONG* lengthOut, std::function<void(Transfer&)> after)
{
    if (length > 0xFFFF || (length > 0 && buffer == nullptr))
        return finishNow(irp, urb, USBD_STATUS_INVALID_PARAMETER);
    auto* t = new Transfer;
    t->type = EndpointType::Control;
    t->setup = setupIn;
    t->setup.wLength = static_cast<uint16_t>(length);
    t->urbFunction = urb->UrbHeader.Function;
    if (length > 0)
        t->buffer = std::span(static_cast<uint8_t*>(buffer), length);
    return queue(port, irp, urb, t, lengthOut, &after);
}

// Inline into the PDO's dispatch: most URBs are these.
[[gnu::always_inline]] inline NTSTATUS Bus::bulkOrInterrupt(Port& port, PIRP irp, PURB urb)
{
    auto& b = urb->UrbBulkOrInterruptTransfer;
    const Pipe* p = pipe(port, b.PipeHandle);
    if (!p)
        return finishNow(irp, urb, USBD_STATUS_INVALID_PIPE_HANDLE);
    // Isochronous transfers are not carried; a control endpoint is no bulk pipe.
    if (p->type != EndpointType::Bulk && p->type != EndpointType::Interrupt)
        return finishNow(irp, urb, USBD_STATUS_INVALID_PARAMETER);
    if (b.TransferBufferLength > p->maximumTransferSize || (b.TransferBufferLength > 0 && b.TransferBuffer == nullptr))
        return finishNow(irp, urb, USBD_STATUS_INVALID_PARAMETER);
    auto* t = new Transfer;
    t->type = p->type;
    t->endpoint = p->endpoint;
    t->shortOk = (b.TransferFlags & USBD_SHORT_TRANSFER_OK) != 0;
    t->urbFunction = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    if (b.TransferBufferLength > 0)
        t->buffer = std::span(static_cast<uint8_t*>(b.TransferBuffer), b.TransferBufferLength);
    return queue(port, irp, urb, t, &b.TransferBufferLength, nullptr);
}

// Queues a transfer (made with new; the controller takes it) for the IRP: pending, with a
// cancel routine, until the transfer ends. Inline: every transfer comes this way.
[[gnu::always_inline]] inline NTSTATUS Bus::queue(Port& port, PIRP irp, PURB urb, Transfer* t, ULONG* lengthOut,
                                                  std::function<void(Transfer&)>* after)
{
    IoMarkIrpPending(irp);
    IoSetCancelRoutine(irp, PdoCancel);
    if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
        delete t;
        urb->UrbHeader.Status = USBD_STATUS_CANCELED;
        irp->IoStatus.Status = STATUS_CANCELLED;
        irp->IoStatus.Information = 0;
        completeAtDispatch(kernel_, irp);
        return STATUS_PENDING;
    }
    Pending* slot;
    if (!freePending_.empty()) {
        slot = freePending_.back();
        freePending_.pop_back();
    } else {
        pending_.push_back(std::make_unique<Pending>());
        slot = pending_.back().get();
        slot->bus = this;
    }
    // Registered first: the transfer may end inside submit().
    Pending& p = *slot;
    p.irp = irp;
    p.urb = urb;
    p.lengthOut = lengthOut;
    if (after && *after)
        p.after = std::move(*after);
    p.transfer = 0;
    p.controller = port.controller;
    const uint32_t generation = ++p.generation;
    t->notify = &Bus::transferDone;
    t->context = slot;
    const uint64_t id = hc(port).submit(port.address, t);
    if (p.irp && p.generation == generation)
        p.transfer = id;
    return STATUS_PENDING;
}

void Bus::transferDone(void* pending, Transfer& done)
{
    Pending& p = *static_cast<Pending*>(pending);
    Bus& bus = *p.bus;
    const PIRP irp = p.irp;
    const PURB urb = p.urb;
    ULONG* const lengthOut = p.lengthOut;
    p.irp = nullptr;
    bus.freePending_.push_back(&p);
    IoSetCancelRoutine(irp, nullptr);
    if (p.after) {
        const std::function<void(Transfer&)> after = std::move(p.after);
        p.after = nullptr;
        after(done);
    }
    if (lengthOut) {
        // The URB may lie at any address (it is byte-packed; a vendor request's URB
        // follows its data bytes): store without assuming alignment.
        const auto moved = static_cast<ULONG>(done.actual);
        std::memcpy(lengthOut, &moved, sizeof moved);
    }
    urb->UrbHeader.Status = done.status;
    irp->IoStatus.Status = done.status == USBD_STATUS_SUCCESS ? STATUS_SUCCESS : NtStatusOfUsbd(done.status);
    irp->IoStatus.Information = 0;
    completeAtDispatch(bus.kernel_, irp);
}

void Bus::cancel(PIRP irp)
{
    auto it = std::find_if(pending_.begin(), pending_.end(), [irp](const auto& p) { return p->irp == irp; });
    if (it == pending_.end())
        return;
    // The controller takes the transfer off its schedule at the next frame boundary and the
    // IRP completes from that frame, unless the transfer ends first or the device holds it.
    controllers_[(*it)->controller].hc->cancel((*it)->transfer, USBD_STATUS_CANCELED);
}

// ---- Configuration --------------------------------------------------------------------

NTSTATUS Bus::selectConfiguration(Port& port, PIRP irp, PURB urb)
{
    auto& sc = urb->UrbSelectConfiguration;
    const size_t urbBound = bound(urb, SIZE_MAX);
    if (urb->UrbHeader.Length < offsetof(struct _URB_SELECT_CONFIGURATION, Interface) ||
        urbBound < offsetof(struct _URB_SELECT_CONFIGURATION, Interface))
        return finishNow(irp, urb, USBD_STATUS_INVALID_PARAMETER);

    const uint8_t address = port.address;
    if (sc.ConfigurationDescriptor == nullptr) {
        deconfigure(port);
        const SetupPacket setup{0, USB_REQUEST_SET_CONFIGURATION, 0, 0, 0};
        return controlRequest(port, irp, urb, setup, nullptr, 0, nullptr);
    }

    // The configuration as the caller gave it, never read past its pool block.
    const auto* cfg = reinterpret_cast<const uint8_t*>(sc.ConfigurationDescriptor);
    const size_t cfgLength = bound(cfg, sc.ConfigurationDescriptor->wTotalLength);
    if (cfgLength < sizeof(USB_CONFIGURATION_DESCRIPTOR) || cfg[1] != USB_CONFIGURATION_DESCRIPTOR_TYPE)
        return finishNow(irp, urb, USBD_STATUS_INVALID_PARAMETER);
    auto plans = planInterfaces(urb, urbBound, cfg, cfgLength);
    if (!plans)
        return finishNow(irp, urb, USBD_STATUS_INVALID_PARAMETER);

    // The host side changes only once the device has accepted the configuration.
    deconfigure(port);
    const uint8_t value = cfg[5];
    const unsigned portNumber = port.number;
    auto after = [this, plans = std::move(*plans), portNumber, address, value, urb](Transfer& t) {
        if (t.status == USBD_STATUS_SUCCESS)
            openConfiguration(portNumber, address, value, urb, plans);
    };
    const SetupPacket setup{0, USB_REQUEST_SET_CONFIGURATION, value, 0, 0};
    return controlRequest(port, irp, urb, setup, nullptr, 0, nullptr, std::move(after));
}

// The interface records of a SELECT_CONFIGURATION request, each matched with its interface
// in the caller's configuration descriptor; nullopt if the request is not sound.
std::optional<std::vector<Bus::InterfacePlan>> Bus::planInterfaces(PURB urb, size_t urbBound, const uint8_t* cfg,
                                                                   size_t cfgLength)
{
    std::vector<InterfacePlan> plans;
    auto* at = reinterpret_cast<uint8_t*>(&urb->UrbSelectConfiguration.Interface);
    const auto* urbBytes = reinterpret_cast<const uint8_t*>(urb);
    const unsigned interfaces = std::max<unsigned>(1, cfg[4]);
    for (unsigned n = 0; n < interfaces; ++n) {
        const size_t offset = static_cast<size_t>(at - urbBytes);
        auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(at);
        // The first interface record is always there; more are taken only while they lie
        // inside the request (its length field, and its pool block).
        const size_t limit = n == 0 ? urbBound : std::min<size_t>(urbBound, urb->UrbHeader.Length);
        constexpr size_t head = offsetof(USBD_INTERFACE_INFORMATION, Pipes);
        if (limit < offset + head || info->Length < head || limit < offset + info->Length) {
            if (n == 0)
                return std::nullopt;
            break;
        }
        InterfacePlan plan = findInterface(info, cfg, cfgLength);
        if (!plan.iface || info->Length < GET_USBD_INTERFACE_SIZE(static_cast<ULONG>(plan.endpoints.size())))
            return std::nullopt;
        plans.push_back(std::move(plan));
        at += info->Length;
    }
    return plans;
}

// Finds the interface of `info` in the caller's descriptor; its endpoints follow it.
// Endpoints it declares but the descriptor does not hold get no pipe: NumberOfPipes says
// what is there.
Bus::InterfacePlan Bus::findInterface(PUSBD_INTERFACE_INFORMATION info, const uint8_t* cfg, size_t cfgLength)
{
    InterfacePlan plan{info, nullptr, {}};
    for (size_t i = 0; i + 2 <= cfgLength && cfg[i] >= 2 && i + cfg[i] <= cfgLength; i += cfg[i]) {
        if (!plan.iface) {
            if (cfg[i + 1] == USB_INTERFACE_DESCRIPTOR_TYPE && cfg[i] >= sizeof(USB_INTERFACE_DESCRIPTOR) &&
                cfg[i + 2] == info->InterfaceNumber && cfg[i + 3] == info->AlternateSetting)
                plan.iface = reinterpret_cast<const USB_INTERFACE_DESCRIPTOR*>(cfg + i);
            continue;
        }
        if (cfg[i + 1] == USB_INTERFACE_DESCRIPTOR_TYPE)
            break;
        if (cfg[i + 1] == USB_ENDPOINT_DESCRIPTOR_TYPE && cfg[i] >= sizeof(USB_ENDPOINT_DESCRIPTOR) &&
            plan.endpoints.size() < plan.iface->bNumEndpoints)
            plan.endpoints.push_back(reinterpret_cast<const USB_ENDPOINT_DESCRIPTOR*>(cfg + i));
    }
    return plan;
}

// The device has accepted configuration `value`: the caller's interface records get their
// handles and pipes, and the controller opens the endpoints.
void Bus::openConfiguration(unsigned portNumber, uint8_t address, uint8_t value, PURB urb,
                            const std::vector<InterfacePlan>& plans)
{
    Port* p = find(portNumber);
    if (!p || p->gone)
        return;
    const uint32_t generation = ++p->generation;
    std::vector<EndpointInfo> open;
    for (const InterfacePlan& plan : plans) {
        PUSBD_INTERFACE_INFORMATION info = plan.info;
        const auto n = static_cast<ULONG>(plan.endpoints.size());
        info->Length = static_cast<USHORT>(GET_USBD_INTERFACE_SIZE(n));
        info->Class = plan.iface->bInterfaceClass;
        info->SubClass = plan.iface->bInterfaceSubClass;
        info->Protocol = plan.iface->bInterfaceProtocol;
        const uint32_t interfaceNumber = plan.iface->bInterfaceNumber;
        info->InterfaceHandle = reinterpret_cast<USBD_INTERFACE_HANDLE>(
            static_cast<uintptr_t>(0x1F000000u | (generation & 0xFFF) << 12 | address << 4 | interfaceNumber));
        info->NumberOfPipes = n;
        for (ULONG i = 0; i < n; ++i) {
            const USB_ENDPOINT_DESCRIPTOR* e = plan.endpoints[i];
            PUSBD_PIPE_INFORMATION pi = info->Pipes + i;
            const auto type = static_cast<EndpointType>(e->bmAttributes & USB_ENDPOINT_TYPE_MASK);
            const uintptr_t handle = 0x5B000000u | (generation & 0xFFF) << 12 | static_cast<uintptr_t>(address) << 8 |
                                     e->bEndpointAddress;
            pi->MaximumPacketSize = e->wMaxPacketSize;
            pi->EndpointAddress = e->bEndpointAddress;
            pi->Interval = e->bInterval;
            pi->PipeType = static_cast<USBD_PIPE_TYPE>(type);
            pi->PipeHandle = reinterpret_cast<USBD_PIPE_HANDLE>(handle);
            const ULONG max = pi->MaximumTransferSize ? pi->MaximumTransferSize : USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
            const Pipe made{e->bEndpointAddress, type, max};
            auto at = std::find_if(p->pipes.begin(), p->pipes.end(),
                                   [handle](const auto& q) { return q.first == handle; });
            if (at != p->pipes.end())
                at->second = made;
            else
                p->pipes.emplace_back(handle, made);
            open.push_back(EndpointInfo{e->bEndpointAddress, type, static_cast<uint16_t>(e->wMaxPacketSize & 0x7FF),
                                        e->bInterval});
        }
    }
    hc(*p).openEndpoints(address, open);
    urb->UrbSelectConfiguration.ConfigurationHandle = reinterpret_cast<USBD_CONFIGURATION_HANDLE>(
        static_cast<uintptr_t>(0x1C000000u | (generation & 0xFFF) << 12 | address << 4 | (value & 0xF)));
}

} // namespace wqn::usb
