// The emulated USB-to-serial converter: a full-speed USB function with one interface of
// three endpoints (interrupt IN status reports, bulk IN received data, bulk OUT data to
// send), a vendor command set acting on a 16550-like UART, and a serial line timed by its
// settings with finite FIFOs. Its DB9 connector is a Connector (line.h): plug a loopback
// plug, a null-modem cable to another converter, or a host stream (stream_end.h).
//
// How it behaves where a real converter has a choice:
// - Reading the modem status clears its change bits; an interrupt report counts as a read.
//   A report goes out (2 bytes: status, 0) when an input line changed since the last one;
//   the interrupt endpoint NAKs otherwise. A falling ring indicator sets bit 2, a rising one
//   nothing.
// - Baud codes outside 1 to 12, settings without their data byte, a vendor request in the
//   wrong direction or to another recipient, and unknown requests are refused with STALL.
//   Request 11 is stored and has no other effect.
// - Line control bit 6 holds the line at space; the FIFO waits meanwhile (a character in
//   progress is cut), and one character time of mark follows the release.
// - Immediate characters (request 8) go ahead of the FIFO and are not held by the CTS
//   handshake; a full queue of them stalls further ones.
// - Received characters with framing or parity errors are delivered and counted; a break
//   is counted, not delivered. A full receive FIFO drops the new character (overrun).
// - Unplugged from USB, the converter loses power: outputs drop, FIFOs empty, registers
//   return to 9600 8N1.
//
// Single-threaded: the bus and the far ends call it from the machine's one thread.
#pragma once

#include "device/descriptors.h"
#include "device/line.h"
#include "device/ring.h"
#include "device/uart.h"
#include "device/wire.h"
#include "host/usb/function.h"
#include "usb/command_set.h"

#include <array>
#include <bitset>
#include <cstdint>
#include <deque>
#include <iosfwd>
#include <memory>
#include <string_view>
#include <vector>

namespace wqn::device {

struct ConverterOptions {
    DescriptorSet descriptors = DescriptorSet::standard();
    size_t txFifoSize = 256;
    size_t rxFifoSize = 256;
    // Received bytes go out on bulk IN once a full packet is there, or when the oldest has
    // waited this long.
    uint64_t rxLatencyNs = 2'000'000;
    // Characters of request 8 that may wait for the line at once.
    size_t immediateQueueSize = 16;
    // Requests kept in the trace; the oldest go first beyond this.
    size_t traceLimit = 1u << 16;
};

// One request on the default pipe, as the converter was asked it and answered.
struct RequestRecord {
    uint64_t atNs = 0;
    usb::SetupPacket setup;
    std::vector<uint8_t> data; // the data stage: what the host sent, or what the device returned
    usb::Handshake result = usb::Handshake::Ack;
    std::string_view name;

    bool vendor() const { return (setup.bmRequestType & 0x60) == 0x40; }
};

// A vendor request in the form tests compare: the setup fields and the data stage.
struct VendorCall {
    uint8_t bmRequestType = 0;
    uint8_t bRequest = 0;
    uint16_t wValue = 0;
    uint16_t wIndex = 0;
    uint16_t wLength = 0;
    std::vector<uint8_t> data;

    bool operator==(const VendorCall&) const = default;
};
std::ostream& operator<<(std::ostream& os, const VendorCall& call);

struct LineCounters {
    uint64_t txChars = 0;         // characters sent on the line (immediate ones included)
    uint64_t rxChars = 0;         // characters received into the receive FIFO
    uint64_t overruns = 0;        // characters lost to a full receive FIFO
    uint64_t framingErrors = 0;
    uint64_t parityErrors = 0;
    uint64_t breaksSent = 0;
    uint64_t breaksDetected = 0;
    uint64_t bulkOutBytes = 0;    // accepted from the host
    uint64_t bulkInBytes = 0;     // delivered to the host
    uint64_t statusReports = 0;   // interrupt reports delivered
};

// Misbehaviour on demand.
struct DeviceFaults {
    bool unresponsive = false;     // NAK every transaction, as a hung device
    std::bitset<256> stallVendor;  // vendor requests refused with STALL
};

class Converter final : public usb::Function, public Connector {
public:
    explicit Converter(ConverterOptions options = {});
    ~Converter() override;

