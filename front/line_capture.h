// Line captures: each converter's serial line as a Value Change Dump (VCD) that GTKWave,
// PulseView and sigrok's UART decoder read.
//
// Per converter, eight one-bit wires named LABEL_TX, LABEL_RX, LABEL_RTS, LABEL_CTS,
// LABEL_DTR, LABEL_DSR, LABEL_DCD and LABEL_RI (in a scope LABEL), at the levels of the
// connector's pins: TX and RX high at mark (idle) and low at space, so a break is RX or TX
// held low and a character sent in another format than the receiver's shows the framing and
// parity errors a decoder set to the receiver's format finds. Control lines are high when on.
// Times are the machine's clock (virtual in scenarios and the demo, real in `wqn run`) from
// the start of the capture, in units of kTickNs.
//
// The file is written when the capture ends (labels are known then; a scenario plugs its
// converters as it goes); until then the value changes go to an unnamed temporary file. At
// the size limit the capture stops cleanly: the file holds a complete dump of the line up to
// that time.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <queue>
#include <string>
#include <vector>

#include "device/converter.h"

namespace wqn::front {

class LineCapture {
public:
    static constexpr uint64_t kTickNs = 100;  // the dump's time unit
    static constexpr uint64_t kDefaultLimit = 256ull << 20;

    // Opens the temporary store; throws std::runtime_error when it cannot. `clock` names the
    // time base in the file's header ("virtual" or "real").
    LineCapture(std::filesystem::path file, uint64_t limitBytes, std::string clock, uint64_t startNs);
    ~LineCapture();
    LineCapture(const LineCapture&) = delete;
    LineCapture& operator=(const LineCapture&) = delete;

    // Starts watching `c` with its pins as they are at `nowNs`; returns its index.
    size_t add(device::Converter& c, std::string label, uint64_t nowNs);
    void setLabel(size_t index, std::string label);
    // Stops watching, writes the file with the line up to `nowNs` and returns a one-line
    // report (its size, or where the limit stopped it). Throws std::runtime_error when the
    // file cannot be written. Only the first call does anything.
    std::string finish(uint64_t nowNs);
    bool limitReached() const { return stoppedAt_.has_value(); }

private:
    enum class Pin : uint8_t { Tx, Rx, Rts, Cts, Dtr, Dsr, Dcd, Ri };
    static constexpr unsigned kPins = 8;
    enum class Kind : uint8_t { Level, Frame, Break };
    struct Event {
        uint64_t t;
        uint64_t seq;
        uint32_t signal;  // converter * kPins + pin
        Kind kind;
        bool value;
        bool operator>(const Event& o) const { return t != o.t ? t > o.t : seq > o.seq; }
    };
    struct Signal {
        bool frame = true;     // TX/RX: the level the characters give
        bool brk = false;      // TX/RX: held at space
        bool level = true;     // the pin's level now
        bool written = true;   // the level last written to the dump
        bool initial = true;   // the level when its converter was added
    };
    class Watcher;

    void push(uint32_t signal, Kind kind, bool value, uint64_t t);
    void character(uint32_t signal, const device::Character& ch);
    void reported(uint64_t t);
    void flush(uint64_t upTo);
    void emit(uint64_t t, const std::vector<uint32_t>& touched);
    void writeBody(const std::string& s);
    uint64_t ticks(uint64_t ns) const;
    std::string header() const;

    std::filesystem::path file_;
    uint64_t limit_;
    std::string clock_;
    uint64_t startNs_;
    std::FILE* body_ = nullptr;
    uint64_t bodyBytes_ = 0;
    std::string pending_;
    std::vector<std::unique_ptr<Watcher>> watchers_;
    std::vector<std::string> labels_;
    std::vector<Signal> signals_;
    std::priority_queue<Event, std::vector<Event>, std::greater<Event>> events_;
    uint64_t seq_ = 0;
    uint64_t latest_ = 0;        // latest time any side reported
    uint64_t lastWritten_ = 0;   // in ticks
    bool anyWritten_ = false;
    std::optional<uint64_t> stoppedAt_;  // ns, when the limit stopped the capture
    bool finished_ = false;
};

// "64M", "1G", "4096": a size in bytes for --line-capture-limit; nullopt when malformed.
std::optional<uint64_t> parseSize(const std::string& text);

}  // namespace wqn::front
