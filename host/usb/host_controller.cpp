#include "host/usb/host_controller.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>

#include "platform/usb.h"

namespace wqn::usb {

struct HostController::Endpoint {
    EndpointInfo info;
    EndpointStats* stats = nullptr;  // the device's statistics of this address
    bool halted = false;
    bool parked = false;       // NAKed; not polled again until the device wakes it
    uint64_t lastPoll = 0;     // frame of the last interrupt poll
    Queue queue;

    // True when a data step would find nothing to do (no transfer, or one waiting for the
    // device to wake the endpoint), known without making the step.
    bool waiting() const { return queue.empty() || (parked && !halted && !queue.front().fault); }
};

struct HostController::Device final : BusPort {
    HostController* controller = nullptr;
    unsigned port = 0;
    uint8_t address = 0;
    std::shared_ptr<Function> function;
    std::vector<uint8_t> deviceDesc;
    std::vector<uint8_t> configDesc;
    uint8_t maxPacket0 = 8;
    std::vector<std::unique_ptr<Endpoint>> endpoints;  // by address, in order; first the default pipe
    // The endpoints by number and direction (addresses with none of the reserved bits set).
    std::array<Endpoint*, 32> index{};
    std::map<uint8_t, EndpointStats> stats;
    struct Armed {
        Fault fault;
        unsigned seen = 0;
        unsigned hits = 0;
    };
    std::vector<Armed> faults;

    static bool indexed(uint8_t a) { return (a & 0x70) == 0; }
    static unsigned slot(uint8_t a) { return (a & 0x0Fu) | (a & 0x80u) >> 3; }
    Endpoint* endpoint(uint8_t a) const
    {
        if (indexed(a))
            return index[slot(a)];
        for (const auto& e : endpoints)
            if (e->info.address == a)
                return e.get();
        return nullptr;
    }
    void reindex()
    {
        index.fill(nullptr);
        for (const auto& e : endpoints)
            if (indexed(e->info.address))
                index[slot(e->info.address)] = e.get();
    }
    Endpoint& defaultPipe() const { return *endpoints.front(); }
    // The endpoint at `a`, made (in address order) if there is none.
    Endpoint& open(uint8_t a)
    {
        auto it = endpoints.begin();
        while (it != endpoints.end() && (*it)->info.address < a)
            ++it;
        if (it != endpoints.end() && (*it)->info.address == a)
            return **it;
        auto e = std::make_unique<Endpoint>();
        e->info.address = a;
        e->stats = &stats[a];
        Endpoint& made = **endpoints.insert(it, std::move(e));
        reindex();
        return made;
    }

