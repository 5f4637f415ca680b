// The integrity run: two null-modem pairs, random data full duplex at 115200 8N1 for more
// than 60 virtual seconds, applications reading in random sizes with random pauses. While
// the readers keep up nothing may be lost or corrupted; when they stall, every loss must be
// reported (the driver's drop report or the converter's overrun counter, against the bytes
// actually lost, per direction) and the stream must carry on intact afterwards.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "device/cables.h"
#include "host/kernel/verifier.h"
#include "platform/vmm.h"
#include "tests/support/engine_fixture.h"

using namespace wqn;
using namespace wqn::testing;
using kernel::kMs;
using kernel::kSec;

namespace {

// The bytes of one direction: a seeded generator, so the reader can recompute them.
struct Stream {
    explicit Stream(uint32_t seed) : gen(seed) {}
    uint8_t next() { return static_cast<uint8_t>(gen() >> 24); }
    std::mt19937 gen;
};

// Checks a received stream against the sent one, resynchronising after a gap.
struct Checker {
    explicit Checker(uint32_t seed) : seed_(seed) {}

    void take(const uint8_t* p, size_t n)
    {
        pending_.insert(pending_.end(), p, p + n);
        while (pending_.size() - head_ >= kWindow) {
            if (expected(pos_) == pending_[head_]) {
                ++received;
                ++pos_;
                ++head_;
                continue;
            }
            // Mismatch: look ahead for the window (bytes lost on the way), else count one
            // corrupted byte and move on.
            size_t skip = resync();
            if (skip != SIZE_MAX) {
                lost += skip;
                pos_ += skip;
            } else {
                ++corrupted;
                ++pos_;
                ++head_;
            }
        }
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
    void finish(uint64_t sent)
    {
        for (size_t i = head_; i < pending_.size(); ++i) {
            if (expected(pos_) == pending_[i]) ++received; else ++corrupted;
            ++pos_;
        }
        pending_.clear();
        head_ = 0;
        if (sent > pos_) lost += sent - pos_;
    }

    uint64_t received = 0, lost = 0, corrupted = 0;

private:
    static constexpr size_t kWindow = 16;
    static constexpr size_t kLookAhead = 64 * 1024;
    uint8_t expected(uint64_t at)
    {
        while (cache_.size() <= at - base_) cache_.push_back(gen_.next());
        return cache_[at - base_];
    }
    size_t resync()
    {
        for (size_t skip = 1; skip < kLookAhead; ++skip) {
            bool ok = true;
            for (size_t i = 0; i < kWindow && ok; ++i) ok = expected(pos_ + skip + i) == pending_[head_ + i];
            if (ok) return skip;
        }
        return SIZE_MAX;
    }
    uint32_t seed_;
    Stream gen_{seed_};
    std::vector<uint8_t> cache_;
    uint64_t base_ = 0, pos_ = 0;
    std::vector<uint8_t> pending_;
    size_t head_ = 0;
};

struct Direction {
    std::string name;
    vcomm::ComPort* from;
    vcomm::ComPort* to;
    device::Converter* receiver;
    uint32_t seed;
    uint64_t sent = 0;
    uint64_t lineErrors = 0;   // reads refused with a CE_ error
    std::unique_ptr<Checker> check;
    uint64_t dropReports = 0;  // CE_OVERRUN told to a client of the receiving port: bytes dropped
};

// The plain schedule, and a fixed set of explored ones whose change points spread over
// about as many preemption points as the plain run reaches.
constexpr uint64_t kPlainRunPoints = 260'000;

MachineOptions OptionsFor(uint64_t seed)
{
    MachineOptions o;
    if (seed) o.explore = kernel::Exploration{seed, 3, kPlainRunPoints};
    return o;
}

class Integrity : public ::testing::TestWithParam<uint64_t> {
protected:
    EngineMachine rig{OptionsFor(GetParam())};
};

TEST_P(Integrity, FullDuplexOnTwoNullModemPairs)
{
    auto [a1, b1] = rig.plugNullModem();
    auto [a2, b2] = rig.plugNullModem();
    ASSERT_TRUE(a1 && b1 && a2 && b2);
    std::unique_ptr<vcomm::ComPort> ports[4] = {rig.openAt(*a1, 115200, 8192), rig.openAt(*b1, 115200, 8192),
                                                rig.openAt(*a2, 115200, 8192), rig.openAt(*b2, 115200, 8192)};
    device::Converter* conv[4] = {a1.get(), b1.get(), a2.get(), b2.get()};
    std::vector<Direction> dirs;
    for (int i = 0; i < 4; ++i) {
        int peer = i ^ 1;
        dirs.push_back({rig.comName(*conv[i]) + "->" + rig.comName(*conv[peer]), ports[i].get(), ports[peer].get(),
                        conv[peer], 1000u + i, 0, 0, std::make_unique<Checker>(1000u + i)});
    }

    // Phase 1 (0-40 s): readers keep up. Phase 2 (40-45 s): readers stall. Phase 3
    // (45-65 s): they keep up again.
    const kernel::Nanos start = rig.now();
    const kernel::Nanos stallFrom = start + 40 * kSec, stallTo = start + 45 * kSec, end = start + 65 * kSec;
    uint64_t lostBeforeStall[4] = {}, corruptBeforeStall[4] = {};
    bool done[8] = {};
    auto& sched = rig.machine().scheduler();
    for (int i = 0; i < 4; ++i) {
        Direction& d = dirs[i];
        sched.spawn("writer" + std::to_string(i), [&, i] {
            std::mt19937 rnd(7 + i);
            Stream gen(d.seed);
            std::vector<uint8_t> buf;
            while (rig.now() < end) {
                buf.resize(1 + rnd() % 300);
                for (auto& b : buf) b = gen.next();
                size_t off = 0;
                while (off < buf.size()) {
                    uint32_t w = 0;
                    d.from->WriteComm(std::span(buf).subspan(off), w);
                    off += w;
                    d.sent += w;
                    if (off < buf.size()) {
                        // The writer clears its port's errors too: those of the direction that
                        // port receives.
                        int32_t e = 0;
                        d.from->ClearCommError(nullptr, e);
                        if (uint32_t(e) & CE_OVERRUN) ++dirs[i ^ 1].dropReports;
                        Time_Slice_Sleep(2);
                    }
                }
                Time_Slice_Sleep(rnd() % 20);
            }
            done[i] = true;
        });
        sched.spawn("reader" + std::to_string(i), [&, i] {
            std::mt19937 rnd(77 + i);
            std::vector<uint8_t> buf(1024);
            bool marked = false;
            while (rig.now() < end + 2 * kSec) {
                if (!marked && rig.now() >= stallFrom) {
                    lostBeforeStall[i] = d.check->lost;
                    corruptBeforeStall[i] = d.check->corrupted;
                    marked = true;
                    Time_Slice_Sleep(static_cast<DWORD>((stallTo - stallFrom) / kMs));
                }
                uint32_t n = 1 + rnd() % 1024, r = 0;
                if (!d.to->ReadComm(std::span(buf).first(n), r)) {
                    ++d.lineErrors;
                    int32_t e = 0;
                    d.to->ClearCommError(nullptr, e);  // what happened, as VCOMM clients ask
                    if (uint32_t(e) & CE_OVERRUN) ++d.dropReports;
                    continue;
                }
                d.check->take(buf.data(), r);
                Time_Slice_Sleep(rnd() % 60);
            }
            done[4 + i] = true;
        });
    }
    rig.machine().RunUntil([&] { return std::all_of(std::begin(done), std::end(done), [](bool x) { return x; }); },
                           80 * kSec);
    ASSERT_TRUE(std::all_of(std::begin(done), std::end(done), [](bool x) { return x; }));

    for (int i = 0; i < 4; ++i) {
        Direction& d = dirs[i];
        uint64_t beforeFinish = d.check->lost;
        d.check->finish(d.sent);
        std::printf("%-14s sent %9llu received %9llu lost %7llu corrupted %5llu  line errors %llu overruns %llu\n",
                    d.name.c_str(), (unsigned long long)d.sent, (unsigned long long)d.check->received,
                    (unsigned long long)d.check->lost, (unsigned long long)d.check->corrupted,
                    (unsigned long long)d.lineErrors, (unsigned long long)d.receiver->counters().overruns);
        std::printf("%-14s drop reports %llu\n", d.name.c_str(), (unsigned long long)d.dropReports);
        EXPECT_GT(d.sent, 40u * 11520u * 6 / 10) << d.name;  // the line was busy
        EXPECT_EQ(lostBeforeStall[i], 0u) << d.name;
        EXPECT_EQ(corruptBeforeStall[i], 0u) << d.name;
        EXPECT_EQ(d.check->corrupted, 0u) << d.name;
        EXPECT_EQ(d.check->lost, beforeFinish) << d.name << ": bytes missing at the end";
        // Every lost byte is accounted for: the converter counts the characters its full FIFO
        // lost; what else was lost the driver dropped, and must have reported (CE_OVERRUN); a
        // drop report with nothing dropped would be false. The hold level's early CE_RXOVER
        // reports no loss and counts for nothing here.
        const uint64_t overruns = d.receiver->counters().overruns;
        EXPECT_LE(overruns, d.check->lost) << d.name;
        const uint64_t dropped = d.check->lost > overruns ? d.check->lost - overruns : 0;
        if (dropped > 0) {
            EXPECT_GT(d.dropReports, 0u) << d.name << ": " << dropped << " bytes lost unreported";
        }
        if (d.dropReports > 0) {
            EXPECT_GT(dropped, 0u) << d.name << ": a drop reported, nothing dropped";
        }
        EXPECT_GT(d.check->received, d.sent / 2) << d.name << ": the stream did not go on";
    }
    std::printf("schedule: %llu preemption points, %llu preemptions, %u change points made\n",
                (unsigned long long)sched.preemptionPoints(), (unsigned long long)sched.preemptions(), sched.changesMade());
    for (auto& p : ports) p.reset();
    rig.unload();
    EXPECT_TRUE(rig.machine().verifier().stops().empty());
}

INSTANTIATE_TEST_SUITE_P(Schedules, Integrity, ::testing::Values(0u, 1u, 2u, 3u), [](const auto& p) {
    return p.param ? "Seed" + std::to_string(p.param) : std::string("Plain");
});

}  // namespace
