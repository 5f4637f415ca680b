// The fault sweeps, each on fresh machines and checked by the verifier (wqn_sweep MODE):
//
//   wqn_sweep failnth [--limit N] [SCENARIO...]
//       Runs the full-duplex demo, and each scenario file given, once to count the pool and
//       IRP allocations (URBs are pool), then once for every N failing the N-th: every run
//       must end in a clean success or failure, with nothing leaked and no verifier stop.
//   wqn_sweep removal [--first N] [--sample M] [--seed S]
//       The full-duplex demo with the converter pulled out at its k-th bus transaction, for
//       every k up to N and M more drawn beyond: the program's calls then fail without harm,
//       nothing leaks, and the converter plugged in again gives a working port.
//   wqn_sweep seeds DIR [SCENARIO...]
//       Writes the seed corpora of the fuzz targets into DIR/TARGET/.
//   wqn_sweep matrix [--seconds S] [--bauds LIST] [--framings LIST] [--seed S]
//       Every baud code by framings that cover each data size, parity and stop setting,
//       full duplex for S virtual seconds (default 60), readers pausing 250 ms at random:
//       nothing lost, duplicated or reordered while the readers keep up, and every loss
//       when they fall behind accounted for in its direction.
//
// Each prints one line of figures per part; a fault ends the program with "FINDING: ..."
// and a non-zero status.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "device/cables.h"
#include "device/uart.h"
#include "front/scenario.h"
#include "fuzz/bench.h"
#include "fuzz/sweeps.h"
#include "host/kernel/verifier.h"
#include "host/usb/bus.h"
#include "platform/vmm.h"

namespace wqn::fuzz {

using kernel::kMs;
using kernel::kSec;

namespace {

// A byte stream both ends of a direction can compute; masked to the line's data bits.
struct Stream {
    Stream(uint32_t seed, uint8_t bits) : gen(seed), mask(static_cast<uint8_t>((1u << bits) - 1)) {}
    uint8_t next() { return static_cast<uint8_t>(gen() >> 24) & mask; }
    std::mt19937 gen;
    uint8_t mask;
};

// Counts the converter's transactions and, from the k-th on, answers none: the device has
// gone from the bus in the middle of a frame; it is unplugged right after that frame.
class PullAt final : public usb::Function {
public:
    PullAt(std::shared_ptr<device::Converter> model, uint64_t k, std::function<void()> pull)
        : model_(std::move(model)), k_(k), pull_(std::move(pull)) {}
    void attached(usb::BusPort& port) override
    {
        onBus_ = true;
        model_->attached(port);
    }
    void detached() override
    {
        onBus_ = false;
        model_->detached();
    }
    bool onBus() const { return onBus_; }
    usb::Handshake control(const usb::SetupPacket& s, std::span<const uint8_t> out, std::vector<uint8_t>& in) override
    {
        last_ = "control request " + std::to_string(s.bRequest) + " type " + std::to_string(s.bmRequestType);
        return event() ? usb::Handshake::Nak : model_->control(s, out, in);
    }
    usb::Handshake in(uint8_t ep, std::span<uint8_t> buf, size_t& length) override
    {
        last_ = "IN token on " + std::to_string(ep);
        return event() ? usb::Handshake::Nak : model_->in(ep, buf, length);
    }
    usb::Handshake out(uint8_t ep, std::span<const uint8_t> data) override
    {
        last_ = "OUT packet on " + std::to_string(ep);
        return event() ? usb::Handshake::Nak : model_->out(ep, data);
    }
    void frame(uint64_t now) override { model_->frame(now); }
    bool idle() const override { return model_->idle(); }
    uint64_t events() const { return events_; }
    bool pulled() const { return fired_; }
    // The transaction at which the device went (once pulled).
    const std::string& at() const { return fired_ ? at_ : none_; }

private:
    bool event()
    {
        if (fired_) return true;
        if (++events_ < k_) return false;
        fired_ = true;
        at_ = last_;
        pull_();
        return true;
    }
    std::shared_ptr<device::Converter> model_;
    uint64_t k_;
    std::function<void()> pull_;
    uint64_t events_ = 0;
    bool fired_ = false;
    bool onBus_ = false;
    std::string last_, at_, none_;
};

// Two converters on a null-modem cable, both ports open, `bytes` each way at once in
// chunks, read back and compared. Every step may fail (allocation failure, removal); what
// failed is counted, nothing is assumed. Returns true when both directions arrived whole.
struct DuplexResult {
    bool plugged = false, opened = false, intact = false;
};

struct Duplex {
    Bench& bench;
    std::shared_ptr<device::Converter> a = std::make_shared<device::Converter>();
    std::shared_ptr<device::Converter> b = std::make_shared<device::Converter>();
    std::string nameA, nameB;
    std::optional<unsigned> portA, portB;
    std::unique_ptr<vcomm::ComPort> pa, pb;

