// Interrupts preempt kernel threads: what falls due while a thread computes is taken at the
// thread's next service call (or where interrupts are enabled again or the level drops),
// never inside the interrupts-disabled section or at DISPATCH_LEVEL.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/vmm.h"
#include "tests/support/kernel_fixture.h"

namespace wqn::test {
namespace {

using kernel::kMs;

std::vector<std::string> gLog;

VOID LogDpc(PKDPC, PVOID, PVOID, PVOID)
{
    gLog.push_back("dpc@" + std::to_string(KeGetCurrentIrql()) + " " + std::to_string(Get_System_Time()) + "ms");
}

// Computes for d without calling any service: the virtual clock moves on with nothing else
// running; on the real clock the processor spins.
void Compute(kernel::Scheduler& s, kernel::Nanos d)
{
    if (s.mode() == kernel::ClockMode::Virtual) {
        s.spin(d);
        return;
    }
    auto end = std::chrono::steady_clock::now() + std::chrono::nanoseconds(d);
    while (std::chrono::steady_clock::now() < end) {
    }
}

struct Section {
    const char* name;
    void (*enter)(KIRQL& old);
    void (*leave)(KIRQL old);
};

const Section kSections[] = {
    {"none", [](KIRQL&) {}, [](KIRQL) {}},
    {"interrupts disabled", [](KIRQL&) { _disable(); }, [](KIRQL) { _enable(); }},
    {"DISPATCH_LEVEL", [](KIRQL& old) { KeRaiseIrql(DISPATCH_LEVEL, &old); }, [](KIRQL old) { KeLowerIrql(old); }},
};

class PreemptionTest : public KernelTest, public ::testing::WithParamInterface<kernel::ClockMode> {
protected:
    PreemptionTest() { options.clock = GetParam(); }
};

// A 1 ms timer falls due while the thread computes for 20 ms. Outside any section its DPC
// runs at the thread's next service call, before that call returns; inside the disabled
// section or at DISPATCH_LEVEL it waits, through the service call, until the section ends.
TEST_P(PreemptionTest, TimerFallingDueWhileAThreadComputesRunsAtTheNextPreemptionPoint)
{
    for (const Section& section : kSections) {
        SCOPED_TRACE(section.name);
        gLog.clear();
        call([&] {
            KTIMER timer;
            KDPC dpc;
            KeInitializeTimer(&timer);
            KeInitializeDpc(&dpc, LogDpc, nullptr);
            LARGE_INTEGER due{.QuadPart = -10'000};
            DWORD start = Get_System_Time();
            KeSetTimer(&timer, due, &dpc);
            KIRQL old = PASSIVE_LEVEL;
            section.enter(old);
            Compute(sched(), 20 * kMs);
            gLog.push_back("computed");
            LARGE_INTEGER now;
            KeQuerySystemTime(&now);
            gLog.push_back("service returned");
            section.leave(old);
            gLog.push_back("left");
            Time_Slice_Sleep(1);  // the thread blocks only here
            gLog.push_back("slept");
            for (auto& line : gLog)
                if (line.starts_with("dpc@")) {
                    DWORD at = static_cast<DWORD>(std::stoul(line.substr(6)));
                    EXPECT_GE(at - start, 20u) << line;
                    if (GetParam() == kernel::ClockMode::Virtual) {
                        EXPECT_EQ(at - start, 20u) << line;
                    }
                    line = "dpc@" + line.substr(4, 1);
                }
        });
        if (std::string(section.name) == "none")
            EXPECT_EQ(gLog, (std::vector<std::string>{"computed", "dpc@2", "service returned", "left", "slept"}));
        else
            EXPECT_EQ(gLog, (std::vector<std::string>{"computed", "service returned", "dpc@2", "left", "slept"}));
    }
}

INSTANTIATE_TEST_SUITE_P(Clocks, PreemptionTest, ::testing::Values(kernel::ClockMode::Virtual, kernel::ClockMode::Real),
                         [](const auto& p) { return p.param == kernel::ClockMode::Virtual ? "Virtual" : "Real"; });

// A DPC queued from a DPC that preempted a thread, and a thread woken by it, run before the
// preempted thread goes on only as far as the DPCs are concerned: the woken thread waits
// its turn after the preempted one.
TEST_F(KernelTest, PreemptedThreadGoesOnBeforeTheThreadsItsInterruptsWoke)
{
    static KEVENT ev;
    static std::vector<std::string>* log;
    std::vector<std::string> lines;
    log = &lines;
    KeInitializeEvent(&ev, NotificationEvent, FALSE);
    sched().spawn("waiter", [] {
        KeWaitForSingleObject(&ev, Executive, KernelMode, FALSE, nullptr);
        log->push_back("waiter woke");
    });
    call([&] {
        Time_Slice_Sleep(1);  // the waiter is blocked by now
        KTIMER timer;
        KDPC dpc;
        KeInitializeTimer(&timer);
        KeInitializeDpc(&dpc, [](PKDPC, PVOID, PVOID, PVOID) {
            log->push_back("dpc");
            KeSetEvent(&ev, IO_NO_INCREMENT, FALSE);
        }, nullptr);
        LARGE_INTEGER due{.QuadPart = -10'000};
        KeSetTimer(&timer, due, &dpc);
        sched().spin(5 * kMs);
        KeReadStateEvent(&ev);
        log->push_back("computer went on");
        Time_Slice_Sleep(1);
        log->push_back("computer slept");
    });
    EXPECT_EQ(lines, (std::vector<std::string>{"dpc", "computer went on", "waiter woke", "computer slept"}));
    EXPECT_GE(sched().preemptions(), 1u);
}

} // namespace
} // namespace wqn::test
