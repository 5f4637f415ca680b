// A far end of the cable that is a byte stream: what a host file descriptor (pty, socket)
// or a test plugs into a converter. Bytes written here go out on the line at the line rate
// towards the converter; bytes the converter sends are decoded and wait here to be read.
// The stream runs on the converter's clock (its advance calls); nothing here blocks.
#pragma once

#include "device/line.h"
#include "device/wire.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>

namespace wqn::device {

class StreamEnd final : public Connector {
public:
    struct Options {
        // Fixed line settings of this end; none: follow the settings of the sender, as a
        // pty (which has no line of its own) would.
        std::optional<LineFormat> format;
        // DTR and RTS on: a terminal that is ready (the converter sees DSR, DCD and CTS).
        ControlLines outputs{true, true, false};
        size_t receiveLimit = 65536; // received bytes held for the host; more are lost
        size_t sendLimit = 4096;     // bytes accepted by write() before they reach the line
        // RTS drops while the received bytes fill more than 3/4 of receiveLimit and rises
        // again below 1/4: hardware flow control towards the converter.
        bool rtsFlowControl = false;
    };
    struct Counters {
        uint64_t received = 0; // bytes decoded from the line
        uint64_t sent = 0;     // bytes put on the line
        uint64_t lost = 0;     // received while the receive buffer was full
        uint64_t framingErrors = 0;
        uint64_t parityErrors = 0;
        uint64_t breaks = 0;
    };

    StreamEnd();
    explicit StreamEnd(Options options);
    ~StreamEnd() override;

    // The host side.
    size_t readable() const { return rx_.size(); }
    size_t read(std::span<uint8_t> buf);
    size_t writable() const;
    // Queues at most writable() bytes for the line; returns how many were taken.
    size_t write(std::span<const uint8_t> bytes);
    void setOutputs(ControlLines lines);
    ControlLines outputs() const;
    void setBreak(bool on);
    ControlLines peerLines() const { return peerLines_; }
    bool peerBreak() const { return peerBreak_; }
    LineFormat format() const { return transmitter_.format(); }
    const Counters& counters() const { return counters_; }
    uint64_t now() const { return now_; }
    // Called after anything the host side may want to act on: received bytes, room to
    // write, a change of the peer's lines or break.
    std::function<void()> onActivity;

    // LineEnd: what the converter sends.
    void character(const Character& ch) override;
    void characters(const CharacterRun& run) override;
    void breakSignal(bool on, uint64_t atNs) override;
    void controlLines(ControlLines lines, uint64_t atNs) override;
    void advance(uint64_t ns) override;
    void settings(const LineFormat& format) override;
    bool lineBusy() const override;

protected:
    void farEndChanged(LineEnd* far, LineEnd* old) override;

private:
    void received(const ReceivedChar& rc);
    void received(const ReceivedRun& run);
    static constexpr size_t kSendStep = 64;
    void updateFlow();
    void notify();

    Options options_;
    LineReceiver receiver_;
    LineTransmitter transmitter_;
    LineEnd* far_ = nullptr;
    std::deque<uint8_t> rx_;
    std::deque<uint8_t> tx_;
    ControlLines peerLines_;
    bool peerBreak_ = false;
    bool breakOn_ = false;
    bool throttled_ = false;
    bool readyOnAdvance_ = false;
    uint64_t now_ = 0;
    Counters counters_;
};

} // namespace wqn::device
