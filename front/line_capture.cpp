// Line captures as Value Change Dumps.
#include "front/line_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

namespace wqn::front {

namespace {

// Characters reach the capture a frame or so after they start (a converter lays down what
// became due since its last frame); changes older than this behind the latest report are
// final and can be written in time order.
constexpr uint64_t kSettledNs = 50'000'000;
constexpr size_t kBodyChunk = 64 * 1024;
// Room kept for the header within the limit: the part before the value changes.
constexpr uint64_t kHeaderRoom = 1024;
constexpr uint64_t kHeaderRoomPerConverter = 512;

constexpr const char* kPinNames[] = {"TX", "RX", "RTS", "CTS", "DTR", "DSR", "DCD", "RI"};

// The dump's identifier of signal i: printable characters from '!' on.
std::string idOf(uint32_t i) {
    std::string s;
    do {
        s += char('!' + i % 94);
        i /= 94;
    } while (i);
    return s;
}

std::FILE* anonymousFile(const std::filesystem::path& near) {
    const std::filesystem::path dir = near.has_parent_path() ? near.parent_path() : std::filesystem::path(".");
    const int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) {
        if (std::FILE* f = ::fdopen(fd, "w+b")) return f;
        ::close(fd);
    }
    return std::tmpfile();
}

}  // namespace