    void wake(uint8_t endpointAddress) override
    {
        if (Endpoint* e = endpoint(endpointAddress))
            e->parked = false;
        ++controller->wakes_;
        controller->activity();
    }
};

HostController::Queue& HostController::Queue::operator=(Queue&& o) noexcept
{
    if (this != &o) {
        this->~Queue();
        head_ = o.head_;
        tail_ = o.tail_;
        o.head_ = o.tail_ = nullptr;
    }
    return *this;
}

HostController::Queue::~Queue()
{
    while (head_)
        delete pop();
}

void HostController::Queue::push(Transfer* t)
{
    t->next = nullptr;
    if (tail_)
        tail_->next = t;
    else
        head_ = t;
    tail_ = t;
}

Transfer* HostController::Queue::pop()
{
    Transfer* t = head_;
    head_ = t->next;
    if (!head_)
        tail_ = nullptr;
    t->next = nullptr;
    return t;
}

template <class Pick>
HostController::Queue HostController::Queue::takeOut(Pick pick)
{
    Queue out, keep;
    while (!empty()) {
        Transfer* t = pop();
        (pick(*t) ? out : keep).push(t);
    }
    *this = std::move(keep);
    return out;
}

size_t HostController::Queue::size() const
{
    size_t n = 0;
    for (const Transfer* t = head_; t; t = t->next)
        ++n;
    return n;
}

namespace {

std::array<uint8_t, 8> setupBytes(const SetupPacket& s)
{
    return {s.bmRequestType, s.bRequest, static_cast<uint8_t>(s.wValue), static_cast<uint8_t>(s.wValue >> 8),
            static_cast<uint8_t>(s.wIndex), static_cast<uint8_t>(s.wIndex >> 8),
            static_cast<uint8_t>(s.wLength), static_cast<uint8_t>(s.wLength >> 8)};
}

PcapTransfer pcapType(EndpointType t)
{
    switch (t) {
    case EndpointType::Control: return PcapTransfer::Control;
    case EndpointType::Isochronous: return PcapTransfer::Isochronous;
    case EndpointType::Interrupt: return PcapTransfer::Interrupt;
    case EndpointType::Bulk: break;
    }
    return PcapTransfer::Bulk;
}

} // namespace

HostController::HostController(Options options, std::function<uint64_t()> clock)
    : options_(options), clock_(std::move(clock))
{
}

HostController::~HostController()
{
    while (!devices_.empty())
        detach(devices_.front()->address);
}

// The endpoints a frame serves after the default pipes, after any change of devices or
// endpoints.
void HostController::reschedule()
{
    interrupt_.clear();
    bulk_.clear();
    for (const auto& dev : devices_)
        for (const auto& ep : dev->endpoints) {
            if (ep->info.type == EndpointType::Interrupt)
                interrupt_.emplace_back(dev.get(), ep.get());
            else if (ep->info.type == EndpointType::Bulk)
                bulk_.emplace_back(dev.get(), ep.get());
        }
}

bool HostController::present(uint8_t address) const { return find(address) != nullptr; }

std::optional<uint8_t> HostController::addressOnPort(unsigned port) const
{
    for (const auto& d : devices_)
        if (d->port == port)
            return d->address;
    return std::nullopt;
}

std::span<const uint8_t> HostController::deviceDescriptor(uint8_t address) const
{
    const Device* d = find(address);
    return d ? std::span<const uint8_t>(d->deviceDesc) : std::span<const uint8_t>();
}

std::span<const uint8_t> HostController::configurationDescriptor(uint8_t address) const
{
    const Device* d = find(address);
    return d ? std::span<const uint8_t>(d->configDesc) : std::span<const uint8_t>();
}

// ---- Root hub -------------------------------------------------------------------------

std::optional<uint8_t> HostController::attach(unsigned port, std::shared_ptr<Function> function)
{
    if (port < 1 || port > options_.ports)
        throw std::invalid_argument("no such root hub port");
    return attachAt(port, std::move(function));
}

std::optional<uint8_t> HostController::attachDownstream(unsigned key, std::shared_ptr<Function> function)
{
    if (key < 100)
        throw std::invalid_argument("a port behind a hub is named above 99");
    return attachAt(key, std::move(function));
}

std::optional<uint8_t> HostController::attachAt(unsigned port, std::shared_ptr<Function> function)
{
    if (addressOnPort(port))
        throw std::logic_error("USB port already in use");
    if (!function)
        throw std::invalid_argument("no device");
    uint8_t address = 1;
    while (address < 128 && byAddress_[address])
        ++address;
    if (address == 128)
        return std::nullopt;

    auto dev = std::make_unique<Device>();
    dev->controller = this;
    dev->port = port;
    dev->address = 0;
    dev->function = std::move(function);
    dev->open(0).info = EndpointInfo{0, EndpointType::Control, 8, 0};
    dev->function->attached(*dev);
    if (!enumerate(*dev, address)) {
        dev->function->detached();
        return std::nullopt;
    }
    byAddress_[address] = dev.get();
    auto at = std::find_if(devices_.begin(), devices_.end(), [address](const auto& d) { return d->address > address; });
    devices_.insert(at, std::move(dev));
    reschedule();
    return address;
}

// One control request straight to the device, as the hub driver makes it; recorded like
// every other transfer.
Handshake HostController::directControl(Device& dev, const SetupPacket& setup, uint16_t urbFunction,
                                        std::vector<uint8_t>& in)
{
    auto t = std::make_unique<Transfer>();
    t->id = nextId_++;
    t->type = EndpointType::Control;
    t->in = setup.deviceToHost();
    t->setup = setup;
    t->urbFunction = urbFunction;
    std::vector<uint8_t> buffer(setup.wLength);
    t->buffer = buffer;
    recordSubmit(dev, *t);
    Handshake hs = Handshake::Nak;
    for (unsigned i = 0; i <= options_.enumerationRetries && hs == Handshake::Nak; ++i) {
        in.clear();
        hs = dev.function->control(t->setup, {}, in);
    }
    if (in.size() > setup.wLength)
        in.resize(setup.wLength);
    std::copy(in.begin(), in.end(), buffer.begin());
    t->actual = in.size();
    t->status = hs == Handshake::Ack ? USBD_STATUS_SUCCESS
                : hs == Handshake::Stall ? USBD_STATUS_STALL_PID : USBD_STATUS_DEV_NOT_RESPONDING;
    EndpointStats& st = *dev.defaultPipe().stats;
    if (hs == Handshake::Ack) {
        ++st.transfers;
        st.bytes += in.size();
    } else {
        ++st.errors;
        st.stalls += hs == Handshake::Stall;
    }
    recordComplete(dev.address, *t);
    return hs;
}

std::optional<std::vector<uint8_t>> HostController::controlNow(uint8_t address, const SetupPacket& setup)
{
    Device* dev = find(address);
    if (!dev)
        return std::nullopt;
    std::vector<uint8_t> in;
    const uint16_t function = (setup.bmRequestType & 0x60) == 0x20 ? URB_FUNCTION_CLASS_OTHER : URB_FUNCTION_CONTROL_TRANSFER;
    if (directControl(*dev, setup, function, in) != Handshake::Ack)
        return std::nullopt;
    return in;
}

bool HostController::enumerate(Device& dev, uint8_t address)
{
    auto request = [&](uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue, uint16_t wLength, uint16_t function,
                       std::vector<uint8_t>& in) {
        return directControl(dev, SetupPacket{bmRequestType, bRequest, wValue, 0, wLength}, function, in) ==
               Handshake::Ack;
    };

    std::vector<uint8_t> in;
    // The first read at address 0 only needs bMaxPacketSize0.
    if (!request(0x80, USB_REQUEST_GET_DESCRIPTOR, USB_DEVICE_DESCRIPTOR_TYPE << 8, 64,
                 URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, in) || in.size() < 8)
        return false;
    dev.maxPacket0 = in[7];
    dev.defaultPipe().info.maxPacket = in[7];
    // Reset once more before giving the device its address, as the hub driver does.
    dev.function->attached(dev);
    if (!request(0x00, USB_REQUEST_SET_ADDRESS, address, 0, URB_FUNCTION_CONTROL_TRANSFER, in))
        return false;
    dev.address = address;
    if (!request(0x80, USB_REQUEST_GET_DESCRIPTOR, USB_DEVICE_DESCRIPTOR_TYPE << 8, sizeof(USB_DEVICE_DESCRIPTOR),
                 URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, in) ||
        in.size() < sizeof(USB_DEVICE_DESCRIPTOR) || in[1] != USB_DEVICE_DESCRIPTOR_TYPE)
        return false;
    dev.deviceDesc = in;
    // The configuration is read for the device's identity only: a device that answers it
    // short or not at all still gets its PDO, and its driver finds out for itself.
    if (request(0x80, USB_REQUEST_GET_DESCRIPTOR, USB_CONFIGURATION_DESCRIPTOR_TYPE << 8,
                sizeof(USB_CONFIGURATION_DESCRIPTOR), URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, in) &&
        in.size() >= 4) {
        const uint16_t total = static_cast<uint16_t>(in[2] | in[3] << 8);
        std::vector<uint8_t> first = in;
        if (total > in.size() &&
            !request(0x80, USB_REQUEST_GET_DESCRIPTOR, USB_CONFIGURATION_DESCRIPTOR_TYPE << 8, total,
                     URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, in))
            in = first;
        dev.configDesc = in;
    }
    return true;
}

std::map<uint8_t, EndpointStats> HostController::detach(uint8_t address)
{
    auto it =
        std::find_if(devices_.begin(), devices_.end(), [address](const auto& d) { return d->address == address; });
    if (it == devices_.end())
        return {};
    std::unique_ptr<Device> dev = std::move(*it);
    devices_.erase(it);
    byAddress_[address] = nullptr;
    reschedule();
    dev->function->detached();
    // Complete at once: the device is already forgotten, so whatever a completion routine
    // sends next fails as well.
    for (auto& ep : dev->endpoints)
        failQueue(*dev, *ep, USBD_STATUS_DEVICE_GONE, true);
    return dev->stats;
}

// ---- Endpoints ------------------------------------------------------------------------

void HostController::openEndpoints(uint8_t address, const std::vector<EndpointInfo>& endpoints)
{
    closeEndpoints(address);
    Device* dev = find(address);
    if (!dev)
        return;
    for (const EndpointInfo& e : endpoints) {
        if (e.address == 0)
            continue;
        Endpoint& ep = dev->open(e.address);
        ep.info = e;
        if (ep.info.interval == 0)
            ep.info.interval = 1;
    }
    reschedule();
}

void HostController::closeEndpoints(uint8_t address)
{
    Device* dev = find(address);
    if (!dev)
        return;
    // In address order; each leaves the schedule before its transfers complete, so that
    // what their completions send to it is refused.
    for (unsigned after = 0;;) {
        auto it = std::find_if(dev->endpoints.begin(), dev->endpoints.end(),
                               [after](const auto& e) { return e->info.address > after; });
        if (it == dev->endpoints.end())
            return;
        std::unique_ptr<Endpoint> ep = std::move(*it);
        dev->endpoints.erase(it);
        dev->reindex();
        reschedule();
        after = ep->info.address;
        failQueue(*dev, *ep, USBD_STATUS_CANCELED, true);
        dev = find(address);
        if (!dev)
            return;
    }
}

bool HostController::halted(uint8_t address, uint8_t endpoint) const
{
    const Device* dev = find(address);
    if (!dev)
        return false;
    const Endpoint* ep = dev->endpoint(endpoint);
    return ep && ep->halted;
}

void HostController::clearHalt(uint8_t address, uint8_t endpoint)
{
    Device* dev = find(address);
    if (!dev)
        return;
    if (Endpoint* ep = dev->endpoint(endpoint)) {
        ep->halted = false;
        ep->parked = false;
    }
}

// ---- Faults and statistics ------------------------------------------------------------

void HostController::addFault(uint8_t address, const Fault& fault)
{
    if (Device* dev = find(address))
        dev->faults.push_back({fault});
}

void HostController::clearFaults(uint8_t address)
{
    if (Device* dev = find(address))
        dev->faults.clear();
}

EndpointStats HostController::stats(uint8_t address, uint8_t endpoint) const
{
    const Device* dev = find(address);
    if (!dev)
        return {};
    auto it = dev->stats.find(endpoint);
    return it == dev->stats.end() ? EndpointStats{} : it->second;
}

std::vector<uint8_t> HostController::endpointsWithStats(uint8_t address) const
{
    std::vector<uint8_t> out;
    if (const Device* dev = find(address))
        for (const auto& [a, s] : dev->stats)
            out.push_back(a);
    return out;
}

void HostController::armFault(Device& dev, Transfer& t)
{
    for (Device::Armed& a : dev.faults) {
        if (a.fault.endpoint != t.endpoint)
            continue;
        if (a.fault.request && (t.type != EndpointType::Control || t.setup.bRequest != *a.fault.request))
            continue;
        if (a.seen++ < a.fault.skip)
            continue;
        if (a.fault.count != 0 && a.hits >= a.fault.count)
            continue;
        ++a.hits;
        t.fault = a.fault;
        return;
    }
}

// Applies the transfer's fault as it reaches the head of its queue; true if that ended it.
bool HostController::applyFault(Device& dev, Endpoint& ep, Transfer& t)
{
    t.faultApplied = true;
    switch (t.fault->kind) {
    case FaultKind::Stall:
        ++ep.stats->stalls;
        if (ep.info.type != EndpointType::Control)
            ep.halted = true;
        finish(dev, ep, USBD_STATUS_STALL_PID);
        return true;
    case FaultKind::Error:
        finish(dev, ep, t.fault->usbdStatus);
        return true;
    case FaultKind::Remove:
        removals_.push_back(dev.port);
        return false;
    case FaultKind::IgnoreCancel:
        return false;
    }
    return false;
}

// ---- Transfers ------------------------------------------------------------------------

uint64_t HostController::submit(uint8_t address, Transfer* transfer)
{
    Transfer& t = *transfer;
    t.id = nextId_++;
    t.status = USBD_STATUS_PENDING;
    if (t.type == EndpointType::Control) {
        t.endpoint = 0;
        t.in = t.setup.deviceToHost();
    }
    const uint64_t id = t.id;
    Device* dev = find(address);
    if (!dev) {
        complete(transfer, USBD_STATUS_DEVICE_GONE, address, nullptr);
        return id;
    }
    Endpoint* ep = dev->endpoint(t.endpoint);
    if (!ep || (ep->info.type == EndpointType::Control) != (t.type == EndpointType::Control)) {
        complete(transfer, USBD_STATUS_INVALID_PIPE_HANDLE, address, &dev->stats[t.endpoint]);
        return id;
    }
    if (t.type != EndpointType::Control)
        t.in = (t.endpoint & 0x80) != 0;
    if (!dev->faults.empty())
        armFault(*dev, t);
    if (capture_)
        recordSubmit(*dev, t);
    ep->parked = false;
    ep->queue.push(transfer);
    ++wakes_;
    controlQueued_ |= t.type == EndpointType::Control;
    activity();
    return id;
}

bool HostController::cancel(uint64_t id, int32_t usbdStatus)
{
    for (auto& dev : devices_) {
        for (auto& ep : dev->endpoints) {
            Transfer* t = ep->queue.first();
            while (t && t->id != id)
                t = t->next;
            if (!t)
                continue;
            if (t->fault && t->fault->kind == FaultKind::IgnoreCancel) {
                t->held = true;
                return false;
            }
            if (!t->cancelling) {
                t->cancelling = true;
                cancelsAsked_ = true;
                t->cancelStatus = usbdStatus;
                activity();
            }
            return true;
        }
    }
    return false;
}

// At the frame boundary: the transfers whose cancel was asked for leave their queues and
// complete with the frame's other completions.
void HostController::retireCancelled()
{
    if (!cancelsAsked_)
        return;
    cancelsAsked_ = false;
    for (auto& dev : devices_)
        for (auto& ep : dev->endpoints) {
            Queue out = ep->queue.takeOut([](const Transfer& t) { return t.cancelling; });
            while (!out.empty()) {
                Transfer* t = out.pop();
                complete(t, t->cancelStatus, dev->address, ep->stats);
            }
        }
}

void HostController::abortEndpoint(uint8_t address, uint8_t endpoint, int32_t usbdStatus)
{
    Device* dev = find(address);
    if (!dev)
        return;
    if (Endpoint* ep = dev->endpoint(endpoint))
        failQueue(*dev, *ep, usbdStatus, true);
}

void HostController::releaseHeld(uint8_t address)
{
    Device* dev = find(address);
    if (!dev)
        return;
    for (auto& ep : dev->endpoints) {
        Queue out = ep->queue.takeOut([](const Transfer& t) { return t.held; });
        while (!out.empty())
            complete(out.pop(), USBD_STATUS_CANCELED, address, ep->stats);
    }
}

bool HostController::active() const
{
    for (const auto& dev : devices_) {
        if (!dev->function->idle())
            return true;
        for (const auto& ep : dev->endpoints) {
            if (!ep->queue.empty() && !ep->parked && !ep->queue.front().held)
                return true;
            if (cancelsAsked_)
                for (const Transfer* t = ep->queue.first(); t; t = t->next)
                    if (t->cancelling)
                        return true;
        }
    }
    return false;
}

size_t HostController::pending() const
{
    size_t n = 0;
    for (const auto& dev : devices_)
        for (const auto& ep : dev->endpoints)
            n += ep->queue.size();
    return n;
}

void HostController::failQueue(Device& dev, Endpoint& ep, int32_t usbdStatus, bool heldToo)
{
    Queue fail = ep.queue.takeOut([heldToo](const Transfer& t) { return !t.held || heldToo; });
    while (!fail.empty())
        complete(fail.pop(), usbdStatus, dev.address, ep.stats);
}

// Ends the head transfer of `ep` (inline: every data step that ends a transfer comes here).
[[gnu::always_inline]] inline void HostController::finish(Device& dev, Endpoint& ep, int32_t usbdStatus)
{
    complete(ep.queue.pop(), usbdStatus, dev.address, ep.stats);
}

// Ends a transfer taken off its queue (the controller owns it until it is deleted here or
// by runCompletions()).
[[gnu::always_inline]] inline void HostController::complete(Transfer* t, int32_t usbdStatus, uint8_t address,
                                                            EndpointStats* stats)
{
    t->status = usbdStatus;
    if (stats) {
        if (usbdStatus == USBD_STATUS_SUCCESS)
            ++stats->transfers;
        else if (usbdStatus == USBD_STATUS_CANCELED)
            ++stats->cancels;
        else
            ++stats->errors;
    }
    if (t->captured)
        recordComplete(address, *t);
    if (inFrame_) {
        finished_.push(t);
        return;
    }
    std::unique_ptr<Transfer> owned(t);
    if (t->notify)
        t->notify(t->context, *t);
    else if (t->done)
        t->done(*t);
}

// Inline into runFrame, its one caller.
[[gnu::always_inline]] inline void HostController::runCompletions()
{
    inFrame_ = false;
    // A completion may queue and end more transfers: those complete at once, inside it.
    while (!finished_.empty()) {
        std::unique_ptr<Transfer> t(finished_.pop());
        if (t->notify)
            t->notify(t->context, *t);
        else if (t->done)
            t->done(*t);
    }
}

// ---- Frames ---------------------------------------------------------------------------

HostController::Step HostController::controlStep(Device& dev, Endpoint& ep, int& budget)
{
    if (ep.queue.empty())
        return Step::Idle;
    Transfer& t = ep.queue.front();
    if (t.held || t.cancelling)
        return Step::Idle;
    if (t.fault && !t.faultApplied && applyFault(dev, ep, t))
        return Step::Progress;
    if (t.fault && t.fault->kind == FaultKind::Remove)
        return Step::Idle;  // the device goes at the end of this frame

    const size_t wLength = std::min<size_t>(t.setup.wLength, t.buffer.size());
    const size_t packets = (wLength + dev.maxPacket0 - 1) / std::max<size_t>(dev.maxPacket0, 1);
    const int cost = static_cast<int>(8 + wLength + (2 + packets) * kTransactionOverhead);
    if (cost > budget && budget < options_.frameBudget)
        return Step::Blocked;

    std::vector<uint8_t> in;
    std::span<const uint8_t> out;
    if (!t.in)
        out = t.buffer.first(wLength);
    const Handshake hs = dev.function->control(t.setup, out, in);
    EndpointStats& st = *ep.stats;
    if (hs == Handshake::Nak) {
        ++st.naks;
        budget -= 8 + kTransactionOverhead;
        return Step::Blocked;
    }
    budget -= cost;
    if (hs == Handshake::Stall) {
        ++st.stalls;
        finish(dev, ep, USBD_STATUS_STALL_PID);
        return Step::Progress;
    }
    if (t.in) {
        const size_t n = std::min(in.size(), wLength);
        std::copy_n(in.begin(), n, t.buffer.begin());
        t.actual = n;
    } else {
        t.actual = wLength;
    }
    st.bytes += t.actual;
    // A successful CLEAR_FEATURE(ENDPOINT_HALT) also clears the host side of the halt.
    if (t.setup.bmRequestType == 0x02 && t.setup.bRequest == USB_REQUEST_CLEAR_FEATURE &&
        t.setup.wValue == USB_FEATURE_ENDPOINT_STALL) {
        if (Endpoint* e = dev.endpoint(static_cast<uint8_t>(t.setup.wIndex)))
            e->halted = false;
    }
    finish(dev, ep, USBD_STATUS_SUCCESS);
    return Step::Progress;
}

// Inline into runFrame, which makes a data step on every endpoint with work in each pass.
[[gnu::always_inline]] inline HostController::Step HostController::dataStep(Device& dev, Endpoint& ep, int& budget)
{
    if (ep.queue.empty())
        return Step::Idle;
    Transfer& t = ep.queue.front();
    // One test for the common case: none of held, cancelling, halted, a fault, parked.
    if (t.held | t.cancelling | ep.halted | t.fault.has_value() | ep.parked) [[unlikely]] {
        if (t.held || t.cancelling)
            return Step::Idle;  // a cancel asked for during this frame's completions waits for the next
        if (ep.halted) {
            failQueue(dev, ep, USBD_STATUS_ENDPOINT_HALTED, false);
            return Step::Idle;
        }
        if (t.fault && !t.faultApplied && applyFault(dev, ep, t))
            return Step::Progress;
        if (t.fault && t.fault->kind == FaultKind::Remove)
            return Step::Idle;
        if (ep.parked)
            return Step::Idle;
    }

    const size_t maxPacket = std::max<size_t>(ep.info.maxPacket, 1);
    const size_t remaining = t.buffer.size() - t.actual;
    EndpointStats& st = *ep.stats;

    if (t.in && remaining == 0) {
        finish(dev, ep, USBD_STATUS_SUCCESS);
        return Step::Progress;
    }
    const size_t chunk = t.in ? maxPacket : std::min(maxPacket, remaining);
    // An IN packet larger than a whole frame can carry would never find the room; such an
    // endpoint is read with the room the frame has left, and the device sends at most that.
    const bool oversized = t.in && static_cast<int>(chunk) + kTransactionOverhead > options_.frameBudget;
    if (oversized ? budget <= 2 * kTransactionOverhead : budget < static_cast<int>(chunk) + kTransactionOverhead)
        return Step::Blocked;

    Handshake hs;
    size_t length = 0;
    std::span<uint8_t> scratch;
    if (t.in) {
        const size_t room = oversized ? static_cast<size_t>(budget - kTransactionOverhead) : maxPacket;
        // The buffer is never smaller than a full-speed bulk packet, so that the usual packet
        // is cleared with a store of known size rather than a call.
        constexpr size_t kCommonRoom = 64;
        if (scratch_.size() < std::max(room, kCommonRoom))
            scratch_.resize(std::max(room, kCommonRoom));
        scratch = std::span(scratch_).first(room);
        if (room <= kCommonRoom)
            std::memset(scratch_.data(), 0, kCommonRoom);
        else
            std::fill(scratch.begin(), scratch.end(), uint8_t{0});
        hs = dev.function->in(ep.info.address, scratch, length);
    } else {
        length = chunk;
        hs = dev.function->out(ep.info.address, t.buffer.subspan(t.actual, chunk));
    }
    if (hs == Handshake::Nak) {
        ++st.naks;
        ep.parked = true;
        budget -= kTransactionOverhead;
        return Step::Idle;
    }
    if (hs == Handshake::Stall) {
        ++st.stalls;
        ep.halted = true;
        budget -= kTransactionOverhead;
        finish(dev, ep, USBD_STATUS_STALL_PID);
        return Step::Progress;
    }
    budget -= static_cast<int>(length) + kTransactionOverhead;
    if (t.in) {
        // More than a packet (or than the room the frame had left for it), or more than the
        // buffer holds, is babble: the data is lost.
        if (length > scratch.size() || length > remaining) {
            finish(dev, ep, USBD_STATUS_DATA_OVERRUN);
            return Step::Progress;
        }
        std::copy_n(scratch.begin(), length, t.buffer.begin() + static_cast<ptrdiff_t>(t.actual));
    }
    t.actual += length;
    st.bytes += length;
    if (t.actual == t.buffer.size())
        finish(dev, ep, USBD_STATUS_SUCCESS);
    else if (t.in && length < maxPacket)
        finish(dev, ep, t.shortOk ? USBD_STATUS_SUCCESS : USBD_STATUS_ERROR_SHORT_TRANSFER);
    return Step::Progress;
}

void HostController::runFrame(uint64_t nowNs)
{
    // The frame number follows the clock, also across paused frames (the division only when
    // frames were paused).
    if (nowNs < frameEndNs_ + 1'000'000u) {
        ++frame_;
        frameEndNs_ += 1'000'000u;
    } else {
        frame_ = std::max(frame_ + 1, nowNs / 1'000'000u);
        frameEndNs_ = (frame_ + 1) * 1'000'000u;
    }
    for (auto& dev : devices_)
        dev->function->frame(nowNs);

    inFrame_ = true;
    if (cancelsAsked_)
        retireCancelled();
    int budget = options_.frameBudget;
    if (controlQueued_) {
        controlQueued_ = false;
        for (auto& dev : devices_) {
            Endpoint& ep0 = dev->defaultPipe();
            while (!ep0.queue.empty() && budget > 0 && controlStep(*dev, ep0, budget) == Step::Progress) {
            }
            controlQueued_ |= !ep0.queue.empty();
        }
    }
    for (auto& [dev, ep] : interrupt_) {
        if (ep->queue.empty())
            continue;
        // Polled in every frame: when it was polled last never matters, as every frame is a
        // later one.
        if (ep->info.interval == 1) {
            if (!ep->waiting())
                dataStep(*dev, *ep, budget);
            continue;
        }
        if (frame_ - ep->lastPoll < ep->info.interval)
            continue;
        if (ep->waiting() || dataStep(*dev, *ep, budget) != Step::Blocked)
            ep->lastPoll = frame_;
    }
    // Passes over the bulk endpoints while one makes progress. One that made none in a pass
    // makes none in the next (parked, it stays so; short of bandwidth, it stays so, as the
    // budget only shrinks) unless a device wakes an endpoint in between; so a pass follows
    // only if an endpoint that progressed has more to do, or something woke.
    for (bool again = true; again;) {
        bool progress = false;
        bool more = false;
        const uint32_t wakes = wakes_;
        for (auto& [dev, ep] : bulk_)
            if (!ep->waiting() && dataStep(*dev, *ep, budget) == Step::Progress) {
                progress = true;
                more |= !ep->waiting();
            }
        again = progress && (more || wakes_ != wakes);
    }
    budgetUsed_ += static_cast<uint64_t>(options_.frameBudget - std::max(budget, 0));
    runCompletions();

    if (removals_.empty())
        return;
    std::vector<unsigned> removals = std::move(removals_);
    removals_.clear();
    for (unsigned port : removals) {
        auto address = addressOnPort(port);
        if (!address)
            continue;
        if (removeHandler_)
            removeHandler_(port);
        else
            detach(*address);
    }
}

// ---- Capture --------------------------------------------------------------------------

void HostController::recordSubmit(const Device& dev, Transfer& t)
{
    if (!capture_)
        return;
    t.captured = true;
    PcapRecord r;
    r.timeNs = clock_();
    r.irpId = t.id;
    r.urbFunction = t.urbFunction;
    r.bus = busNumber();
    r.device = dev.address;
    if (t.type == EndpointType::Control) {
        const auto setup = setupBytes(t.setup);
        r.transfer = PcapTransfer::Control;
        r.endpoint = 0x00;
        r.stage = PcapStage::Setup;
        r.data = setup;
        capture_->write(r);
        const size_t wLength = std::min<size_t>(t.setup.wLength, t.buffer.size());
        if (!t.in && wLength > 0) {
            r.stage = PcapStage::Data;
            r.data = t.buffer.first(wLength);
            capture_->write(r);
        }
        return;
    }
    r.transfer = pcapType(t.type);
    r.endpoint = t.endpoint;
    if (!t.in)
        r.data = t.buffer;
    capture_->write(r);
}

void HostController::recordComplete(uint8_t address, const Transfer& t)
{
    if (!capture_)
        return;
    PcapRecord r;
    r.timeNs = clock_();
    r.irpId = t.id;
    r.usbdStatus = t.status;
    r.urbFunction = t.urbFunction;
    r.pdoToFdo = true;
    r.bus = busNumber();
    r.device = address;
    if (t.type == EndpointType::Control) {
        r.transfer = PcapTransfer::Control;
        r.endpoint = t.in ? 0x80 : 0x00;
        if (t.in && t.actual > 0) {
            r.stage = PcapStage::Data;
            r.data = t.buffer.first(t.actual);
            capture_->write(r);
        }
        r.stage = PcapStage::Status;
        r.data = {};
        capture_->write(r);
        return;
    }
    r.transfer = pcapType(t.type);
    r.endpoint = t.endpoint;
    if (t.in)
        r.data = t.buffer.first(t.actual);
    capture_->write(r);
}

} // namespace wqn::usb