    // usb::Function
    void attached(usb::BusPort& port) override;
    void detached() override;
    usb::Handshake control(const usb::SetupPacket& setup, std::span<const uint8_t> out,
                           std::vector<uint8_t>& in) override;
    usb::Handshake in(uint8_t endpointAddress, std::span<uint8_t> buf, size_t& length) override;
    usb::Handshake out(uint8_t endpointAddress, std::span<const uint8_t> data) override;
    void frame(uint64_t nowNs) override;
    // Idle when nothing on the line needs time: FIFOs empty or waiting only for the host,
    // nothing on the wire in either direction, the far end quiet.
    bool idle() const override;

    // LineEnd: what the far end of the cable sends into this connector. Its control
    // outputs arrive as RTS -> CTS, DTR -> DSR and DCD, ring -> RI.
    void character(const Character& ch) override;
    void characters(const CharacterRun& run) override;
    void breakSignal(bool on, uint64_t atNs) override;
    void controlLines(ControlLines lines, uint64_t atNs) override;
    void advance(uint64_t ns) override;
    void charactersUntil(const CharacterRun& run, uint64_t ns) override;
    void wakeUp() override;
    bool lineBusy() const override { return powered_ && ownWorkPending(); }

    // Reports this converter's line to `observer` from now on (nullptr: no more). The
    // observer reads the pins' present state from outputs(), uart() and breakOn() itself.
    void setLineObserver(LineObserver* observer);

    // State for tests and front ends.
    const Uart& uart() const { return uart_; }
    LineFormat lineFormat() const { return uart_.format(); }
    ControlLines outputs() const { return {uart_.dtr(), uart_.rts(), false}; }
    const LineCounters& counters() const { return counters_; }
    size_t txFifoLevel() const { return txFifo_.size(); }
    size_t rxFifoLevel() const { return rxFifo_.size(); }
    const std::deque<RequestRecord>& trace() const { return trace_; }
    std::vector<VendorCall> vendorCalls() const;
    void clearTrace() { trace_.clear(); }

    const DescriptorSet& descriptors() const { return options_.descriptors; }
    uint8_t address() const { return address_; }
    uint8_t configuration() const { return configuration_; }
    bool powered() const { return powered_; }
    // Endpoint addresses of the three roles, found in the first interface (0 if absent).
    uint8_t statusEndpoint() const { return statusEp_; }
    uint8_t dataInEndpoint() const { return dataInEp_; }
    uint8_t dataOutEndpoint() const { return dataOutEp_; }
    uint64_t now() const { return now_; }

    DeviceFaults& faults() { return faults_; }
    // Delivers `bytes` as the next interrupt report, whatever the modem status says (for
    // reports a converter should not send, such as a nonzero second byte).
    void injectStatusReport(std::vector<uint8_t> bytes);

    // The name of a vendor request of the command set, or "" (from the dispatch table).
    static std::string_view vendorCommandName(uint8_t bRequest);

protected:
    void farEndChanged(LineEnd* far, LineEnd* old) override;

private:
    struct EndpointState {
        const EndpointDescriptor* descriptor = nullptr;
        bool halted = false;
        bool naked = false;
    };

