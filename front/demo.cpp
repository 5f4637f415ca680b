// wqn demo: two converters on a null-modem cable move data both ways at once, in virtual
// time, and every byte is checked.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "device/cables.h"
#include "front/commands.h"
#include "front/port_agent.h"
#include "front/report.h"
#include "front/rig.h"
#include "host/machine.h"
#include "host/usb/bus.h"

namespace wqn::front {

namespace {

// A deterministic byte stream; both ends of a direction build the same one.
class Pattern {
public:
    explicit Pattern(uint32_t seed) : x_(seed ? seed : 1) {}
    uint8_t next() {
        x_ ^= x_ << 13;
        x_ ^= x_ >> 17;
        x_ ^= x_ << 5;
        return uint8_t(x_ >> 11);
    }

private:
    uint32_t x_;
};

// One port's program: sends its pattern, checks the peer's.
class DemoEnd final : public BackEnd {
public:
    DemoEnd(PortAgent& agent, uint64_t total, uint32_t sendSeed, uint32_t expectSeed, bool corrupt)
        : agent_(agent), total_(total), out_(sendSeed), expect_(expectSeed), corrupt_(corrupt) {}

    size_t room() const override { return 64 * 1024; }
    void deliver(std::span<const uint8_t> data) override {
        for (uint8_t b : data) {
            if (corrupt_ && received_ == total_ / 2) b ^= 0x5A;
            if (b != expect_.next()) {
                if (!mismatches_) firstBad_ = received_;
                ++mismatches_;
            }
            if (++received_ == total_) doneAt_ = now_ ? now_() : 0;
        }
    }
    void lineEvent(const PortState&, uint32_t) override {}
    void portReady() override { pump(); }

    void pump() {
        std::vector<uint8_t> chunk;
        while (sent_ < total_) {
            const size_t n = std::min<uint64_t>({agent_.writable(), total_ - sent_, 4096});
            if (n == 0) return;
            chunk.resize(n);
            for (auto& b : chunk) b = out_.next();
            agent_.write(chunk);
            sent_ += n;
        }
    }

