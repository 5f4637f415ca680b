// The cost of the emulation: null-modem pairs of converters, each end held by the front
// end's port holder (as `wqn demo` and `wqn run` hold them), move bytes both ways at once;
// beside every figure, measured in the same run, the floor: the same bytes through a 4 KiB
// ring in 16-byte chunks. The converters sit on the USB topology the front end plugs by
// default (spread over host controllers, behind hubs where the root ports run out); the 16
// pairs are measured once more all on one bus behind one hub.
//
//   bench_cost                 the table: share of the line rate each way, virtual seconds
//                              per wall second, wall time per byte against the floor's
//   bench_cost pair N          one pair at 115200 8N1 moves N bytes each way, then stops
//                              (looking every 10 ms of virtual time whether they are in)
//   bench_cost ring N          2N bytes through the ring
//   bench_cost idle S          one open, idle port for S virtual seconds
//   bench_cost latency N [H]   N one-byte round trips through a pair (A to B, B back to A)
//                              in virtual time, at random phases: what the modelled
//                              hardware imposes (bench/run_idle.py prints it beside wqn run);
//                              with H, each of the four hops between a program and the
//                              machine takes H ns, as a host's ptys take
//
// The last three are for an instruction counter: bench/cost.sh runs each twice under
// callgrind, a long and a short run, and divides the difference by the extra bytes (or
// seconds), so that booting and enumeration drop out.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_rig.h"
#include "device/cables.h"
#include "device/converter.h"
#include "front/pattern.h"
#include "front/port_agent.h"
#include "host/configmg/config_manager.h"
#include "host/enumerator/enumerator.h"
#include "host/machine.h"
#include "host/usb/bus.h"
#include "host/vcomm/client.h"
#include "host/vcomm/port_registry.h"
#include "platform/image.h"

using namespace wqn;
using kernel::kSec;

namespace {

// Where the converters sit: spread over host controllers as the front end plugs them by
// default, or all on one bus behind one hub.
enum class Topology {
    Spread,
    OneHub
};

struct LineConfig {
    const char* label;
    unsigned pairs;
    front::LineSettings line;
    Topology topology = Topology::Spread;
};

unsigned bitsPerChar(const front::LineSettings& l) {
    return 1u + l.dataBits + (l.parity == front::Parity::None ? 0u : 1u) + (l.stopBits == front::StopBits::One ? 1u : 2u);
}

// One end's program: keeps its port's queue full with its pattern (up to `total` bytes) and
// checks what arrives against the peer's.
class End final : public front::BackEnd {
public:
    End(front::PortAgent& agent, uint64_t total, uint32_t sendSeed, uint32_t expectSeed, uint8_t mask)
        : agent_(agent), total_(total), out_(sendSeed, mask), expect_(expectSeed, mask) {}

    size_t room() const override { return 64 * 1024; }
    void deliver(std::span<const uint8_t> data) override {
        bad_ += expect_.check(data);
        received_ += data.size();
    }
    void lineEvent(const front::PortState&, uint32_t) override {}
    void portReady() override { pump(); }

