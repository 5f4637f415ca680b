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
#include "front/pattern.h"
#include "front/port_agent.h"
#include "front/report.h"
#include "front/rig.h"
#include "host/machine.h"
#include "host/usb/bus.h"

namespace wqn::front {

namespace {

// One port's program: sends its pattern, checks the peer's.
class DemoEnd final : public BackEnd {
public:
    // One end's sendSeed must be its peer's expectSeed, otherwise the bytes do not match even on a
    // perfect line.
    DemoEnd(PortAgent& agent, uint64_t total, uint32_t sendSeed, uint32_t expectSeed, bool corrupt)
        : agent_(agent), total_(total), out_(sendSeed), expect_(expectSeed), corrupt_(corrupt) {}

    // The room is constant because deliver() checks and discards its data at once, so nothing
    // queues up here.
    size_t room() const override { return 64 * 1024; }
    void deliver(std::span<const uint8_t> data) override
    {
        // The byte is copied, so the deliberate corruption below does not alter the caller's
        // buffer.
        for (uint8_t b : data) {
            // With a total of 1000 this spoils the byte at offset 500. An XOR with a non-zero
            // value always changes the byte, so one that arrived correctly is sure to count as a
            // mismatch.
            if (corrupt_ && received_ == total_ / 2) b ^= 0x5A;
            // The expected pattern moves on with each byte received, matching or not. A wrong byte
            // therefore costs one mismatch, while a lost byte shifts the comparison for everything
            // after it.
            if (b != expect_.next()) {
                // The offset is kept for the first mismatch only. It means something only while
                // mismatches_ is non-zero, since 0 is also a valid offset.
                if (!mismatches_) firstBad_ = received_;
                ++mismatches_;
            }
            // The time is taken once, at the byte that completes the total. Later bytes still
            // raise received_, so a surplus shows up in the summary's equality test.
            if (++received_ == total_) doneAt_ = now_ ? now_() : 0;
        }
    }
    void lineEvent(const PortState&, uint32_t) override {}
    void portReady() override { pump(); }

    // Hands the agent as much as it will take, then returns; portReady() and the loop in move()
    // call it again to continue from sent_. Calling it after everything is sent does nothing.
    void pump()
    {
        std::vector<uint8_t> chunk;
        while (sent_ < total_) {
            // The size is settled before any pattern byte is drawn, because a drawn byte cannot be
            // put back. With ample room, 10000 bytes go out as 4096, 4096 and 1808.
            const size_t n = std::min<uint64_t>({agent_.writable(), total_ - sent_, 4096});
            if (n == 0) return;
            chunk.resize(n);
            for (auto& b : chunk) b = out_.next();
            agent_.write(chunk);
            // Counts bytes handed to the agent, which may not have crossed the cable yet.
            sent_ += n;
        }
    }

    uint64_t sent() const { return sent_; }
    uint64_t received() const { return received_; }
    uint64_t mismatches() const { return mismatches_; }
    uint64_t firstBad() const { return firstBad_; }
    kernel::Nanos doneAt() const { return doneAt_; }
    // Gives the virtual time for doneAt_; it has to be set before data arrives, or the finish is
    // recorded as 0, which summary() takes for unfinished.
    std::function<kernel::Nanos()> now_;

private:
    PortAgent& agent_;
    uint64_t total_;
    Pattern out_, expect_;
    bool corrupt_;
    uint64_t sent_ = 0, received_ = 0, mismatches_ = 0, firstBad_ = 0;
    kernel::Nanos doneAt_ = 0;
};

// Rounds down, so the bar is full only once everything is done: 50 of 200 at width 20 gives five
// marks and fifteen dots. A total of zero shows a full bar.
std::string bar(uint64_t done, uint64_t total, int width)
{
    const int filled = total ? int(done * uint64_t(width) / total) : width;
    return "[" + std::string(size_t(filled), '#') + std::string(size_t(width - filled), '.') + "]";
}

// The USB buses' load: each bus's share of its frame budget since the start, and how many
// converters it carries.
struct BusLoad {
    // A fraction, where 1.0 means the whole budget was used; both vectors are indexed by
    // controller.
    std::vector<double> share;
    std::vector<unsigned> converters;
};

// One demo on its own machine, built in member order and taken down in reverse: the
// programs outlive their agents, so an agent that ends (also on an error) may still hand
// its program what it read.
class DemoRun {
public:
    // The options are kept by reference and must outlive this object. rig_ has to be declared
    // before sched_, which is bound to the scheduler inside it.
    explicit DemoRun(const DemoOptions& o)
        : o_(o), n_(o.converters), rig_(rigOptionsFor(o)), sched_(rig_.scheduler())
    {
    }