    uint64_t sent() const { return sent_; }
    uint64_t received() const { return received_; }
    uint64_t mismatches() const { return mismatches_; }
    uint64_t firstBad() const { return firstBad_; }
    kernel::Nanos doneAt() const { return doneAt_; }
    std::function<kernel::Nanos()> now_;

private:
    PortAgent& agent_;
    uint64_t total_;
    Pattern out_, expect_;
    bool corrupt_;
    uint64_t sent_ = 0, received_ = 0, mismatches_ = 0, firstBad_ = 0;
    kernel::Nanos doneAt_ = 0;
};

std::string bar(uint64_t done, uint64_t total, int width) {
    const int filled = total ? int(done * uint64_t(width) / total) : width;
    return "[" + std::string(size_t(filled), '#') + std::string(size_t(width - filled), '.') + "]";
}

}  // namespace

int runDemo(const DemoOptions& o) {
    const bool bars = o.progress.value_or(::isatty(STDOUT_FILENO) != 0);
    RigOptions ro;
    ro.capture = o.capture;
    ro.trace = o.trace;
    ro.lineCapture = o.lineCapture.file;
    ro.lineCaptureLimit = o.lineCapture.limit;
    ro.controllers = o.controllers.value_or(defaultControllers(o.converters));
    Rig rig(ro);
    auto& sched = rig.scheduler();

    // Converters 2k and 2k+1 share a null-modem cable.
    const size_t n = o.converters;
    for (size_t i = 0; i < n; ++i) rig.addConverter();
    for (size_t i = 0; i + 1 < n; i += 2) device::connectNullModem(rig.converter(i), rig.converter(i + 1));
    const std::vector<unsigned> at = rig.spread(unsigned(n));
    std::vector<std::string> names(n);
    for (size_t i = 0; i < n; ++i) {
        auto name = rig.plug(i, 10 * kernel::kSec, {}, at[i]);
        if (!name) throw std::runtime_error(fmt::format("converter {} got no COM port", i + 1));
        names[i] = *name;
        fmt::print("plugged converter {} on USB port {}: {}\n", i + 1, *rig.usbPort(i), *name);
    }

    PortAgentOptions po;
    po.initial.baud = o.baud;
    // The programs outlive their agents: an agent that ends (also on an error) may still
    // hand its program what it read.
    std::vector<std::unique_ptr<DemoEnd>> ends;
    std::vector<std::unique_ptr<PortAgent>> agents;
    for (size_t i = 0; i < n; ++i) {
        agents.push_back(std::make_unique<PortAgent>(sched, rig.vcomm(), names[i], po));
        // Each pair's two directions carry the two patterns.
        const bool first = i % 2 == 0;
        ends.push_back(std::make_unique<DemoEnd>(*agents[i], o.bytes, first ? 0x1234567 : 0x89ABCDE,
                                                 first ? 0x89ABCDE : 0x1234567, o.corruptForTest && i == 0));
        ends[i]->now_ = [&sched] { return sched.now(); };
        agents[i]->attach(ends[i].get());
        agents[i]->start();
    }
    auto all = [&](auto&& pred) {
        for (size_t i = 0; i < n; ++i)
            if (!pred(i)) return false;
        return true;
    };
    rig.machine().RunUntil([&] { return all([&](size_t i) { return agents[i]->opened() || agents[i]->finished(); }); },
                           10 * kernel::kSec);
    for (auto& ag : agents)
        if (!ag->opened()) throw std::runtime_error(fmt::format("cannot open {} (error {})", ag->name(), ag->openError()));
    for (auto& ag : agents)
        if (ag->lineError())
            throw std::runtime_error(fmt::format("{} cannot run at {} baud (error {}): the converter has no such rate",
                                                 ag->name(), o.baud, ag->lineError()));
    if (n == 2)
        fmt::print("opened {} and {} at {} 8N1; moving {} bytes each way\n", names[0], names[1], o.baud, o.bytes);
    else
        fmt::print("opened {} to {} at {} 8N1, {} null-modem pairs; moving {} bytes each way\n", names.front(),
                   names.back(), o.baud, n / 2, o.bytes);

    const kernel::Nanos start = sched.now();
    std::vector<uint64_t> budgetAtStart;
    for (unsigned c = 0; c < rig.bus().controllers(); ++c) budgetAtStart.push_back(rig.bus().controller(c).budgetUsed());
    // Ten bits a character; allow three times the line time before giving up.
    const kernel::Nanos lineTime = o.bytes * 10 * kernel::kSec / o.baud;
    const kernel::Nanos deadline = start + 3 * lineTime + 10 * kernel::kSec;
    // A capture that can no longer be written ends the demo at once.
    auto done = [&] {
        return all([&](size_t i) { return ends[i]->received() >= o.bytes; }) || !rig.captureError().empty();
    };
    auto pump = [&] {
        for (auto& e : ends) e->pump();
    };
    // The port that has received least.
    auto slowest = [&] {
        size_t s = 0;
        for (size_t i = 1; i < n; ++i)
            if (ends[i]->received() < ends[s]->received()) s = i;
        return s;
    };
    kernel::Nanos lastLine = start;
    pump();
    while (!done() && sched.now() < deadline) {
        rig.machine().RunUntil(done, kernel::kSec);
        pump();
        const auto pct = [&](const DemoEnd& e) { return unsigned(e.received() * 100 / o.bytes); };
        if (bars) {
            if (n == 2)
                fmt::print("\r{} -> {} {} {:3}%   {} -> {} {} {:3}%", names[0], names[1], bar(ends[1]->received(), o.bytes, 20),
                           pct(*ends[1]), names[1], names[0], bar(ends[0]->received(), o.bytes, 20), pct(*ends[0]));
            else
                fmt::print("\r{} ports, slowest {} {} {:3}%", n, names[slowest()], bar(ends[slowest()]->received(), o.bytes, 20),
                           pct(*ends[slowest()]));
            std::fflush(stdout);
        } else if (sched.now() - lastLine >= 10 * kernel::kSec || done()) {
            lastLine = sched.now();
            if (n == 2)
                fmt::print("t={:.0f}s {}->{} {} bytes ({}%), {}->{} {} bytes ({}%)\n", double(sched.now() - start) / 1e9,
                           names[0], names[1], ends[1]->received(), pct(*ends[1]), names[1], names[0], ends[0]->received(),
                           pct(*ends[0]));
            else
                fmt::print("t={:.0f}s {} ports, slowest {} {} bytes ({}%)\n", double(sched.now() - start) / 1e9, n,
                           names[slowest()], ends[slowest()]->received(), pct(*ends[slowest()]));
        }
    }
    if (bars) fmt::print("\n");
    const kernel::Nanos elapsed = sched.now() - start;
    const std::string captureError = rig.captureError();
    if (!captureError.empty()) std::fprintf(stderr, "wqn demo: %s\n", captureError.c_str());
    std::vector<double> busLoad;
    for (unsigned c = 0; c < rig.bus().controllers(); ++c) {
        const auto& hc = rig.bus().controller(c);
        const double frames = double(elapsed) / double(kernel::kMs);
        busLoad.push_back(frames > 0 ? double(hc.budgetUsed() - budgetAtStart[c]) / (frames * hc.frameBudget()) : 0);
    }
    std::vector<unsigned> onBus(rig.bus().controllers());
    for (size_t i = 0; i < n; ++i)
        if (auto c = rig.bus().controllerOf(*rig.usbPort(i))) ++onBus[*c];

    for (auto& ag : agents) ag->stop();
    rig.machine().RunUntil([&] { return all([&](size_t i) { return agents[i]->finished(); }); }, 10 * kernel::kSec);
    struct Line {
        PortCounters counters;
        device::LineCounters line;
        std::string usb;
    };
    std::vector<Line> lines;
    for (size_t i = 0; i < n; ++i)
        lines.push_back({agents[i]->counters(), rig.converter(i).counters(), usbTraffic(rig.bus(), *rig.usbPort(i), "    ")});
    const bool closed = all([&](size_t i) { return agents[i]->closedCleanly(); });
    for (size_t i = 0; i < n; ++i) rig.unplug(i);
    const auto stops = rig.shutdown();

    bool ok = closed && stops.empty() && captureError.empty();
    fmt::print("\nsummary (virtual time {:.1f} s)\n", double(elapsed) / 1e9);
    for (size_t i = 0; i < n; ++i) {
        const DemoEnd& me = *ends[i];
        const DemoEnd& peer = *ends[i ^ 1];
        const kernel::Nanos t = (me.doneAt() ? me.doneAt() : sched.now()) - start;
        const double share = t ? double(me.received()) * 10.0 * 1e9 / double(t) / o.baud * 100.0 : 0;
        const bool intact = me.received() == o.bytes && me.mismatches() == 0;
        ok &= intact && peer.sent() == o.bytes;
        fmt::print("  {}: sent {} bytes, received {} bytes, {} ({:.1f}% of the line rate)\n", names[i], me.sent(),
                   me.received(), intact ? "intact" : fmt::format("{} bad bytes, first at {}", me.mismatches(), me.firstBad()),
                   share);
        fmt::print("    line errors: {} overruns, {} framing, {} parity; reported to the program: {}\n",
                   lines[i].line.overruns, lines[i].line.framingErrors, lines[i].line.parityErrors,
                   errorNames(lines[i].counters.errors));
        fmt::print("    events seen: {}\n", eventNames(lines[i].counters.events));
        fmt::print("    USB traffic:\n{}", lines[i].usb);
    }
    for (unsigned c = 0; c < busLoad.size(); ++c)
        if (onBus[c])
            fmt::print("  USB bus {}: {} converters, {:.1f}% of its frame budget\n", c + 1, onBus[c], busLoad[c] * 100.0);
    if (!closed) fmt::print("  a port did not close cleanly\n");
    if (!captureError.empty()) fmt::print("  capture: {}\n", captureError);
    for (const auto& s : stops) fmt::print("  verifier: {} {} at {}\n", kernel::StopKindName(s.kind), s.object, s.site);
    if (!rig.lineCaptureNote().empty()) fmt::print("{}\n", rig.lineCaptureNote());
    fmt::print("{}\n", ok ? "result: every byte arrived intact; nothing leaked" : "result: FAILED");
    return ok ? 0 : 1;
}

}  // namespace wqn::front