std::optional<uint64_t> parseSize(const std::string& text) {
    if (text.empty() || !std::isdigit(uint8_t(text[0]))) return std::nullopt;
    size_t used = 0;
    uint64_t v = 0;
    try {
        v = std::stoull(text, &used, 10);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    const std::string unit = text.substr(used);
    unsigned shift = 0;
    if (unit == "K" || unit == "k") shift = 10;
    else if (unit == "M") shift = 20;
    else if (unit == "G") shift = 30;
    else if (!unit.empty()) return std::nullopt;
    if (v > (UINT64_MAX >> shift)) return std::nullopt;
    return v << shift;
}

// The observer of one converter: turns its calls into the capture's pin events.
class LineCapture::Watcher final : public device::LineObserver {
public:
    Watcher(LineCapture& capture, device::Converter& c, uint32_t base) : capture_(capture), converter_(c), base_(base) {
        converter_.setLineObserver(this);
    }
    ~Watcher() override { converter_.setLineObserver(nullptr); }

    void character(Side side, const device::Character& ch) override {
        capture_.character(base_ + uint32_t(side == Side::Tx ? Pin::Tx : Pin::Rx), ch);
        capture_.reported(ch.startNs);
    }
    void breakSignal(Side side, bool on, uint64_t atNs) override {
        capture_.push(base_ + uint32_t(side == Side::Tx ? Pin::Tx : Pin::Rx), Kind::Break, on, atNs);
        capture_.reported(atNs);
    }
    void controlLines(Side side, device::ControlLines lines, uint64_t atNs) override {
        // The cable wires the far end's RTS to CTS, its DTR to DSR and DCD, its ring to RI.
        if (side == Side::Tx) {
            level(Pin::Rts, lines.rts, atNs);
            level(Pin::Dtr, lines.dtr, atNs);
        } else {
            level(Pin::Cts, lines.rts, atNs);
            level(Pin::Dsr, lines.dtr, atNs);
            level(Pin::Dcd, lines.dtr, atNs);
            level(Pin::Ri, lines.ring, atNs);
        }
        capture_.reported(atNs);
    }
    void advance(Side, uint64_t ns) override { capture_.reported(ns); }

private:
    void level(Pin p, bool v, uint64_t t) { capture_.push(base_ + uint32_t(p), Kind::Level, v, t); }

    LineCapture& capture_;
    device::Converter& converter_;
    uint32_t base_;
};

LineCapture::LineCapture(std::filesystem::path file, uint64_t limitBytes, std::string clock, uint64_t startNs)
    : file_(std::move(file)), limit_(limitBytes), clock_(std::move(clock)), startNs_(startNs) {
    body_ = anonymousFile(file_);
    if (!body_) throw std::runtime_error(fmt::format("line capture: no temporary file ({})", std::strerror(errno)));
}

LineCapture::~LineCapture() {
    watchers_.clear();
    if (body_) std::fclose(body_);
}

size_t LineCapture::add(device::Converter& c, std::string label, uint64_t nowNs) {
    const size_t index = labels_.size();
    labels_.push_back(std::move(label));
    const auto out = c.outputs();
    const auto& in = c.uart().inputs();
    const bool initial[kPins] = {!c.uart().breakOn(), true, out.rts, in.cts, out.dtr, in.dsr, in.dcd, in.ri};
    for (bool v : initial) {
        Signal s;
        s.level = s.written = s.initial = v;
        signals_.push_back(s);
    }
    if (c.uart().breakOn()) signals_[index * kPins].brk = true;
    // A converter added later starts with these levels in the dump too, at its own time.
    for (unsigned p = 0; p < kPins; ++p) {
        if (p == unsigned(Pin::Tx)) push(uint32_t(index * kPins + p), Kind::Break, c.uart().breakOn(), nowNs);
        else if (p != unsigned(Pin::Rx)) push(uint32_t(index * kPins + p), Kind::Level, initial[p], nowNs);
    }
    if (!finished_) watchers_.push_back(std::make_unique<Watcher>(*this, c, uint32_t(index * kPins)));
    return index;
}

void LineCapture::setLabel(size_t index, std::string label) { labels_.at(index) = std::move(label); }

void LineCapture::push(uint32_t signal, Kind kind, bool value, uint64_t t) {
    if (stoppedAt_ || finished_) return;
    events_.push(Event{t, seq_++, signal, kind, value});
}

// The edges of one frame: start bit, data bits least significant first, parity, stop bits.
void LineCapture::character(uint32_t signal, const device::Character& ch) {
    if (stoppedAt_ || finished_) return;
    const device::LineFormat& f = ch.format;
    bool bits[10];
    unsigned n = 0;
    bits[n++] = false;
    for (unsigned i = 0; i < f.dataBits; ++i) bits[n++] = (ch.value >> i) & 1u;
    if (f.parity != device::Parity::None) bits[n++] = device::parityBit(ch.value, f.dataBits, f.parity);
    bits[n++] = true;  // the stop bits, and the idle line after them
    bool prev = true;
    for (unsigned i = 0; i < n; ++i) {
        if (bits[i] == prev) continue;
        push(signal, Kind::Frame, bits[i], ch.startNs + f.halfBitsToNs(2ull * i));
        prev = bits[i];
    }
}

void LineCapture::reported(uint64_t t) {
    if (t <= latest_) return;
    latest_ = t;
    if (latest_ > kSettledNs) flush(latest_ - kSettledNs);
}

uint64_t LineCapture::ticks(uint64_t ns) const { return ns <= startNs_ ? 0 : (ns - startNs_ + kTickNs / 2) / kTickNs; }

// Writes every change before `upTo`, one timestamp at a time.
void LineCapture::flush(uint64_t upTo) {
    std::vector<uint32_t> touched;
    while (!events_.empty() && events_.top().t < upTo && !stoppedAt_) {
        const uint64_t t = events_.top().t;
        touched.clear();
        while (!events_.empty() && events_.top().t == t) {
            const Event e = events_.top();
            events_.pop();
            Signal& s = signals_[e.signal];
            switch (e.kind) {
            case Kind::Level: s.level = e.value; break;
            case Kind::Frame: s.frame = e.value; s.level = s.frame && !s.brk; break;
            case Kind::Break: s.brk = e.value; s.level = s.frame && !s.brk; break;
            }
            touched.push_back(e.signal);
        }
        emit(t, touched);
    }
}

void LineCapture::emit(uint64_t t, const std::vector<uint32_t>& touched) {
    std::string block;
    for (uint32_t i : touched) {
        Signal& s = signals_[i];
        if (s.level == s.written) continue;
        block += fmt::format("{}{}\n", s.level ? '1' : '0', idOf(i));
        s.written = s.level;
    }
    if (block.empty()) return;
    // A late change (there should be none) joins the last timestamp, keeping time in order.
    const uint64_t tick = std::max(ticks(t), lastWritten_);
    if (!anyWritten_ || tick != lastWritten_) block = fmt::format("#{}\n", tick) + block;
    const uint64_t reserve = kHeaderRoom + kHeaderRoomPerConverter * labels_.size();
    if (bodyBytes_ + pending_.size() + block.size() + reserve > limit_) {
        stoppedAt_ = t;
        std::priority_queue<Event, std::vector<Event>, std::greater<Event>>().swap(events_);
        return;
    }
    anyWritten_ = true;
    lastWritten_ = tick;
    pending_ += block;
    if (pending_.size() >= kBodyChunk) writeBody(std::exchange(pending_, {}));
}

void LineCapture::writeBody(const std::string& s) {
    if (s.empty()) return;
    if (std::fwrite(s.data(), 1, s.size(), body_) != s.size())
        throw std::runtime_error(fmt::format("line capture: cannot write the temporary file ({})", std::strerror(errno)));
    bodyBytes_ += s.size();
}

std::string LineCapture::header() const {
    std::string h;
    const std::time_t now = std::time(nullptr);
    char date[64] = "";
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S UTC", std::gmtime(&now));
    h += fmt::format("$date {} $end\n", date);
    h += "$version wqn line capture $end\n";
    h += fmt::format("$comment {} time from the start of the capture; TX and RX high at mark $end\n", clock_);
    h += fmt::format("$timescale {} ns $end\n", kTickNs);
    for (size_t c = 0; c < labels_.size(); ++c) {
        h += fmt::format("$scope module {} $end\n", labels_[c]);
        for (unsigned p = 0; p < kPins; ++p)
            h += fmt::format("$var wire 1 {} {}_{} $end\n", idOf(uint32_t(c * kPins + p)), labels_[c], kPinNames[p]);
        h += "$upscope $end\n";
    }
    h += "$enddefinitions $end\n";
    return h;
}

std::string LineCapture::finish(uint64_t nowNs) {
    if (finished_) return {};
    watchers_.clear();
    flush(UINT64_MAX);
    finished_ = true;
    // The idle line after the last change, up to the end of the capture.
    const uint64_t end = stoppedAt_ ? ticks(*stoppedAt_) : ticks(nowNs);
    if (!stoppedAt_ && (!anyWritten_ || end > lastWritten_)) {
        pending_ += fmt::format("#{}\n", end);
        lastWritten_ = end;
    }
    writeBody(std::exchange(pending_, {}));

    // $dumpvars gives each wire the level it had when its converter was added.
    std::string head = header();
    head += "#0\n$dumpvars\n";
    std::ofstream out(file_, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("line capture: cannot write " + file_.string());
    out << head;
    for (uint32_t i = 0; i < signals_.size(); ++i) out << (signals_[i].initial ? '1' : '0') << idOf(i) << "\n";
    out << "$end\n";
    std::fflush(body_);
    std::rewind(body_);
    char buf[kBodyChunk];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, body_)) > 0) out.write(buf, std::streamsize(n));
    out.close();
    if (!out) throw std::runtime_error("line capture: cannot write " + file_.string());
    const uint64_t size = std::filesystem::file_size(file_);
    const double seconds = double(lastWritten_ * kTickNs) / 1e9;
    if (stoppedAt_)
        return fmt::format("line capture {}: stopped at the limit of {} bytes after {:.3f} s of line ({} bytes written)",
                           file_.string(), limit_, seconds, size);
    return fmt::format("line capture {}: {:.3f} s of line, {} bytes", file_.string(), seconds, size);
}

}  // namespace wqn::front