    int run()
    {
        plug();
        open();
        // The clock starts after plugging and opening, so setup time does not lower the reported
        // line rates.
        const kernel::Nanos start = sched_.now();
        // budgetUsed() is read as a running total, so its value now is kept and subtracted later;
        // setup traffic then stays out of the bus load.
        std::vector<uint64_t> budgetAtStart;
        for (unsigned c = 0; c < rig_.bus().controllers(); ++c)
            budgetAtStart.push_back(rig_.bus().controller(c).budgetUsed());
        move(start);
        const kernel::Nanos elapsed = sched_.now() - start;
        const std::string captureError = rig_.captureError();
        if (!captureError.empty()) std::fprintf(stderr, "wqn demo: %s\n", captureError.c_str());
        // Measured before summary() stops and unplugs the ports, while each converter still has a
        // USB port to look up and before closing adds traffic.
        const BusLoad load = busLoad(elapsed, budgetAtStart);
        return summary(start, elapsed, load, captureError);
    }

private:
    template <class Pred>
    bool all(Pred&& pred) const
    {
        for (size_t i = 0; i < n_; ++i)
            if (!pred(i)) return false;
        return true;
    }

    // Converters 2k and 2k+1 share a null-modem cable.
    void plug()
    {
        for (size_t i = 0; i < n_; ++i) rig_.addConverter();
        // Cables are connected before any converter is plugged in. The bound keeps i + 1 a valid
        // index.
        for (size_t i = 0; i + 1 < n_; i += 2) device::connectNullModem(rig_.converter(i), rig_.converter(i + 1));
        const std::vector<unsigned> at = rig_.spread(unsigned(n_));
        for (size_t i = 0; i < n_; ++i) {
            auto name = rig_.plug(i, 10 * kernel::kSec, {}, at[i]);
            if (!name) throw std::runtime_error(fmt::format("converter {} got no COM port", i + 1));
            // Names are added in converter order, so index i means the same port in names_,
            // agents_, ends_ and the rig.
            names_.push_back(*name);
            fmt::print("plugged converter {} on USB port {}: {}\n", i + 1, *rig_.usbPort(i), *name);
        }
    }

    void open()
    {
        PortAgentOptions po;
        po.initial.baud = o_.baud;
        for (size_t i = 0; i < n_; ++i) {
            agents_.push_back(std::make_unique<PortAgent>(sched_, rig_.vcomm(), names_[i], po));
            // Each pair's two directions carry the two patterns.
            const bool first = i % 2 == 0;
            // Port 0 sends the pattern that port 1 expects and the other way round, so data that
            // came back to its own sender would not pass as the peer's. Only port 0 is ever
            // corrupted for the test.
            ends_.push_back(std::make_unique<DemoEnd>(*agents_[i], o_.bytes, first ? 0x1234567 : 0x89ABCDE,
                                                      first ? 0x89ABCDE : 0x1234567, o_.corruptForTest && i == 0));
            // The clock and the attachment must be in place before start(), after which the agent
            // may call its program.
            ends_[i]->now_ = [this] { return sched_.now(); };
            agents_[i]->attach(ends_[i].get());
            agents_[i]->start();
        }
        // A finished agent counts as settled too, so one that failed to open does not hold the
        // wait for the full ten seconds.
        auto up = [&](size_t i) { return agents_[i]->opened() || agents_[i]->finished(); };
        rig_.machine().RunUntil([&] { return all(up); },
                                10 * kernel::kSec);
        // Catches both a failed open and one still waiting at the time limit. It comes before the
        // line check, which makes sense only for ports that are open.
        for (auto& ag : agents_)
            if (!ag->opened())
                throw std::runtime_error(fmt::format("cannot open {} (error {})", ag->name(), ag->openError()));
        for (auto& ag : agents_)
            if (ag->lineError())
                throw std::runtime_error(fmt::format(
                    "{} cannot run at {} baud (error {}): the converter has no "
                    "such rate",
                    ag->name(), o_.baud, ag->lineError()));
        if (n_ == 2)
            fmt::print("opened {} and {} at {} 8N1; moving {} bytes each way\n", names_[0], names_[1], o_.baud,
                       o_.bytes);
        else
            fmt::print("opened {} to {} at {} 8N1, {} null-modem pairs; moving {} bytes each way\n", names_.front(),
                       names_.back(), o_.baud, n_ / 2, o_.bytes);
    }