    usb::Handshake standardRequest(const usb::SetupPacket& s, std::span<const uint8_t> out,
                                   std::vector<uint8_t>& in, std::string_view& name);
    usb::Handshake vendorRequest(const usb::SetupPacket& s, std::span<const uint8_t> out,
                                 std::vector<uint8_t>& in, std::string_view& name);
    using VendorHandler = usb::Handshake (Converter::*)(std::span<const uint8_t> out, std::vector<uint8_t>& in);
    // The handler of each request of the command set (usb/command_set.h: name, direction).
    struct VendorCommand {
        uint8_t request;
        VendorHandler handler;
    };
    static const std::array<VendorCommand, 7> kVendorCommands;
    static const VendorCommand* findVendorCommand(uint8_t bRequest);
    usb::Handshake getModemStatus(std::span<const uint8_t> out, std::vector<uint8_t>& in);
    usb::Handshake setBaudRate(std::span<const uint8_t> out, std::vector<uint8_t>& in);
    usb::Handshake setLineControl(std::span<const uint8_t> out, std::vector<uint8_t>& in);
    usb::Handshake sendImmediate(std::span<const uint8_t> out, std::vector<uint8_t>& in);
    usb::Handshake setModemControl(std::span<const uint8_t> out, std::vector<uint8_t>& in);
    usb::Handshake setAux(std::span<const uint8_t> out, std::vector<uint8_t>& in);
    usb::Handshake setCtsHandshake(std::span<const uint8_t> out, std::vector<uint8_t>& in);

    usb::Handshake getDescriptor(const usb::SetupPacket& s, std::vector<uint8_t>& in);
    EndpointState* endpoint(uint8_t address);
    bool usable(const EndpointState* e) const;

    void powerOn();
    void powerOff();
    void busReset();
    void applyLineControl(uint8_t value);
    void applyModemControl(uint8_t value);
    void sendCharacters();
    std::optional<uint8_t> nextCharacter(uint64_t startNs);
    bool ctsAt(uint64_t t) const;
    void received(std::span<const ReceivedChar> chars);
    void received(const ReceivedRun& run);
    void addTimes(const RunClock& clock, uint64_t count);
    void dropTimes(uint64_t count);
    static constexpr size_t kSendStep = 64;
    bool rxReady() const;
    bool ownWorkPending() const;
    void wakeWaiting();
    void wake(uint8_t endpointAddress, EndpointState* e);
    static bool naked(const EndpointState* e) { return e && e->naked; }

    ConverterOptions options_;
    usb::BusPort* port_ = nullptr;
    bool powered_ = false;
    uint64_t now_ = 0;

    uint8_t address_ = 0;
    uint8_t configuration_ = 0;
    bool remoteWakeup_ = false;
    uint8_t statusEp_ = 0, dataInEp_ = 0, dataOutEp_ = 0;
    std::vector<std::pair<uint8_t, EndpointState>> endpoints_;
    // The three roles' endpoints (nullptr if absent) and the bulk IN packet size.
    EndpointState* statusState_ = nullptr;
    EndpointState* dataInState_ = nullptr;
    EndpointState* dataOutState_ = nullptr;
    size_t dataInPacket_ = 64;
    size_t refusedOutSize_ = 0;

    Uart uart_;
    LineTransmitter transmitter_;
    LineReceiver receiver_;
    LineEnd* far_ = nullptr;      // where this end sends: the cable's far end, or the tap
    LineEnd* cableEnd_ = nullptr; // the far end the cable plugged in
    LineObserver* observer_ = nullptr;
    std::unique_ptr<ObservedEnd> tap_;
    Ring<uint8_t> txFifo_;
    Ring<uint8_t> immediate_;
    Ring<uint8_t> rxFifo_;
    // When the bytes in rxFifo_ arrived, in runs of bytes on one clock; the oldest's time.
    struct RxTimes {
        RunClock clock;
        uint64_t count;
    };
    Ring<RxTimes> rxTimes_;
    uint64_t rxOldestNs_ = 0;
    uint64_t ctsChangedAt_ = 0;
    std::vector<uint8_t> report_; // bytes of the status report being delivered
    bool reportPending_ = false;

    LineCounters counters_;
    std::deque<RequestRecord> trace_;
    std::deque<std::vector<uint8_t>> injectedReports_;
    DeviceFaults faults_;
};

} // namespace wqn::device