    void pump() {
        while (sent_ < total_) {
            const size_t n = std::min<uint64_t>({agent_.writable(), total_ - sent_, 4096});
            if (n == 0) return;
            chunk_.resize(n);
            out_.fill(chunk_);
            agent_.write(chunk_);
            sent_ += n;
        }
    }
    uint64_t received() const { return received_; }
    uint64_t bad() const { return bad_; }

private:
    front::PortAgent& agent_;
    uint64_t total_;
    front::WidePattern out_, expect_;
    std::vector<uint8_t> chunk_;
    uint64_t sent_ = 0, received_ = 0, bad_ = 0;
};

// A machine with `pairs` null-modem pairs plugged in, every end held open by a port holder
// from `openAt` after they enumerated.
class Bench {
public:
    Bench(unsigned pairs, const front::LineSettings& line, uint64_t total, Topology topology = Topology::Spread,
          kernel::Nanos openAt = 0)
    {
        MachineOptions mo;
        mo.keepDebugOutput = false;
        machine_ = std::make_unique<Machine>(mo);
        const unsigned converters = 2 * pairs;
        const usb::BusOptions oneBus{1, 2};
        auto& bus = machine_->add<usb::Bus>(topology == Topology::Spread ? bench::SpreadBus(converters) : oneBus);
        bus_ = &bus;
        auto& cm = machine_->add<configmg::ConfigManager>();
        machine_->add<vcomm::PortRegistry>();
        auto& vc = machine_->add<vcomm::Vcomm>();
        auto& en = machine_->add<enumerator::Enumerator>();
        if (machine_->LoadDriver(WqnDriverImage) != STATUS_SUCCESS) throw std::runtime_error("the driver did not load");
        const uint8_t mask = uint8_t((1u << line.dataBits) - 1);
        const std::vector<unsigned> at = topology == Topology::Spread ? bench::SpreadPorts(*machine_, bus, converters)
                                                                      : bench::BehindOneHub(*machine_, bus, converters);
        for (unsigned i = 0; i < 2 * pairs; ++i) {
            converters_.push_back(std::make_shared<device::Converter>());
            if (i % 2) device::connectNullModem(*converters_[i - 1], *converters_[i]);
        }
        for (unsigned i = 0; i < 2 * pairs; ++i) {
            auto port = bus.plug(converters_[i], at[i]);
            if (!port) throw std::runtime_error("a converter did not enumerate");
            const std::string name = bench::WaitForComName(*machine_, bus, cm, en, *port);
            front::PortAgentOptions po;
            po.initial = line;
            agents_.push_back(std::make_unique<front::PortAgent>(machine_->scheduler(), vc, name, po));
        }
        machine_->RunFor(openAt);
        for (unsigned i = 0; i < 2 * pairs; ++i) {
            const uint32_t me = 0x1234567u + 7919u * (i / 2), peer = 0x89ABCDEu + 7919u * (i / 2);
            ends_.push_back(std::make_unique<End>(*agents_[i], total, i % 2 ? peer : me, i % 2 ? me : peer, mask));
            agents_[i]->attach(ends_[i].get());
            agents_[i]->start();
        }
        machine_->RunUntil([&] {
            for (auto& a : agents_)
                if (!a->opened() && !a->finished()) return false;
            return true;
        }, 10 * kSec);
        for (auto& a : agents_)
            if (!a->opened()) throw std::runtime_error("cannot open " + a->name());
    }

    ~Bench() {
        for (auto& a : agents_) a->stop();
        machine_->RunUntil([&] {
            for (auto& a : agents_)
                if (!a->finished()) return false;
            return true;
        }, 10 * kSec);
        agents_.clear();
        for (unsigned p : bus_->ports()) bus_->unplug(p);
        machine_->RunFor(100 * kernel::kMs);
        machine_->Call([&] { machine_->get<enumerator::Enumerator>().Shutdown(); }, "shutdown");
        machine_->UnloadDriver();
    }

