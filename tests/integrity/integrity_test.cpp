// The integrity run: two null-modem pairs, random data full duplex at 115200 8N1 for more
// than 60 virtual seconds, applications reading in random sizes with random pauses. While
// the readers keep up nothing may be lost or corrupted; when they stall, every loss must be
// counted (the driver's line errors or the converter's overrun counter) and the stream must
// carry on intact afterwards.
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
    uint64_t lineErrors = 0;  // reads refused with a CE_ error
    std::unique_ptr<Checker> check;
};

class Integrity : public ::testing::Test {
protected:
    EngineMachine rig;
};

TEST_F(Integrity, FullDuplexOnTwoNullModemPairs)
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
                        int32_t e;
                        d.from->ClearCommError(nullptr, e);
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
                    uint32_t w;
                    d.to->WriteComm({}, w);  // moves the error out, as VCOMM clients do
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
        EXPECT_GT(d.sent, 40u * 11520u * 6 / 10) << d.name;  // the line was busy
        EXPECT_EQ(lostBeforeStall[i], 0u) << d.name;
        EXPECT_EQ(corruptBeforeStall[i], 0u) << d.name;
        EXPECT_EQ(d.check->corrupted, 0u) << d.name;
        EXPECT_EQ(d.check->lost, beforeFinish) << d.name << ": bytes missing at the end";
        if (d.check->lost > 0) {
            EXPECT_TRUE(d.lineErrors > 0 || d.receiver->counters().overruns > 0) << d.name << ": loss not counted";
        }
        EXPECT_GT(d.check->received, d.sent / 2) << d.name << ": the stream did not go on";
    }
    for (auto& p : ports) p.reset();
    rig.unload();
    EXPECT_TRUE(rig.machine().verifier().stops().empty());
}

}  // namespace