    // Moves the bytes, with bars or a line every 10 s of virtual time.
    void move(kernel::Nanos start)
    {
        // An explicit setting wins; otherwise bars are drawn only on a terminal, because their
        // carriage returns would clutter a file or pipe.
        const bool bars = o_.progress.value_or(::isatty(STDOUT_FILENO) != 0);
        // Ten bits a character; allow three times the line time before giving up.
        const kernel::Nanos lineTime = o_.bytes * 10 * kernel::kSec / o_.baud;
        // For 115200 bytes at 115200 baud the line time is 10 s, so the limit is 40 s after the
        // start. The fixed 10 s keeps very short transfers from having almost no allowance.
        const kernel::Nanos deadline = start + 3 * lineTime + 10 * kernel::kSec;
        // A capture that can no longer be written ends the demo at once.
        auto done = [&] {
            return all([&](size_t i) { return ends_[i]->received() >= o_.bytes; }) || !rig_.captureError().empty();
        };
        auto pump = [&] {
            for (auto& e : ends_) e->pump();
        };
        kernel::Nanos lastLine = start;
        pump();
        while (!done() && sched_.now() < deadline) {
            // The machine runs for at most one virtual second per turn and stops early when done()
            // holds. The deadline is tested only between turns; reaching it throws nothing, and
            // the missing bytes make summary() report failure.
            rig_.machine().RunUntil(done, kernel::kSec);
            pump();
            if (bars) {
                // Bars are redrawn every turn. Plain lines wait for ten seconds since the last
                // one, except that completion prints at once, so a short run still gets a line.
                printBars();
            } else if (sched_.now() - lastLine >= 10 * kernel::kSec || done()) {
                lastLine = sched_.now();
                printLine(start);
            }
        }
        // The bars leave the cursor on their own line, so it is ended before other output follows.
        if (bars) fmt::print("\n");
    }

    // Rounds down, so 999 of 1000 bytes shows as 99 and 100 is not reached early.
    unsigned percent(const DemoEnd& e) const { return unsigned(e.received() * 100 / o_.bytes); }

    // The port that has received least.
    size_t slowest() const
    {
        // The comparison is strict, so ports that are level resolve to the lowest index.
        size_t s = 0;
        for (size_t i = 1; i < n_; ++i)
            if (ends_[i]->received() < ends_[s]->received()) s = i;
        return s;
    }

    void printBars() const
    {
        // Progress from the first port to the second is what the second has received, hence
        // ends_[1] beside the arrow from names_[0].
        if (n_ == 2)
            fmt::print("\r{} -> {} {} {:3}%   {} -> {} {} {:3}%", names_[0], names_[1],
                       bar(ends_[1]->received(), o_.bytes, 20), percent(*ends_[1]), names_[1], names_[0],
                       bar(ends_[0]->received(), o_.bytes, 20), percent(*ends_[0]));
        else
            fmt::print("\r{} ports, slowest {} {} {:3}%", n_, names_[slowest()],
                       bar(ends_[slowest()]->received(), o_.bytes, 20),
                       percent(*ends_[slowest()]));
        // The text has no newline, so it could stay in the output buffer until the next flush.
        std::fflush(stdout);
    }

    void printLine(kernel::Nanos start) const
    {
        if (n_ == 2)
            fmt::print("t={:.0f}s {}->{} {} bytes ({}%), {}->{} {} bytes ({}%)\n", double(sched_.now() - start) / 1e9,
                       names_[0], names_[1], ends_[1]->received(), percent(*ends_[1]), names_[1], names_[0],
                       ends_[0]->received(), percent(*ends_[0]));
        else
            fmt::print("t={:.0f}s {} ports, slowest {} {} bytes ({}%)\n", double(sched_.now() - start) / 1e9, n_,
                       names_[slowest()], ends_[slowest()]->received(), percent(*ends_[slowest()]));
    }

    BusLoad busLoad(kernel::Nanos elapsed, const std::vector<uint64_t>& budgetAtStart)
    {
        BusLoad load;
        for (unsigned c = 0; c < rig_.bus().controllers(); ++c) {
            const auto& hc = rig_.bus().controller(c);
            // A frame lasts one millisecond, so two seconds are 2000 frames. If each had a budget
            // of 1000, using 500000 in that time would be a share of 0.25.
            const double frames = double(elapsed) / double(kernel::kMs);
            const double used = double(hc.budgetUsed() - budgetAtStart[c]);
            load.share.push_back(frames > 0 ? used / (frames * hc.frameBudget()) : 0);
        }
        load.converters.resize(rig_.bus().controllers());
        for (size_t i = 0; i < n_; ++i)
            if (auto c = rig_.bus().controllerOf(*rig_.usbPort(i))) ++load.converters[*c];
        return load;
    }