    kernel::Scheduler& scheduler() { return machine_->scheduler(); }
    // Runs until `until` (virtual) or `done`, keeping the transmit queues full. `done` is
    // asked at every step of the machine, or with `look` only every `look` of virtual time
    // (for a stop that may come a little late).
    template <class Done>
    void runUntil(kernel::Nanos until, Done&& done, kernel::Nanos look = 0)
    {
        while (scheduler().now() < until && !done()) {
            for (auto& e : ends_) e->pump();
            const kernel::Nanos step = std::min<kernel::Nanos>(until, scheduler().now() + 100 * kernel::kMs);
            if (look == 0) {
                machine_->RunUntil([&] { return scheduler().now() >= step || done(); }, step - scheduler().now() + 1);
                continue;
            }
            while (scheduler().now() < step && !done())
                machine_->RunFor(std::min<kernel::Nanos>(step - scheduler().now(), look));
        }
    }
    void runUntil(kernel::Nanos until)
    {
        while (scheduler().now() < until) {
            for (auto& e : ends_) e->pump();
            machine_->RunFor(std::min<kernel::Nanos>(until - scheduler().now(), 100 * kernel::kMs));
        }
    }
    uint64_t received(size_t i) const { return ends_[i]->received(); }
    void send(size_t i, uint8_t byte) { agents_[i]->write(std::span(&byte, 1)); }
    uint64_t bad() const {
        uint64_t n = 0;
        for (auto& e : ends_) n += e->bad();
        return n;
    }
    size_t ends() const { return ends_.size(); }
    const device::LineCounters& line(size_t i) const { return converters_[i]->counters(); }

private:
    std::unique_ptr<Machine> machine_;
    usb::Bus* bus_ = nullptr;
    std::vector<std::shared_ptr<device::Converter>> converters_;
    std::vector<std::unique_ptr<front::PortAgent>> agents_;
    std::vector<std::unique_ptr<End>> ends_;
};

// The floor: a byte queue at its simplest, a 4 KiB ring with a writer and a reader that
// move 16 bytes a call, as the driver's transfers do.
class Ring {
public:
    __attribute__((noinline)) size_t put(const uint8_t* p, size_t n) {
        n = std::min(n, sizeof buf_ - (head_ - tail_));
        const size_t at = head_ % sizeof buf_, first = std::min(n, sizeof buf_ - at);
        std::memcpy(buf_ + at, p, first);
        std::memcpy(buf_, p + first, n - first);
        head_ += n;
        return n;
    }
    __attribute__((noinline)) size_t get(uint8_t* p, size_t n) {
        n = std::min(n, head_ - tail_);
        const size_t at = tail_ % sizeof buf_, first = std::min(n, sizeof buf_ - at);
        std::memcpy(p, buf_ + at, first);
        std::memcpy(p + first, buf_, n - first);
        tail_ += n;
        return n;
    }

private:
    uint8_t buf_[4096];
    size_t head_ = 0, tail_ = 0;
};

// The bytes are the benchmark's own pattern, laid down and checked as the ends do it.
__attribute__((noinline)) uint64_t ringFloor(uint64_t bytes) {
    static Ring ring;
    front::WidePattern send(0x1234567u, 0xFF), expect(0x1234567u, 0xFF);
    uint8_t in[16], out[16];
    uint64_t bad = 0;
    for (uint64_t done = 0; done < bytes; done += 16) {
        send.fill(in);
        ring.put(in, 16);
        ring.get(out, 16);
        bad += expect.check(out);
    }
    return bad;
}

double ringNsPerByte(uint64_t bytes) {
    // Repeated until it takes long enough to time.
    uint64_t n = std::max<uint64_t>(bytes, 1 << 20), sink = 0;
    double secs = 0;
    for (;;) {
        auto t0 = std::chrono::steady_clock::now();
        sink += ringFloor(n);
        secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (secs > 0.02) break;
        n *= 4;
    }
    if (sink == 42) std::puts("");
    return secs * 1e9 / double(n);
}

int table() {
    using front::Parity;
    using front::StopBits;
    const LineConfig configs[] = {
        {"1 pair 115200 8N1", 1, {115200, 8, Parity::None, StopBits::One}},
        {"8 pairs 115200 8N1", 8, {115200, 8, Parity::None, StopBits::One}},
        {"16 pairs 115200 8N1", 16, {115200, 8, Parity::None, StopBits::One}},
        {"16 pairs, one hub", 16, {115200, 8, Parity::None, StopBits::One}, Topology::OneHub},
        {"1 pair 9600 7E2", 1, {9600, 7, Parity::Even, StopBits::Two}},
        {"1 pair 300 8N1", 1, {300, 8, Parity::None, StopBits::One}},
    };
    std::printf("%-20s %9s %9s %9s %9s %10s %10s %10s %7s\n", "", "A->B min", "B->A min", "mean", "virt s/", "wall ns", "floor ns",
                "x floor", "bad");
    std::printf("%-20s %9s %9s %9s %9s %10s %10s %10s %7s\n", "line", "/ rate", "/ rate", "/ rate", "wall s", "/ byte", "/ byte", "",
                "bytes");
    bool ok = true;
    for (const LineConfig& c : configs) {
        const double rate = double(c.line.baud) / bitsPerChar(c.line);  // characters per second
        const kernel::Nanos measure = c.line.baud >= 100000 ? 10 * kSec : c.line.baud >= 9600 ? 20 * kSec : 60 * kSec;
        const kernel::Nanos warm = 2 * kSec;
        Bench b(c.pairs, c.line, UINT64_MAX, c.topology);
        b.runUntil(b.scheduler().now() + warm);
        std::vector<uint64_t> before(b.ends());
        for (size_t i = 0; i < b.ends(); ++i) before[i] = b.received(i);
        const kernel::Nanos t0 = b.scheduler().now();
        auto w0 = std::chrono::steady_clock::now();
        b.runUntil(t0 + measure);
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
        const double secs = double(b.scheduler().now() - t0) / double(kSec);
        double minAB = 1e9, minBA = 1e9, sum = 0;
        uint64_t bytes = 0;
        for (size_t i = 0; i < b.ends(); ++i) {
            const uint64_t n = b.received(i) - before[i];
            bytes += n;
            const double share = double(n) / secs / rate;
            sum += share;
            // End 2k+1 receives what end 2k sends (A->B); end 2k receives B->A.
            double& m = i % 2 ? minAB : minBA;
            m = std::min(m, share);
        }
        uint64_t lineErrors = 0;
        for (size_t i = 0; i < b.ends(); ++i)
            lineErrors += b.line(i).framingErrors + b.line(i).parityErrors + b.line(i).overruns;
        const double nsPerByte = bytes ? wall * 1e9 / double(bytes) : 0;
        const double floorNs = ringNsPerByte(bytes);
        std::printf("%-20s %9.3f %9.3f %9.3f %9.1f %10.1f %10.2f %10.0f %7llu\n", c.label, minAB, minBA, sum / double(b.ends()),
                    secs / wall, nsPerByte, floorNs, floorNs > 0 ? nsPerByte / floorNs : 0,
                    static_cast<unsigned long long>(b.bad() + lineErrors));
        ok &= b.bad() == 0 && lineErrors == 0;
    }
    std::printf("share: bytes received per virtual second over the line's character rate, after %llu s of warm-up;\n"
                "min over the ports of that direction. wall ns / byte: every byte received (both ways) against the\n"
                "wall time; floor: the same number of bytes through a 4 KiB ring in 16-byte chunks.\n",
                2ull);
    return ok ? 0 : 1;
}

// One pair at 115200 8N1 moves `bytes` each way and stops.
int pair(uint64_t bytes) {
    Bench b(1, {115200, 8, front::Parity::None, front::StopBits::One}, bytes);
    auto done = [&] { return b.received(0) >= bytes && b.received(1) >= bytes; };
    const kernel::Nanos limit = kernel::Nanos(bytes) * 10 * kSec / 11520 * 3 + 10 * kSec;
    b.runUntil(b.scheduler().now() + limit, done, 10 * kernel::kMs);
    std::printf("%llu bytes each way, %llu bad\n", static_cast<unsigned long long>(b.received(0)),
                static_cast<unsigned long long>(b.bad()));
    return done() && b.bad() == 0 ? 0 : 1;
}

// One converter plugged in, its port open and idle for `seconds` virtual seconds.
int idle(uint64_t seconds) {
    Bench b(1, {115200, 8, front::Parity::None, front::StopBits::One}, 0);
    b.runUntil(b.scheduler().now() + kernel::Nanos(seconds) * kSec);
    std::printf("idle %llu s\n", static_cast<unsigned long long>(seconds));
    return 0;
}

// One-byte round trips in virtual time: p50 and p99 in milliseconds. The round trip depends
// on where the driver's 1 ms polls fall within the bus's frames, which is set by when the
// ports were opened: in virtual time everything starts on a frame boundary (the slowest
// case), in real time anywhere. So the trips are spread over machines that open their ports
// at ten phases across a frame, as `wqn run` meets them.
int latency(uint64_t trips, kernel::Nanos hop)
{
    constexpr unsigned kPhases = 10;
    std::vector<double> ms;
    uint32_t phase = 12345;
    for (unsigned p = 0; p < kPhases; ++p) {
        Bench b(1, {115200, 8, front::Parity::None, front::StopBits::One}, 0, Topology::Spread,
                p * kernel::kMs / kPhases);
        for (uint64_t i = p; i < trips; i += kPhases) {
            phase = phase * 1103515245u + 12345u;
            b.runUntil(b.scheduler().now() + kernel::Nanos((phase >> 8) % 5'000'000));
            const kernel::Nanos t0 = b.scheduler().now();
            const uint64_t a0 = b.received(0), b0 = b.received(1);
            b.runUntil(t0 + hop);
            b.send(0, 0x55);
            b.runUntil(t0 + kSec, [&] { return b.received(1) > b0; });
            b.runUntil(b.scheduler().now() + 2 * hop);
            b.send(1, 0xAA);
            b.runUntil(t0 + 2 * kSec, [&] { return b.received(0) > a0; });
            if (b.received(0) == a0) throw std::runtime_error("a round trip did not come back");
            ms.push_back(double(b.scheduler().now() + hop - t0) / 1e6);
        }
    }
    std::sort(ms.begin(), ms.end());
    // In whole percent: a product in floating point rounds apart on the 32-bit build's x87.
    auto pct = [&](size_t percent) { return ms[std::min(ms.size() - 1, ms.size() * percent / 100)]; };
    std::printf("round trip in virtual time: p50 %.3f ms p99 %.3f ms (ports opened at %u phases of a frame)\n",
                pct(50), pct(99), kPhases);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc == 1) return table();
        const std::string mode = argv[1];
        const uint64_t n = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 0;
        if (mode == "pair") return pair(n);
        if (mode == "ring") {
            std::printf("ring %llu\n", static_cast<unsigned long long>(ringFloor(2 * n) & 1));
            return 0;
        }
        if (mode == "idle") return idle(n);
        if (mode == "latency") return latency(n ? n : 200, argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 0);
        std::fprintf(stderr, "usage: bench_cost [pair BYTES | ring BYTES | idle SECONDS | latency TRIPS [HOP_NS]]\n");
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_cost: %s\n", e.what());
        return 1;
    }
}
