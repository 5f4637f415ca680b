// The emulated converter: USB requests, the three data endpoints, and the timed serial line.
#include "device/converter.h"

#include <algorithm>
#include <iomanip>
#include <ostream>

namespace wqn::device {

using usb::Handshake;
using usb::SetupPacket;

namespace {

constexpr uint8_t kTypeMask = 0x60;
constexpr uint8_t kTypeStandard = 0x00;
constexpr uint8_t kTypeVendor = 0x40;

// Standard requests (USB 1.1 chapter 9).
constexpr uint8_t kGetStatus = 0;
constexpr uint8_t kClearFeature = 1;
constexpr uint8_t kSetFeature = 3;
constexpr uint8_t kSetAddress = 5;
constexpr uint8_t kGetDescriptor = 6;
constexpr uint8_t kGetConfiguration = 8;
constexpr uint8_t kSetConfiguration = 9;
constexpr uint8_t kGetInterface = 10;
constexpr uint8_t kSetInterface = 11;
constexpr uint16_t kFeatureEndpointHalt = 0;
constexpr uint16_t kFeatureRemoteWakeup = 1;

struct StandardName {
    uint8_t request;
    std::string_view name;
};
constexpr std::array<StandardName, 9> kStandardNames{{
    {kGetStatus, "GET_STATUS"},
    {kClearFeature, "CLEAR_FEATURE"},
    {kSetFeature, "SET_FEATURE"},
    {kSetAddress, "SET_ADDRESS"},
    {kGetDescriptor, "GET_DESCRIPTOR"},
    {kGetConfiguration, "GET_CONFIGURATION"},
    {kSetConfiguration, "SET_CONFIGURATION"},
    {kGetInterface, "GET_INTERFACE"},
    {kSetInterface, "SET_INTERFACE"},
}};

std::string_view standardName(uint8_t request) {
    for (const StandardName& s : kStandardNames)
        if (s.request == request)
            return s.name;
    return "UNKNOWN";
}

// Appends at most wLength bytes of `bytes`, as a device-to-host data stage.
void reply(std::vector<uint8_t>& in, const SetupPacket& s, std::span<const uint8_t> bytes) {
    size_t n = std::min<size_t>(s.wLength, bytes.size());
    in.insert(in.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
}

} // namespace

// The command set's handlers; names and directions come from the command set's table.
const std::array<Converter::VendorCommand, 7> Converter::kVendorCommands{{
    {NC_VENDOR_GET_MODEM_STATUS, &Converter::getModemStatus},
    {NC_VENDOR_SET_BAUD_RATE, &Converter::setBaudRate},
    {NC_VENDOR_SET_LINE_CONTROL, &Converter::setLineControl},
    {NC_VENDOR_SEND_IMMEDIATE, &Converter::sendImmediate},
    {NC_VENDOR_SET_MODEM_CONTROL, &Converter::setModemControl},
    {NC_VENDOR_SET_AUX, &Converter::setAux},
    {NC_VENDOR_SET_CTS_HANDSHAKE, &Converter::setCtsHandshake},
}};
static_assert(std::size(NC_VendorRequests) == 7, "a handler for every request of the command set");

const Converter::VendorCommand* Converter::findVendorCommand(uint8_t bRequest) {
    for (const VendorCommand& c : kVendorCommands)
        if (c.request == bRequest)
            return &c;
    return nullptr;
}

std::string_view Converter::vendorCommandName(uint8_t bRequest) {
    return NC_VendorRequestName(bRequest);
}

std::ostream& operator<<(std::ostream& os, const VendorCall& c) {
    std::ios_base::fmtflags flags = os.flags();
    os << std::hex << "{bmRequestType 0x" << unsigned(c.bmRequestType) << ", bRequest " << std::dec
       << unsigned(c.bRequest);
    if (const NC_VENDOR_REQUEST* r = NC_FindVendorRequest(c.bRequest))
        os << " " << r->Name;
    os << ", wValue " << c.wValue << ", wIndex " << c.wIndex << ", wLength "
       << c.wLength << ", data [" << std::hex;
    for (size_t i = 0; i < c.data.size(); ++i)
        os << (i ? " " : "") << "0x" << unsigned(c.data[i]);
    os << "]}";
    os.flags(flags);
    return os;
}

// ---------------------------------------------------------------------------------------
// Construction, power and bus state
// ---------------------------------------------------------------------------------------

Converter::Converter(ConverterOptions options)
    : options_(std::move(options)),
      receiver_({[this](std::span<const ReceivedChar> chars) { received(chars); },
                 [this](uint64_t) { ++counters_.breaksDetected; }, [this](const ReceivedRun& run) { received(run); }}),
      txFifo_(options_.txFifoSize), immediate_(options_.immediateQueueSize), rxFifo_(options_.rxFifoSize),
      rxTimes_(options_.rxFifoSize)
{
    // Endpoint roles come from the first interface; every endpoint of every interface exists.
    for (const InterfaceSet& i : options_.descriptors.interfaces)
        for (const EndpointDescriptor& e : i.endpoints)
            if (!endpoint(e.bEndpointAddress))
                endpoints_.push_back({e.bEndpointAddress, EndpointState{&e}});
    if (!options_.descriptors.interfaces.empty()) {
        uint8_t other = 0;
        for (const EndpointDescriptor& e : options_.descriptors.interfaces.front().endpoints) {
            bool in = e.bEndpointAddress & 0x80;
            uint8_t type = e.bmAttributes & 0x03;
            uint8_t& role = type == kEndpointInterrupt && in ? statusEp_
                            : type == kEndpointBulk && in   ? dataInEp_
                            : type == kEndpointBulk         ? dataOutEp_
                                                            : other;
            if (role == 0)
                role = e.bEndpointAddress;
        }
    }
    statusState_ = endpoint(statusEp_);
    dataInState_ = endpoint(dataInEp_);
    dataOutState_ = endpoint(dataOutEp_);
    dataInPacket_ = dataInState_ ? dataInState_->descriptor->wMaxPacketSize : 64;
    transmitter_.setFormat(uart_.format());
    receiver_.setFormat(uart_.format());
}

Converter::~Converter() { unplug(); }

void Converter::attached(usb::BusPort& port) {
    port_ = &port;
    if (!powered_)
        powerOn();
    busReset();
}

void Converter::detached() {
    port_ = nullptr;
    powerOff();
}

void Converter::busReset() {
    address_ = 0;
    configuration_ = 0;
    remoteWakeup_ = false;
    for (auto& [address, state] : endpoints_)
        state.halted = state.naked = false;
}

void Converter::powerOn() {
    powered_ = true;
    uart_.reset();
    txFifo_.clear();
    immediate_.clear();
    rxFifo_.clear();
    rxTimes_.clear();
    report_.clear();
    injectedReports_.clear();
    reportPending_ = false;
    transmitter_.reset(now_);
    transmitter_.setFormat(uart_.format());
    receiver_.reset();
    receiver_.setFormat(uart_.format());
}

// Unplugged from USB: the UART loses power and its outputs drop.
void Converter::powerOff() {
    if (!powered_)
        return;
    bool wasBreak = uart_.breakOn();
    ControlLines before = outputs();
    powered_ = false;
    uart_.reset();
    if (far_) {
        if (wasBreak)
            far_->breakSignal(false, now_);
        if (!(before == outputs()))
            far_->controlLines(outputs(), now_);
    }
    txFifo_.clear();
    immediate_.clear();
    rxFifo_.clear();
    rxTimes_.clear();
    receiver_.reset();
}

void Converter::farEndChanged(LineEnd* far, LineEnd* old) {
    if (old) {
        if (uart_.breakOn())
            old->breakSignal(false, now_);
        old->controlLines({}, now_);
    }
    cableEnd_ = far;
    if (tap_)
        tap_->setTarget(far);
    far_ = tap_ ? tap_.get() : far;
    transmitter_.setFar(far_);
    if (far) {
        far->settings(uart_.format());
        far->controlLines(outputs(), now_);
        if (uart_.breakOn())
            far->breakSignal(true, now_);
        far->advance(now_);
    }
}

void Converter::setLineObserver(LineObserver* observer) {
    observer_ = observer;
    tap_ = observer ? std::make_unique<ObservedEnd>(*observer, LineObserver::Side::Tx) : nullptr;
    if (tap_)
        tap_->setTarget(cableEnd_);
    far_ = tap_ ? tap_.get() : cableEnd_;
    transmitter_.setFar(far_);
}

Converter::EndpointState* Converter::endpoint(uint8_t address) {
    if (address == dataInEp_ && dataInState_)  // the data endpoints first: they carry the traffic
        return dataInState_;
    if (address == dataOutEp_ && dataOutState_)
        return dataOutState_;
    for (auto& [a, state] : endpoints_)
        if (a == address)
            return &state;
    return nullptr;
}

// Data endpoints answer only in the configured state and while not halted.
bool Converter::usable(const EndpointState* e) const { return e && configuration_ != 0 && !e->halted && powered_; }

void Converter::wake(uint8_t endpointAddress, EndpointState* e)
{
    if (!e || !e->naked)
        return;
    e->naked = false;
    if (port_)
        port_->wake(endpointAddress);
}

void Converter::injectStatusReport(std::vector<uint8_t> bytes) {
    if (bytes.empty())
        return;
    injectedReports_.push_back(std::move(bytes));
    wakeWaiting();
}

// Only an endpoint that was refused (NAK) is woken, so the others need no look.
void Converter::wakeWaiting() {
    if (dataOutEp_ && naked(dataOutState_) && txFifo_.room() >= refusedOutSize_)
        wake(dataOutEp_, dataOutState_);
    if (dataInEp_ && naked(dataInState_) && rxReady())
        wake(dataInEp_, dataInState_);
    if (statusEp_ && naked(statusState_) && (reportPending_ || !report_.empty() || !injectedReports_.empty()))
        wake(statusEp_, statusState_);
}

// ---------------------------------------------------------------------------------------
// The default pipe
// ---------------------------------------------------------------------------------------

Handshake Converter::control(const SetupPacket& s, std::span<const uint8_t> out, std::vector<uint8_t>& in) {
    const size_t before = in.size();
    std::string_view name = "UNKNOWN";
    Handshake result = Handshake::Stall;
    if (faults_.unresponsive || !powered_) {
        result = Handshake::Nak;
        name = (s.bmRequestType & kTypeMask) == kTypeVendor ? vendorCommandName(s.bRequest) : standardName(s.bRequest);
    } else if ((s.bmRequestType & kTypeMask) == kTypeStandard) {
        result = standardRequest(s, out, in, name);
    } else if ((s.bmRequestType & kTypeMask) == kTypeVendor) {
        result = vendorRequest(s, out, in, name);
    }
    if (result != Handshake::Ack)
        in.resize(before);
    RequestRecord r{now_, s, {}, result, name};
    if (s.deviceToHost())
        r.data.assign(in.begin() + static_cast<std::ptrdiff_t>(before), in.end());
    else
        r.data.assign(out.begin(), out.end());
    trace_.push_back(std::move(r));
    while (trace_.size() > options_.traceLimit)
        trace_.pop_front();
    return result;
}

Handshake Converter::standardRequest(const SetupPacket& s, std::span<const uint8_t>, std::vector<uint8_t>& in,
                                     std::string_view& name) {
    name = standardName(s.bRequest);
    const uint8_t recipient = s.bmRequestType & 0x1F;
    const bool toHost = s.deviceToHost();
    const size_t interfaces = options_.descriptors.interfaces.size();
    switch (s.bRequest) {
    case kGetStatus: {
        if (!toHost)
            return Handshake::Stall;
        uint8_t status[2] = {0, 0};
        if (recipient == 0) {
            status[0] = static_cast<uint8_t>(((options_.descriptors.configuration.bmAttributes & 0x40) ? 1 : 0) |
                                             (remoteWakeup_ ? 2 : 0));
        } else if (recipient == 1) {
            if (configuration_ == 0 || s.wIndex >= interfaces)
                return Handshake::Stall;
        } else if (recipient == 2) {
            EndpointState* e = endpoint(static_cast<uint8_t>(s.wIndex));
            if ((s.wIndex & 0x7F) != 0 && (!e || configuration_ == 0))
                return Handshake::Stall;
            status[0] = e && e->halted ? 1 : 0;
        } else {
            return Handshake::Stall;
        }
        reply(in, s, status);
        return Handshake::Ack;
    }
    case kClearFeature:
    case kSetFeature: {
        if (toHost)
            return Handshake::Stall;
        const bool set = s.bRequest == kSetFeature;
        if (recipient == 0 && s.wValue == kFeatureRemoteWakeup) {
            remoteWakeup_ = set;
            return Handshake::Ack;
        }
        if (recipient == 2 && s.wValue == kFeatureEndpointHalt) {
            if ((s.wIndex & 0x7F) == 0)
                return Handshake::Ack; // the default pipe cannot be halted
            EndpointState* e = endpoint(static_cast<uint8_t>(s.wIndex));
            if (!e || configuration_ == 0)
                return Handshake::Stall;
            e->halted = set;
            if (!set)
                wakeWaiting();
            return Handshake::Ack;
        }
        return Handshake::Stall;
    }
    case kSetAddress:
        if (toHost || recipient != 0 || s.wValue > 127)
            return Handshake::Stall;
        address_ = static_cast<uint8_t>(s.wValue);
        return Handshake::Ack;
    case kGetDescriptor:
        if (!toHost)
            return Handshake::Stall;
        return getDescriptor(s, in);
    case kGetConfiguration: {
        if (!toHost || recipient != 0)
            return Handshake::Stall;
        uint8_t value[1] = {configuration_};
        reply(in, s, value);
        return Handshake::Ack;
    }
    case kSetConfiguration: {
        if (toHost || recipient != 0)
            return Handshake::Stall;
        uint8_t value = static_cast<uint8_t>(s.wValue);
        if (value != 0 && value != options_.descriptors.configuration.bConfigurationValue)
            return Handshake::Stall;
        configuration_ = value;
        for (auto& [address, state] : endpoints_)
            state.halted = false;
        return Handshake::Ack;
    }
    case kGetInterface: {
        if (!toHost || recipient != 1 || configuration_ == 0 || s.wIndex >= interfaces)
            return Handshake::Stall;
        uint8_t alt[1] = {0};
        reply(in, s, alt);
        return Handshake::Ack;
    }
    case kSetInterface:
        if (toHost || recipient != 1 || configuration_ == 0 || s.wIndex >= interfaces || s.wValue != 0)
            return Handshake::Stall;
        return Handshake::Ack;
    default:
        return Handshake::Stall;
    }
}

Handshake Converter::getDescriptor(const SetupPacket& s, std::vector<uint8_t>& in) {
    const uint8_t type = static_cast<uint8_t>(s.wValue >> 8);
    const uint8_t index = static_cast<uint8_t>(s.wValue);
    const DescriptorSet& set = options_.descriptors;
    std::vector<uint8_t> bytes;
    if (type == kDeviceDescriptorType && index == 0) {
        bytes = deviceDescriptorBytes(set);
    } else if (type == kConfigurationDescriptorType && index < set.device.bNumConfigurations) {
        bytes = configurationBytes(set);
    } else if (type == kStringDescriptorType) {
        auto str = stringDescriptorBytes(set, index);
        if (!str)
            return Handshake::Stall;
        bytes = std::move(*str);
    } else {
        return Handshake::Stall;
    }
    reply(in, s, bytes);
    return Handshake::Ack;
}

// Every request of the command set is a vendor request to the device in the direction the
// table gives; a setting must carry its data byte; anything else is refused.
Handshake Converter::vendorRequest(const SetupPacket& s, std::span<const uint8_t> out, std::vector<uint8_t>& in,
                                   std::string_view& name) {
    const NC_VENDOR_REQUEST* r = NC_FindVendorRequest(s.bRequest);
    const VendorCommand* c = findVendorCommand(s.bRequest);
    if (!r || !c)
        return Handshake::Stall;
    name = r->Name;
    const uint8_t expected = r->DirectionIn ? NC_VENDOR_REQUEST_TYPE_IN : NC_VENDOR_REQUEST_TYPE_OUT;
    if (s.bmRequestType != expected || faults_.stallVendor.test(s.bRequest))
        return Handshake::Stall;
    if (!r->DirectionIn && (s.wLength == 0 || out.empty()))
        return Handshake::Stall; // a setting without its data byte
    if (r->DirectionIn && s.wLength == 0)
        return Handshake::Ack; // no data stage: nothing read, nothing cleared
    return (this->*(c->handler))(out, in);
}

Handshake Converter::getModemStatus(std::span<const uint8_t>, std::vector<uint8_t>& in) {
    in.push_back(uart_.readModemStatus());
    return Handshake::Ack;
}

Handshake Converter::setBaudRate(std::span<const uint8_t> out, std::vector<uint8_t>&) {
    if (!uart_.setBaudCode(out[0]))
        return Handshake::Stall;
    transmitter_.setFormat(uart_.format());
    receiver_.setFormat(uart_.format());
    return Handshake::Ack;
}

Handshake Converter::setLineControl(std::span<const uint8_t> out, std::vector<uint8_t>&) {
    applyLineControl(out[0]);
    return Handshake::Ack;
}

Handshake Converter::sendImmediate(std::span<const uint8_t> out, std::vector<uint8_t>&) {
    if (immediate_.size() >= options_.immediateQueueSize)
        return Handshake::Stall;
    immediate_.push_back(out[0]);
    transmitter_.ready(now_);
    return Handshake::Ack;
}

Handshake Converter::setModemControl(std::span<const uint8_t> out, std::vector<uint8_t>&) {
    applyModemControl(out[0]);
    return Handshake::Ack;
}

Handshake Converter::setAux(std::span<const uint8_t> out, std::vector<uint8_t>&) {
    uart_.setAux(out[0]);
    return Handshake::Ack;
}

Handshake Converter::setCtsHandshake(std::span<const uint8_t> out, std::vector<uint8_t>&) {
    uart_.setCtsHandshake(out[0] != 0);
    transmitter_.ready(now_);
    return Handshake::Ack;
}

void Converter::applyLineControl(uint8_t value) {
    const bool wasBreak = uart_.breakOn();
    uart_.setLineControl(value);
    transmitter_.setFormat(uart_.format());
    receiver_.setFormat(uart_.format());
    if (uart_.breakOn() != wasBreak) {
        const LineFormat f = uart_.format();
        if (uart_.breakOn())
            ++counters_.breaksSent;
        else // a character of mark after the break, so the far end finds the next start bit
            transmitter_.ready(now_ + f.halfBitsToNs(f.halfBits()));
        if (far_)
            far_->breakSignal(uart_.breakOn(), now_);
    }
}

void Converter::applyModemControl(uint8_t value) {
    const ControlLines before = outputs();
    uart_.setModemControl(value);
    if (far_ && !(before == outputs()))
        far_->controlLines(outputs(), now_);
}

// ---------------------------------------------------------------------------------------
// Data endpoints
// ---------------------------------------------------------------------------------------

bool Converter::rxReady() const {
    if (rxFifo_.empty())
        return false;
    if (rxFifo_.size() >= dataInPacket_)
        return true;
    const uint64_t oldest = rxOldestNs_;
    return now_ >= oldest && now_ - oldest >= options_.rxLatencyNs;
}

Handshake Converter::in(uint8_t endpointAddress, std::span<uint8_t> buf, size_t& length) {
    length = 0;
    if (faults_.unresponsive)
        return Handshake::Nak;
    EndpointState* ep = endpoint(endpointAddress);
    if (!usable(ep) || !(endpointAddress & 0x80))
        return Handshake::Stall;
    EndpointState& e = *ep;
    const size_t max = std::min<size_t>(buf.size(), e.descriptor->wMaxPacketSize);
    if (endpointAddress == statusEp_) {
        if (report_.empty() && !injectedReports_.empty()) {
            report_ = std::move(injectedReports_.front());
            injectedReports_.pop_front();
            ++counters_.statusReports;
        }
        if (report_.empty() && reportPending_) {
            report_ = {uart_.readModemStatus(), 0};
            reportPending_ = false;
            ++counters_.statusReports;
        }
        if (report_.empty()) {
            e.naked = true;
            return Handshake::Nak;
        }
        length = std::min(max, report_.size());
        std::copy_n(report_.begin(), length, buf.begin());
        report_.erase(report_.begin(), report_.begin() + static_cast<std::ptrdiff_t>(length));
        return Handshake::Ack;
    }
    if (endpointAddress == dataInEp_ && rxReady()) {
        length = std::min(max, rxFifo_.size());
        rxFifo_.take(buf.begin(), length);
        dropTimes(length);
        counters_.bulkInBytes += length;
        return Handshake::Ack;
    }
    e.naked = true;
    return Handshake::Nak;
}

Handshake Converter::out(uint8_t endpointAddress, std::span<const uint8_t> data) {
    if (faults_.unresponsive)
        return Handshake::Nak;
    EndpointState* ep = endpoint(endpointAddress);
    if (!usable(ep) || (endpointAddress & 0x80))
        return Handshake::Stall;
    EndpointState& e = *ep;
    if (data.size() > e.descriptor->wMaxPacketSize)
        return Handshake::Stall; // babble: longer than the endpoint's packets
    if (endpointAddress != dataOutEp_) {
        e.naked = true;
        return Handshake::Nak;
    }
    if (txFifo_.room() < data.size()) {
        e.naked = true;
        refusedOutSize_ = data.size();
        return Handshake::Nak;
    }
    txFifo_.append(data.data(), data.size());
    counters_.bulkOutBytes += data.size();
    transmitter_.ready(now_);
    return Handshake::Ack;
}

// ---------------------------------------------------------------------------------------
// The line
// ---------------------------------------------------------------------------------------

void Converter::frame(uint64_t nowNs) {
    now_ = std::max(now_, nowNs);
    if (!powered_)
        return;
    sendCharacters();
    wakeWaiting();
}

// Sends what may start by now. Without a change of CTS inside the stretch, what may go is
// known for all of it: immediate characters, then FIFO bytes unless the handshake holds
// them; those go in steps of many characters. Otherwise character by character.
void Converter::sendCharacters()
{
    if (uart_.ctsHandshake() && transmitter_.nextStart() < ctsChangedAt_) {
        transmitter_.run(now_, [this](uint64_t startNs) { return nextCharacter(startNs); });
        return;
    }
    const bool fifoOpen = !uart_.ctsHandshake() || uart_.inputs().cts;
    const bool anything = !immediate_.empty() || (fifoOpen && !txFifo_.empty());
    while (anything && !uart_.breakOn()) {
        const size_t slots = transmitter_.slots(now_, kSendStep);
        const size_t first = std::min(slots, immediate_.size());
        const size_t more = fifoOpen ? std::min(slots - first, txFifo_.size()) : 0;
        if (first + more == 0)
            break;
        counters_.txChars += first + more;
        if (first) {
            uint8_t values[kSendStep];
            immediate_.take(values, first);
            transmitter_.send(values, first);
        }
        // The FIFO's bytes go from where they are; nothing is added before finish() hands them on.
        const auto [a, b] = txFifo_.first(more);
        txFifo_.drop(more);
        transmitter_.sendHeld(a.data(), a.size());
        transmitter_.sendHeld(b.data(), b.size());
        if (first + more < slots || transmitter_.nextStart() > now_)
            break;
    }
    transmitter_.finish(now_);
}

// Immediate characters go first and are not held by the handshake; FIFO bytes wait while
// the handshake is on and CTS is off. Nothing starts while break holds the line.
std::optional<uint8_t> Converter::nextCharacter(uint64_t startNs) {
    if (uart_.breakOn())
        return std::nullopt;
    std::optional<uint8_t> v;
    if (!immediate_.empty()) {
        v = immediate_.front();
        immediate_.pop_front();
    } else if (!txFifo_.empty() && (!uart_.ctsHandshake() || ctsAt(startNs))) {
        v = txFifo_.front();
        txFifo_.pop_front();
    }
    if (v)
        ++counters_.txChars;
    return v;
}

bool Converter::ctsAt(uint64_t t) const { return t >= ctsChangedAt_ ? uart_.inputs().cts : !uart_.inputs().cts; }

void Converter::character(const Character& ch) {
    if (observer_)
        observer_->character(LineObserver::Side::Rx, ch);
    if (powered_)
        receiver_.character(ch);
}

void Converter::characters(const CharacterRun& run)
{
    if (observer_) {  // the observer sees each character before the receiver, one at a time
        LineEnd::characters(run);
        return;
    }
    if (powered_)
        receiver_.characters(run);
}

void Converter::charactersUntil(const CharacterRun& run, uint64_t ns)
{
    if (observer_ || !powered_) {
        LineEnd::charactersUntil(run, ns);
        return;
    }
    receiver_.charactersUntil(run, ns);
    wakeWaiting();
}

void Converter::breakSignal(bool on, uint64_t atNs) {
    if (observer_)
        observer_->breakSignal(LineObserver::Side::Rx, on, atNs);
    if (powered_)
        receiver_.breakSignal(on, atNs);
}

void Converter::advance(uint64_t ns) {
    if (observer_)
        observer_->advance(LineObserver::Side::Rx, ns);
    if (!powered_)
        return;
    receiver_.advance(ns);
    wakeWaiting();
}

bool Converter::idle() const {
    if (!powered_)
        return true;
    if (ownWorkPending())
        return false;
    const Connector* p = peer();
    return !(p && p != this && p->lineBusy());
}

// Work of this converter's own that needs frames: bytes to send or on the wire, received
// bytes still waiting out the latency, a character on the incoming wire not yet decoded.
bool Converter::ownWorkPending() const {
    if (!txFifo_.empty() || !immediate_.empty() || transmitter_.busyUntil() > now_)
        return true;
    if (!rxFifo_.empty() && !rxReady())
        return true;
    return receiver_.pending();
}

void Converter::wakeUp() {
    if (port_)
        port_->wake(0);
}

void Converter::controlLines(ControlLines lines, uint64_t atNs) {
    if (observer_)
        observer_->controlLines(LineObserver::Side::Rx, lines, atNs);
    ModemInputs in{lines.rts, lines.dtr, lines.ring, lines.dtr};
    const bool ctsBefore = uart_.inputs().cts;
    if (!uart_.setInputs(in))
        return;
    if (in.cts != ctsBefore) {
        ctsChangedAt_ = atNs;
        if (in.cts)
            transmitter_.ready(atNs);
    }
    if (powered_) {
        reportPending_ = true;
        wakeWaiting();
    }
}

// Every character is counted with its errors; those beyond the room in the FIFO are lost.
void Converter::received(std::span<const ReceivedChar> chars)
{
    for (const ReceivedChar& rc : chars) {
        counters_.framingErrors += rc.framingError;
        counters_.parityErrors += rc.parityError;
        if (rxFifo_.room() == 0) {
            ++counters_.overruns;
            continue;
        }
        rxFifo_.push_back(rc.value);
        addTimes(RunClock{rc.atNs, 0, 0, 1, 0}, 1);
        ++counters_.rxChars;
    }
}

void Converter::received(const ReceivedRun& run)
{
    const size_t first = std::min(run.values.size(), rxFifo_.room());
    rxFifo_.append(run.values.data(), first);
    const size_t more = std::min(run.more.size(), rxFifo_.room());
    if (more)
        rxFifo_.append(run.more.data(), more);
    const size_t n = first + more;
    if (n)
        addTimes(run.clock, n);
    counters_.rxChars += n;
    counters_.overruns += run.size() - n;
}

// The arrival times of the bytes in the receive FIFO, a run of them at a time.
__attribute__((always_inline)) inline void Converter::addTimes(const RunClock& clock, uint64_t count)
{
    if (rxTimes_.empty()) {
        rxOldestNs_ = clock.at(0);
    } else if (rxTimes_.back().clock.continuedBy(clock, rxTimes_.back().count)) {
        rxTimes_.back().count += count;
        return;
    }
    rxTimes_.push_back({clock, count});
}

void Converter::dropTimes(uint64_t count)
{
    while (count > 0) {
        RxTimes& t = rxTimes_.front();
        if (t.count > count) {
            t.clock.skip(count);
            t.count -= count;
            break;
        }
        count -= t.count;
        rxTimes_.pop_front();
    }
    if (!rxTimes_.empty())
        rxOldestNs_ = rxTimes_.front().clock.at(0);
}

std::vector<VendorCall> Converter::vendorCalls() const {
    std::vector<VendorCall> calls;
    for (const RequestRecord& r : trace_)
        if (r.vendor())
            calls.push_back({r.setup.bmRequestType, r.setup.bRequest, r.setup.wValue, r.setup.wIndex,
                             r.setup.wLength, r.data});
    return calls;
}

} // namespace wqn::device
