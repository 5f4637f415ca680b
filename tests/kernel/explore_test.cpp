// Explored schedules find what the plain schedule hides. A small test driver keeps a count
// of received bytes that its timer DPC raises and its reader thread lowers; the racy reader
// reads the count, calls a service (where an interrupt may be taken) and writes the count
// back, so a DPC that runs in between is lost. The plain schedule never runs a DPC there;
// some seed does, and the same seed loses the same bytes again.
#include <gtest/gtest.h>

#include <optional>
#include <set>

#include "host/kernel/kernel.h"
#include "host/machine.h"
#include "platform/vmm.h"

namespace wqn::test {
namespace {

// The test driver: the DPC of a 1 ms periodic timer "receives" a byte; the reader thread
// wakes every 3 ms and takes what has arrived.
struct CountingDriver {
    KTIMER timer;
    KDPC dpc;
    volatile ULONG count = 0;  // bytes received, not yet taken
    ULONG arrived = 0;
    ULONG taken = 0;
    bool guarded = false;

    static VOID Receive(PKDPC, PVOID ctx, PVOID, PVOID)
    {
        auto* d = static_cast<CountingDriver*>(ctx);
        d->count = d->count + 1;
        ++d->arrived;
    }

    void start()
    {
        KeInitializeTimer(&timer);
        KeInitializeDpc(&dpc, Receive, this);
        LARGE_INTEGER due{.QuadPart = -10'000};
        KeSetTimerEx(&timer, due, 1, &dpc);
    }

    // Takes every byte counted so far. Racy unless guarded: a byte the DPC counts during the
    // service call is wiped by the write after it.
    void readOnce()
    {
        if (guarded) _disable();
        ULONG n = count;
        LARGE_INTEGER stamp;
        KeQuerySystemTime(&stamp);
        count = 0;
        if (guarded) _enable();
        taken += n;
    }
};

struct Outcome {
    ULONG lost = 0;
    uint64_t fingerprint = 0;
    uint64_t points = 0;
};

Outcome RunReader(bool guarded, std::optional<kernel::Exploration> explore)
{
    MachineOptions o;
    o.explore = explore;
    Machine m(o);
    CountingDriver d;
    d.guarded = guarded;
    m.Call([&] {
        d.start();
        for (int i = 0; i < 100; ++i) {
            Time_Slice_Sleep(3);
            d.readOnce();
        }
        KeCancelTimer(&d.timer);
        d.readOnce();
    });
    Outcome out;
    out.lost = d.arrived - d.taken - d.count;
    out.fingerprint = m.scheduler().fingerprint();
    out.points = m.scheduler().preemptionPoints();
    m.shutdown();
    EXPECT_TRUE(m.verifier().stops().empty());
    return out;
}

TEST(ExploredSchedules, FindAPlantedRaceThatThePlainScheduleHidesAndReplayItFromItsSeed)
{
    const Outcome plain = RunReader(false, std::nullopt);
    EXPECT_EQ(plain.lost, 0u);
    kernel::Exploration e;
    e.horizon = plain.points;
    std::optional<uint64_t> failing;
    std::set<uint64_t> schedules;
    for (uint64_t seed = 1; seed <= 200; ++seed) {
        e.seed = seed;
        const Outcome r = RunReader(false, e);
        schedules.insert(r.fingerprint);
        if (r.lost && !failing) failing = seed;
    }
    ASSERT_TRUE(failing) << "no seed of 200 found the race";
    EXPECT_GT(schedules.size(), 100u);
    e.seed = *failing;
    const Outcome first = RunReader(false, e), again = RunReader(false, e);
    EXPECT_GT(first.lost, 0u);
    EXPECT_EQ(again.lost, first.lost);
    EXPECT_EQ(again.fingerprint, first.fingerprint);
    EXPECT_NE(first.fingerprint, plain.fingerprint);
    // The same reader inside the interrupts-disabled section loses nothing under any seed.
    for (uint64_t seed = 1; seed <= 200; ++seed) {
        e.seed = seed;
        EXPECT_EQ(RunReader(true, e).lost, 0u) << "seed " << seed;
    }
}

} // namespace
} // namespace wqn::test