    explicit Duplex(Bench& bn) : bench(bn) { device::connectNullModem(*a, *b); }

    void plug(std::shared_ptr<usb::Function> fa)
    {
        pluggingA = true;
        auto p = bench.plug(fa ? fa : a);
        pluggingA = false;
        portA = p.port;
        nameA = p.name;
        auto q = bench.plug(b);
        portB = q.port;
        nameB = q.name;
    }
    std::unique_ptr<vcomm::ComPort> open(const std::string& name)
    {
        if (name.empty()) return nullptr;
        return bench.call([&]() -> std::unique_ptr<vcomm::ComPort> {
            auto p = bench.vcomm().OpenComm(name);
            if (!p) return nullptr;
            if (!p->SetupComm(4096, 0)) {
                int32_t e = 0;
                p->GetLastError(e);
                lastOpen = "SetupComm refused (error " + std::to_string(e) + ")";
                return p;
            }
            _DCB d = Dcb(115200);
            if (!p->SetCommState(d)) {
                int32_t e = 0;
                p->GetLastError(e);
                lastOpen = "SetCommState refused (error " + std::to_string(e) + ")";
            }
            _COMMTIMEOUTS t{};
            t.ReadIntervalTimeout = 0xFFFFFFFF;  // reads return at once
            p->SetCommTimeouts(t);
            return p;
        });
    }
    // Moves `bytes` each way; true when both arrived whole and in order.
    bool exchange(vcomm::ComPort* x, vcomm::ComPort* y, size_t bytes, kernel::Nanos limit = 3 * kSec)
    {
        if (!x || !y) return false;
        std::vector<uint8_t> sx(bytes), sy(bytes), rx, ry;
        for (size_t i = 0; i < bytes; ++i) {
            sx[i] = static_cast<uint8_t>(i * 7 + 1);
            sy[i] = static_cast<uint8_t>(i * 13 + 5);
        }
        size_t ox = 0, oy = 0;
        const kernel::Nanos end = bench.now() + limit;
        std::vector<uint8_t> buf(1024);
        while (bench.now() < end && (rx.size() < bytes || ry.size() < bytes)) {
            bench.call([&] {
                uint32_t n = 0;
                if (ox < bytes && x->WriteComm(std::span(sx).subspan(ox, std::min<size_t>(256, bytes - ox)), n)) ox += n;
                if (oy < bytes && y->WriteComm(std::span(sy).subspan(oy, std::min<size_t>(256, bytes - oy)), n)) oy += n;
                int32_t e;
                if (y->ReadComm(buf, n)) rx.insert(rx.end(), buf.begin(), buf.begin() + n);
                else y->ClearCommError(nullptr, e);
                if (x->ReadComm(buf, n)) ry.insert(ry.end(), buf.begin(), buf.begin() + n);
                else x->ClearCommError(nullptr, e);
            });
            bench.runFor(5 * kMs);
        }
        lastExchange = std::to_string(rx.size()) + "/" + std::to_string(bytes) + " and " + std::to_string(ry.size()) +
                       "/" + std::to_string(bytes) + " bytes arrived" + (rx == sx && ry == sy ? "" : ", not as sent");
        return rx == sx && ry == sy;
    }
    std::string lastExchange, lastOpen;
    bool pluggingA = false;  // A's plug is under way: the only device on the bus is A
    void close()
    {
        bench.call([&] {
            if (pa) pa->CloseComm();
            if (pb) pb->CloseComm();
        });
    }
    void unplugAll()
    {
        for (unsigned p : bench.bus().ports()) bench.bus().unplug(p);
        bench.runFor(50 * kMs);
    }
};

DuplexResult RunDuplex(Bench& bench, size_t bytes)
{
    Duplex d(bench);
    DuplexResult r;
    d.plug(nullptr);
    r.plugged = !d.nameA.empty() && !d.nameB.empty();
    d.pa = d.open(d.nameA);
    d.pb = d.open(d.nameB);
    r.opened = d.pa && d.pb;
    r.intact = d.exchange(d.pa.get(), d.pb.get(), bytes);
    d.close();
    d.unplugAll();
    d.pa.reset();
    d.pb.reset();
    return r;
}

uint64_t Arg(int argc, char** argv, const char* name, uint64_t dflt)
{
    for (int i = 2; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return std::strtoull(argv[i + 1], nullptr, 0);
    return dflt;
}
std::string StrArg(int argc, char** argv, const char* name, const std::string& dflt)
{
    for (int i = 2; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
    return dflt;
}
std::vector<std::string> Files(int argc, char** argv)
{
    std::vector<std::string> out;
    for (int i = 2; i < argc; ++i) {
        if (argv[i][0] == '-' && argv[i][1] == '-') {
            ++i;
            continue;
        }
        out.push_back(argv[i]);
    }
    return out;
}

// --- fail-nth ----------------------------------------------------------------------------

}  // namespace

uint64_t DemoAllocations()
{
    Bench bench(false);
    const uint64_t at = bench.machine().verifier().allocations();
    if (!NT_SUCCESS(bench.load())) Finding("the driver did not load");
    if (!RunDuplex(bench, 2000).intact) Finding("the demo did not move its data without faults");
    const uint64_t count = bench.machine().verifier().allocations() - at;
    bench.finish("demo without faults");
    return count;
}

DemoOutcome DemoWithFailure(uint64_t n)
{
    Bench bench(false);
    bench.machine().verifier().failNth(n);
    DemoOutcome out = DemoOutcome::NotLoaded;
    if (NT_SUCCESS(bench.load())) out = RunDuplex(bench, 2000).intact ? DemoOutcome::Intact : DemoOutcome::Failed;
    bench.finish("demo, allocation " + std::to_string(n) + " failed");
    return out;
}

namespace {

int FailNth(int argc, char** argv)
{
    const uint64_t limit = Arg(argc, argv, "--limit", UINT64_MAX);
    uint64_t totalRuns = 0;
    // The demo, from the driver's load on.
    {
        const uint64_t count = DemoAllocations();
        uint64_t ok = 0, failed = 0, notLoaded = 0;
        for (uint64_t n = 1; n <= count && n <= limit; ++n) {
            switch (DemoWithFailure(n)) {
            case DemoOutcome::Intact: ++ok; break;
            case DemoOutcome::Failed: ++failed; break;
            case DemoOutcome::NotLoaded: ++notLoaded; break;
            }
        }
        const uint64_t runs = ok + failed + notLoaded;
        totalRuns += runs;
        std::printf("failnth demo: allocations %llu, runs %llu (intact %llu, clean failures %llu, driver refused to load %llu), findings 0\n",
                    (unsigned long long)count, (unsigned long long)runs, (unsigned long long)ok,
                    (unsigned long long)failed, (unsigned long long)notLoaded);
        std::fflush(stdout);
    }
    for (const auto& file : Files(argc, argv)) {
        std::ifstream f(file);
        if (!f) Finding("cannot read " + file);
        std::stringstream ss;
        ss << f.rdbuf();
        const std::string text = ss.str();
        std::ostringstream log;
        auto first = front::runScenarioText(text, log);
        if (!first.ok) Finding(file + " fails without faults: " + first.message);
        uint64_t ok = 0, failed = 0;
        for (uint64_t n = 1; n <= first.allocations && n <= limit; ++n) {
            std::ostringstream lg;
            auto r = front::runScenarioText(text, lg, false, {}, {}, {}, 2, [n](Machine& m) { m.verifier().failNth(n); });
            if (!r.teardown.empty()) Finding(file + ", allocation " + std::to_string(n) + " failed: leak or verifier stop\n" + lg.str());
            (r.ok ? ok : failed)++;
        }
        totalRuns += ok + failed;
        std::printf("failnth %s: allocations %llu, runs %llu (success %llu, clean failures %llu), findings 0\n",
                    file.c_str(), (unsigned long long)first.allocations, (unsigned long long)(ok + failed),
                    (unsigned long long)ok, (unsigned long long)failed);
        std::fflush(stdout);
    }
    std::printf("failnth total runs %llu\n", (unsigned long long)totalRuns);
    return 0;
}

// --- removal at the k-th bus event ---------------------------------------------------------

}  // namespace

RemovalOutcome RemoveAt(uint64_t k)
{
    Bench bench;
    Duplex d(bench);
    std::shared_ptr<PullAt> shim;
    auto& sched = bench.machine().scheduler();
    // The pull: right after the frame in which the device went dead. While its plug is
    // still enumerating it, it is not on the bus yet: try again each millisecond.
    std::function<void()> pull = [&] {
        if (d.portA) {
            bench.bus().unplug(*d.portA);
        } else if (d.pluggingA) {
            if (bench.bus().ports().empty()) sched.after(kMs, pull);
            for (unsigned p : bench.bus().ports()) bench.bus().unplug(p);
        }
    };
    shim = std::make_shared<PullAt>(d.a, k, [&] { sched.soon(pull); });
    d.plug(shim);
    d.pa = d.open(d.nameA);
    d.pb = d.open(d.nameB);
    d.exchange(d.pa.get(), d.pb.get(), 30000, 6 * kSec);
    RemovalOutcome out{shim->pulled(), shim->events(), false, false};
    if (!shim->pulled()) {
        d.close();
        d.unplugAll();
        d.pa.reset();
        d.pb.reset();
        bench.finish("full duplex without removal");
        return out;
    }
    bench.runFor(50 * kMs);
    if (shim->onBus()) Finding("removal at event " + std::to_string(k) + " (" + shim->at() + "): the converter is still on the bus");
    d.portA.reset();  // gone (its port number may be B's by now)
    // The program's calls on the pulled port fail and harm nothing.
    if (d.pa) bench.call([&] {
        std::vector<uint8_t> buf(64, 0x55);
        uint32_t n = 0, ms = 0;
        d.pa->WriteComm(buf, n);
        d.pa->ReadComm(buf, n);
        d.pa->GetModemStatus(ms);
        if (d.pa->CloseComm()) d.pa.reset();
    });
    // What earlier exchanges left on the way is dropped before the next one.
    auto quiet = [&] {
        bench.runFor(200 * kMs);
        if (d.pa && d.pb) bench.call([&] {
            for (auto* p : {d.pa.get(), d.pb.get()}) {
                p->PurgeComm(0);
                p->PurgeComm(1);
                int32_t e;
                p->ClearCommError(nullptr, e);
            }
        });
    };
    // Plugged in again: the same COM port works. A handle held open through the replug
    // must carry data both ways after a new set-up; it then closes, and a port opened
    // afresh must carry data both ways too.
    auto again = bench.plug(d.a);
    if (again.name.empty()) Finding("removal at event " + std::to_string(k) + " (" + shim->at() + "): no COM port after the replug");
    d.portA = again.port;
    if (!d.pb) d.pb = d.open(d.nameB);
    if (d.pa) {
        bench.call([&] {
            d.pa->SetupComm(4096, 0);
            _DCB dcb = Dcb(115200);
            d.pa->SetCommState(dcb);
        });
        quiet();
        out.heldWorked = d.pb && d.exchange(d.pa.get(), d.pb.get(), 500);
        if (!out.heldWorked)
            Finding("removal at event " + std::to_string(k) + " (" + shim->at() +
                    "): the port held open through the replug does not carry data after a new set-up (" + d.lastExchange + ")");
        out.held = true;
        if (!bench.call([&] { return d.pa->CloseComm(); }))
            Finding("removal at event " + std::to_string(k) + " (" + shim->at() + "): the held port does not close after the replug");
        d.pa.reset();
    }
    d.pa = d.open(again.name);
    quiet();
    if (!d.pa || !d.pb || !d.exchange(d.pa.get(), d.pb.get(), 500))
        Finding("removal at event " + std::to_string(k) + " (" + shim->at() + "): the replugged port does not carry data both ways (" +
                (d.pa && d.pb ? d.lastExchange : std::string("a port did not open")) + "; " + d.lastOpen + "; A at " +
                std::to_string(d.a->lineFormat().baud) + " B at " + std::to_string(d.b->lineFormat().baud) + ")");
    d.close();
    d.unplugAll();
    d.pa.reset();
    d.pb.reset();
    bench.finish("removal at event " + std::to_string(k));
    return out;
}

namespace {

int Removal(int argc, char** argv)
{
    const uint64_t first = Arg(argc, argv, "--first", 3000);
    const uint64_t sample = Arg(argc, argv, "--sample", 300);
    std::mt19937_64 rnd(Arg(argc, argv, "--seed", 1));
    const uint64_t total = RemoveAt(UINT64_MAX).events;
    uint64_t points = 0, held = 0, heldWorked = 0;
    auto count = [&](const RemovalOutcome& o) {
        held += o.held;
        heldWorked += o.heldWorked;
        return o;
    };
    for (uint64_t k = 1; k <= first && k <= total; ++k, ++points) {
        if (!count(RemoveAt(k)).pulled) Finding("event " + std::to_string(k) + " never came");
        if (k % 250 == 0) std::fprintf(stderr, "removal: %llu points done\n", (unsigned long long)k);
    }
    uint64_t sampled = 0;
    if (total > first)
        for (uint64_t i = 0; i < sample; ++i, ++sampled) count(RemoveAt(first + 1 + rnd() % (total - first)));
    std::printf("removal: bus events in the run %llu, removal points %llu (first %llu, sampled beyond %llu), a fresh port "
                "worked after every replug, and so did each of the %llu ports held open through it (%llu); findings 0\n",
                (unsigned long long)total, (unsigned long long)(points + sampled), (unsigned long long)points,
                (unsigned long long)sampled, (unsigned long long)held, (unsigned long long)heldWorked);
    return 0;
}

// --- the integrity matrix ----------------------------------------------------------------

struct Framing {
    const char* name;
    uint8_t bits, parity, stop;
};
// Each data size, parity and stop setting at least once (1.5 stop bits go with 5 data bits).
constexpr Framing kFramings[] = {
    {"8N1", 8, NOPARITY, ONESTOPBIT},  {"5N1.5", 5, NOPARITY, ONE5STOPBITS}, {"6O1", 6, ODDPARITY, ONESTOPBIT},
    {"7E2", 7, EVENPARITY, TWOSTOPBITS}, {"8M1", 8, MARKPARITY, ONESTOPBIT},  {"8S2", 8, SPACEPARITY, TWOSTOPBITS},
    {"5E1.5", 5, EVENPARITY, ONE5STOPBITS},
};

// One direction's bookkeeping: what was sent, received, refused, and where it went.
struct Direction {
    vcomm::ComPort* from = nullptr;
    vcomm::ComPort* to = nullptr;
    device::Converter* sender = nullptr;
    device::Converter* receiver = nullptr;
    std::unique_ptr<Stream> tx, rx;
    uint64_t sent = 0, received = 0, mismatched = 0, overflowReports = 0;
    std::vector<uint8_t> got;
};

struct Cell {
    uint64_t sent = 0, received = 0, lost = 0, overruns = 0, dropped = 0, reports = 0;
    bool pauses = false;
};

// Checks the received bytes against the stream, allowing gaps only where bytes were lost;
// returns the bytes lost, or UINT64_MAX on a byte out of order or duplicated.
uint64_t Compare(const std::vector<uint8_t>& got, uint32_t seed, uint8_t bits, uint64_t sent)
{
    Stream s(seed, bits);
    std::vector<uint8_t> want(sent);
    for (auto& b : want) b = s.next();
    // Greedy match with look-ahead: each received byte must be the next expected one or a
    // later one (a gap of lost bytes); a window of 8 confirms a gap.
    uint64_t pos = 0, lost = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        if (pos < want.size() && want[pos] == got[i]) {
            ++pos;
            continue;
        }
        bool found = false;
        for (uint64_t skip = 1; pos + skip < want.size() && skip < 200000 && !found; ++skip) {
            bool ok = true;
            for (size_t j = 0; j < 8 && ok; ++j)
                ok = i + j >= got.size() ? true : (pos + skip + j < want.size() && want[pos + skip + j] == got[i + j]);
            if (ok) {
                lost += skip;
                pos += skip + 1;
                found = true;
            }
        }
        if (!found) return UINT64_MAX;
    }
    lost += want.size() - pos;
    return lost;
}

Cell RunCell(uint32_t baud, const Framing& f, kernel::Nanos seconds, uint32_t seed, bool pauses)
{
    Bench bench;
    Duplex d(bench);
    d.plug(nullptr);
    if (d.nameA.empty() || d.nameB.empty()) Finding("matrix: the pair got no COM ports");
    std::unique_ptr<vcomm::ComPort> ports[2];
    for (int i = 0; i < 2; ++i) {
        ports[i] = bench.call([&] { return bench.vcomm().OpenComm(i ? d.nameB : d.nameA); });
        if (!ports[i]) Finding("matrix: open failed");
        bench.call([&] {
            // A transmit queue of about a quarter second of the line: the drain at the end
            // stays short at the slow rates.
            ports[i]->SetupComm(4096, std::max<uint32_t>(64, baud / 40));
            _DCB dcb = Dcb(baud, f.bits, f.parity, f.stop);
            if (!ports[i]->SetCommState(dcb)) Finding(std::string("matrix: ") + f.name + " refused");
        });
    }
    Direction dir[2];
    device::Converter* conv[2] = {d.a.get(), d.b.get()};
    for (int i = 0; i < 2; ++i) {
        dir[i].from = ports[i].get();
        dir[i].to = ports[i ^ 1].get();
        dir[i].sender = conv[i];
        dir[i].receiver = conv[i ^ 1];
        dir[i].tx = std::make_unique<Stream>(seed + i, f.bits);
    }
    const kernel::Nanos end = bench.now() + seconds * kSec;
    auto& sched = bench.machine().scheduler();
    int done = 0, writersDone = 0;
    for (int i = 0; i < 2; ++i) {
        sched.spawn("writer", [&, i] {
            std::mt19937 rnd(seed * 3 + i);
            Direction& x = dir[i];
            std::vector<uint8_t> buf;
            while (bench.now() < end) {
                buf.resize(1 + rnd() % 256);
                for (auto& b : buf) b = x.tx->next();
                size_t off = 0;
                while (off < buf.size()) {
                    uint32_t w = 0;
                    x.from->WriteComm(std::span(buf).subspan(off), w);
                    off += w;
                    x.sent += w;
                    if (off < buf.size()) Time_Slice_Sleep(5);
                }
                Time_Slice_Sleep(rnd() % 10);
            }
            ++writersDone;
            ++done;
        });
        sched.spawn("reader", [&, i] {
            std::mt19937 rnd(seed * 7 + i);
            Direction& x = dir[i];
            std::vector<uint8_t> buf(1024);
            kernel::Nanos lastData = bench.now();
            // Until the writers have stopped and the line has drained: every byte written has
            // gone out on the line, the receiving FIFO is empty, and nothing came for 100 ms.
            auto drained = [&] {
                return bench.now() >= end && writersDone == 2 && x.sender->counters().txChars >= x.sent &&
                       x.receiver->rxFifoLevel() == 0 && bench.now() - lastData > 100 * kMs;
            };
            while (!drained() && bench.now() < end + 40 * kSec) {
                if (pauses && rnd() % 40 == 0) Time_Slice_Sleep(250);
                uint32_t r = 0;
                if (!x.to->ReadComm(buf, r)) {
                    int32_t e = 0;
                    x.to->ClearCommError(nullptr, e);
                    if (e & CE_RXOVER) ++x.overflowReports;
                    Time_Slice_Sleep(1);
                    continue;
                }
                x.got.insert(x.got.end(), buf.begin(), buf.begin() + r);
                if (r) lastData = bench.now();
                Time_Slice_Sleep(1 + rnd() % 20);
            }
            ++done;
        });
    }
    bench.machine().RunUntil([&] { return done == 4; }, seconds * kSec + 50 * kSec);
    if (done != 4) Finding("matrix: a reader or writer never finished");
    for (auto& x : dir)
        if (x.sender->counters().txChars != x.sent)
            Finding(std::string("matrix ") + std::to_string(baud) + " " + f.name + ": " + std::to_string(x.sent) +
                    " bytes written but " + std::to_string(x.sender->counters().txChars) + " sent on the line");
    Cell c;
    c.pauses = pauses;
    for (int i = 0; i < 2; ++i) {
        Direction& x = dir[i];
        const uint64_t lost = Compare(x.got, seed + i, f.bits, x.sent);
        if (lost == UINT64_MAX)
            Finding(std::string("matrix ") + std::to_string(baud) + " " + f.name + ": bytes out of order or duplicated");
        // Where the lost bytes went: the receiving converter's FIFO overran, or the driver
        // dropped whole packets on a full queue (reported as CE_RXOVER); nothing else.
        const uint64_t overruns = x.receiver->counters().overruns;
        const uint64_t delivered = x.receiver->counters().bulkInBytes;
        const uint64_t dropped = delivered - std::min<uint64_t>(delivered, x.got.size());
        if (lost != overruns + dropped)
            Finding(std::string("matrix ") + std::to_string(baud) + " " + f.name + ": " + std::to_string(lost) +
                    " bytes lost, " + std::to_string(overruns) + " overruns and " + std::to_string(dropped) +
                    " dropped by the driver");
        if (dropped && !x.overflowReports)
            Finding(std::string("matrix ") + std::to_string(baud) + " " + f.name + ": the driver dropped bytes unreported");
        if (!pauses && lost)
            Finding(std::string("matrix ") + std::to_string(baud) + " " + f.name + ": bytes lost with readers keeping up");
        c.sent += x.sent;
        c.received += x.got.size();
        c.lost += lost;
        c.overruns += overruns;
        c.dropped += dropped;
        c.reports += x.overflowReports;
    }
    bench.call([&] {
        ports[0]->CloseComm();
        ports[1]->CloseComm();
    });
    d.unplugAll();
    for (auto& p : ports) p.reset();
    bench.finish(std::string("matrix cell ") + f.name);
    return c;
}

int Matrix(int argc, char** argv)
{
    const kernel::Nanos seconds = Arg(argc, argv, "--seconds", 60);
    const std::string bauds = StrArg(argc, argv, "--bauds", "all");
    const std::string framings = StrArg(argc, argv, "--framings", "all");
    const uint32_t seed = static_cast<uint32_t>(Arg(argc, argv, "--seed", 1));
    auto chosen = [](const std::string& list, const std::string& item) {
        if (list == "all") return true;
        std::stringstream ss(list);
        std::string x;
        while (std::getline(ss, x, ','))
            if (x == item) return true;
        return false;
    };
    uint64_t cells = 0, lostAll = 0, sentAll = 0;
    for (const auto& b : NC_VendorBaudCodes) {
        if (!chosen(bauds, std::to_string(b.BaudRate))) continue;
        for (const auto& f : kFramings) {
            if (!chosen(framings, f.name)) continue;
            // Once with readers that keep up, once with their 250 ms pauses.
            Cell steady = RunCell(b.BaudRate, f, seconds, seed + 100 * b.Code, false);
            Cell paused = RunCell(b.BaudRate, f, seconds, seed + 100 * b.Code + 50, true);
            cells += 1;
            sentAll += steady.sent + paused.sent;
            lostAll += paused.lost;
            std::printf("matrix %6u %-6s steady: sent %8llu received %8llu lost 0 | pausing: sent %8llu received %8llu lost %6llu = overruns %6llu + dropped %6llu (overflow reports %llu)\n",
                        b.BaudRate, f.name, (unsigned long long)steady.sent, (unsigned long long)steady.received,
                        (unsigned long long)paused.sent, (unsigned long long)paused.received,
                        (unsigned long long)paused.lost, (unsigned long long)paused.overruns,
                        (unsigned long long)paused.dropped, (unsigned long long)paused.reports);
            std::fflush(stdout);
        }
    }
    std::printf("matrix: cells %llu (%llu virtual s each, twice), bytes sent %llu, lost (all accounted for) %llu, findings 0\n",
                (unsigned long long)cells, (unsigned long long)seconds, (unsigned long long)sentAll,
                (unsigned long long)lostAll);
    return 0;
}

}  // namespace

namespace {

// --- seed corpora ---------------------------------------------------------------------------

void WriteFile(const std::filesystem::path& file, std::span<const uint8_t> bytes)
{
    std::filesystem::create_directories(file.parent_path());
    std::ofstream f(file, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Seeds: the registry a machine saves after two converters were numbered, the payloads of a
// USB capture of the demo (descriptors, vendor requests, status reports, data packets) for
// the device-level targets, RFC 2217 client streams as pyserial opens and drives a port,
// and the scenario files given.
int Seeds(int argc, char** argv)
{
    const auto files = Files(argc, argv);
    if (files.empty()) Finding("seeds DIR [SCENARIO...]");
    const std::filesystem::path dir = files[0];
    std::filesystem::create_directories(dir / "registry");
    const auto capture = dir / "demo.pcap";
    {
        Bench bench;
        bench.bus().startCapture(capture);
        RunDuplex(bench, 300);
        bench.bus().stopCapture();
        bench.machine().registry().save(dir / "registry" / "two-converters.json");
        bench.finish("seeds");
    }
    // pcap records: a 24-byte file header, then 16-byte record headers; each record is a
    // USBPcap header (its length in its first two bytes) and the transfer's data.
    std::ifstream f(capture, std::ios::binary);
    std::vector<uint8_t> pcap((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<std::vector<uint8_t>> payloads;
    for (size_t at = 24; at + 16 <= pcap.size();) {
        uint32_t len = 0;
        std::memcpy(&len, &pcap[at + 8], 4);
        const size_t rec = at + 16;
        if (rec + len > pcap.size() || len < 2) break;
        const uint16_t hdr = static_cast<uint16_t>(pcap[rec] | (pcap[rec + 1] << 8));
        if (hdr < len) payloads.emplace_back(pcap.begin() + static_cast<std::ptrdiff_t>(rec + hdr), pcap.begin() + static_cast<std::ptrdiff_t>(rec + len));
        at = rec + len;
    }
    std::filesystem::remove(capture);
    size_t n = 0;
    for (size_t i = 0; i < payloads.size() && n < 24; i += 3) {
        std::vector<uint8_t> seed;
        for (size_t j = i; j < payloads.size() && j < i + 3; ++j) seed.insert(seed.end(), payloads[j].begin(), payloads[j].end());
        if (seed.empty() || seed.size() > 512) continue;
        for (const char* t : {"converter", "program", "diagnostic"})
            WriteFile(dir / t / ("capture-" + std::to_string(n)), seed);
        ++n;
    }
    // A client's stream: option negotiation, then each COM-PORT-OPTION command, then data.
    auto sb = [](std::vector<uint8_t>& v, uint8_t cmd, std::vector<uint8_t> value) {
        v.insert(v.end(), {255, 250, 44, cmd});
        for (uint8_t b : value) {
            v.push_back(b);
            if (b == 255) v.push_back(255);
        }
        v.insert(v.end(), {255, 240});
    };
    std::vector<uint8_t> open = {255, 251, 0, 255, 253, 0, 255, 251, 3, 255, 253, 3, 255, 251, 44};
    std::vector<uint8_t> all = open;
    sb(all, 1, {0, 0, 0x25, 0x80});  // 9600
    sb(all, 2, {8});
    sb(all, 3, {1});
    sb(all, 4, {1});
    sb(all, 5, {1});
    sb(all, 5, {8});
    sb(all, 5, {11});
    sb(all, 10, {0});
    sb(all, 11, {255});
    sb(all, 12, {3});
    sb(all, 8, {});
    sb(all, 9, {});
    sb(all, 0, {});
    std::vector<uint8_t> data = all;
    for (int i = 0; i < 64; ++i) data.push_back(static_cast<uint8_t>(i * 37));
    data.insert(data.end(), {255, 255, 13, 10, 255, 244, 255, 246});
    for (const char* t : {"rfc2217", "session"}) {
        WriteFile(dir / t / "negotiation", open);
        WriteFile(dir / t / "commands", all);
        WriteFile(dir / t / "commands-and-data", data);
    }
    for (size_t i = 1; i < files.size(); ++i) {
        std::ifstream in(files[i], std::ios::binary);
        std::vector<uint8_t> text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        WriteFile(dir / "scenario" / std::filesystem::path(files[i]).filename(), text);
    }
    std::printf("seeds: %zu capture seeds, 3 RFC 2217 streams, 1 registry, %zu scenarios in %s\n", n, files.size() - 1,
                dir.c_str());
    return 0;
}

}  // namespace

int SweepMain(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "seeds") return Seeds(argc, argv);
    if (mode == "failnth") return FailNth(argc, argv);
    if (mode == "removal") return Removal(argc, argv);
    if (mode == "matrix") return Matrix(argc, argv);
    std::fprintf(stderr, "usage: wqn_sweep failnth|removal|matrix [options]\n");
    return 2;
}

}  // namespace wqn::fuzz