    // Stops the ports, shuts the machine down and prints what each port saw.
    int summary(kernel::Nanos start, kernel::Nanos elapsed, const BusLoad& load, const std::string& captureError)
    {
        // All ports are told to stop before any is waited for, so they close during the same
        // stretch of virtual time.
        for (auto& ag : agents_) ag->stop();
        auto ended = [&](size_t i) { return agents_[i]->finished(); };
        rig_.machine().RunUntil([&] { return all(ended); }, 10 * kernel::kSec);
        struct Line {
            PortCounters counters;
            device::LineCounters line;
            std::string usb;
        };
        std::vector<Line> lines;
        // Everything about a port is copied while its converter is still plugged in, since the USB
        // port looked up here is needed for the traffic text. Printing waits until after shutdown.
        for (size_t i = 0; i < n_; ++i)
            lines.push_back({agents_[i]->counters(), rig_.converter(i).counters(),
                             usbTraffic(rig_.bus(), *rig_.usbPort(i), "    ")});
        // Read before the converters are pulled, so the unplugging cannot affect whether a close
        // counts as clean.
        const bool closed = all([&](size_t i) { return agents_[i]->closedCleanly(); });
        for (size_t i = 0; i < n_; ++i) rig_.unplug(i);
        const auto stops = rig_.shutdown();

        // An unclean close, a verifier stop or a capture error fails the demo even when all the
        // data is right; the loop below can only turn ok to false.
        bool ok = closed && stops.empty() && captureError.empty();
        fmt::print("\nsummary (virtual time {:.1f} s)\n", double(elapsed) / 1e9);
        for (size_t i = 0; i < n_; ++i) {
            const DemoEnd& me = *ends_[i];
            // Flipping the lowest bit gives the other end of the pair: 0 and 1, 2 and 3.
            const DemoEnd& peer = *ends_[i ^ 1];
            // A port that never finished has no end time, so its rate is worked out up to the
            // present.
            const kernel::Nanos t = (me.doneAt() ? me.doneAt() : sched_.now()) - start;
            // Ten bits a byte over the elapsed nanoseconds, as a percentage of the baud rate:
            // 57600 bytes in 10 s at 115200 baud is 50%.
            const double share = t ? double(me.received()) * 10.0 * 1e9 / double(t) / o_.baud * 100.0 : 0;
            // Equality makes surplus bytes fail as well as missing ones.
            const bool intact = me.received() == o_.bytes && me.mismatches() == 0;
            ok &= intact && peer.sent() == o_.bytes;
            fmt::print("  {}: sent {} bytes, received {} bytes, {} ({:.1f}% of the line rate)\n", names_[i], me.sent(),
                       me.received(),
                       intact ? "intact" : fmt::format("{} bad bytes, first at {}", me.mismatches(), me.firstBad()),
                       share);
            fmt::print("    line errors: {} overruns, {} framing, {} parity; reported to the program: {}\n",
                       lines[i].line.overruns, lines[i].line.framingErrors, lines[i].line.parityErrors,
                       errorNames(lines[i].counters.errors));
            fmt::print("    events seen: {}\n", eventNames(lines[i].counters.events));
            fmt::print("    USB traffic:\n{}", lines[i].usb);
        }
        // Controllers that carry none of the converters are left out, and buses are numbered from
        // 1 in the output.
        for (unsigned c = 0; c < load.share.size(); ++c)
            if (load.converters[c])
                fmt::print("  USB bus {}: {} converters, {:.1f}% of its frame budget\n", c + 1, load.converters[c],
                           load.share[c] * 100.0);
        if (!closed) fmt::print("  a port did not close cleanly\n");
        if (!captureError.empty()) fmt::print("  capture: {}\n", captureError);
        for (const auto& s : stops)
            fmt::print("  verifier: {} {} at {}\n", kernel::StopKindName(s.kind), s.object, s.site);
        if (!rig_.lineCaptureNote().empty()) fmt::print("{}\n", rig_.lineCaptureNote());
        fmt::print("{}\n", ok ? "result: every byte arrived intact; nothing leaked" : "result: FAILED");
        // Becomes the result of runDemo(), so a caller can tell success from failure without
        // reading the text.
        return ok ? 0 : 1;
    }

    const DemoOptions& o_;
    const size_t n_;
    Rig rig_;
    kernel::Scheduler& sched_;
    std::vector<std::string> names_;
    std::vector<std::unique_ptr<DemoEnd>> ends_;
    std::vector<std::unique_ptr<PortAgent>> agents_;
};

}  // namespace

// The temporary lives until run() has returned or thrown, so the whole machine is taken down
// either way before the caller goes on.
int runDemo(const DemoOptions& o) { return DemoRun(o).run(); }

}  // namespace wqn::front
