// Events and waits, timers and DPCs, work items, IRQL and the interrupts-disabled section,
// system time and the VMM services, all in virtual time.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/vmm.h"
#include "tests/support/kernel_fixture.h"

namespace wqn::test {
namespace {

using kernel::kMs;

// A negative due time counts from now, in units of 100 ns, so Relative(20) is -200000, or 20 ms
// ahead. Zero stays zero, which as a wait timeout means test the object and return at once.
LARGE_INTEGER Relative(LONGLONG ms) { return LARGE_INTEGER{.QuadPart = -ms * 10'000}; }

// Sets an event from a timer's DPC. The timer, the DPC and the context pointer all refer to this
// object by address, so it must stay in place until the timer has fired or been cancelled.
struct SignalLater {
    KTIMER timer;
    KDPC dpc;
    KEVENT* event;
    static VOID Fire(PKDPC, PVOID ctx, PVOID, PVOID)
    {
        auto* self = static_cast<SignalLater*>(ctx);
        EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
        KeSetEvent(self->event, IO_NO_INCREMENT, FALSE);
    }
    void arm(KEVENT* e, LONGLONG ms)
    {
        // Stored before the timer is set, because Fire reads it when the DPC runs.
        event = e;
        KeInitializeTimer(&timer);
        KeInitializeDpc(&dpc, Fire, this);
        KeSetTimer(&timer, Relative(ms), &dpc);
    }
};

TEST_F(KernelTest, WaitsEndWhenSignalledOrWhenTheirTimeoutExpires)
{
    struct Case {
        LONGLONG signalAfterMs;  // -1: never; 0: signalled before the wait
        bool hasTimeout;
        LONGLONG timeoutMs;
        NTSTATUS expect;
        // Virtual time from the start of the call to the end of the wait, whichever of signal and
        // timeout comes first: with a signal at 100 and a timeout of 50 it is 50.
        LONGLONG endsAtMs;
    };
    const Case cases[] = {
        {20, false, 0, STATUS_SUCCESS, 20},
        {10, true, 50, STATUS_SUCCESS, 10},
        {100, true, 50, STATUS_TIMEOUT, 50},
        {-1, true, 0, STATUS_TIMEOUT, 0},
        {0, true, 0, STATUS_SUCCESS, 0},
        {0, false, 0, STATUS_SUCCESS, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "signal " << c.signalAfterMs << " timeout " << c.timeoutMs);
        KEVENT ev;
        SignalLater later;
        kernel::Nanos start = sched().now();
        NTSTATUS s = call([&] {
            KeInitializeEvent(&ev, NotificationEvent, c.signalAfterMs == 0);
            if (c.signalAfterMs > 0) later.arm(&ev, c.signalAfterMs);
            LARGE_INTEGER t = Relative(c.timeoutMs);
            // A null timeout waits without limit, while a pointer to zero only polls; hasTimeout
            // keeps these two apart. An event that is already signalled satisfies the poll, so {0,
            // true, 0} succeeds where {-1, true, 0} times out.
            NTSTATUS r = KeWaitForSingleObject(&ev, Executive, KernelMode, FALSE, c.hasTimeout ? &t : nullptr);
            KeCancelTimer(&later.timer);
            return r;
        });
        EXPECT_EQ(s, c.expect);
        // An exact comparison works because the clock is virtual and moves only to due times.
        EXPECT_EQ(sched().now() - start, static_cast<kernel::Nanos>(c.endsAtMs) * kMs);
    }
}

TEST_F(KernelTest, NotificationEventReleasesEveryWaiterSynchronizationEventOne)
{
    for (EVENT_TYPE type : {NotificationEvent, SynchronizationEvent}) {
        KEVENT ev;
        KeInitializeEvent(&ev, type, FALSE);
        std::vector<std::string> woke;
        for (const char* name : {"a", "b"})
            sched().spawn(name, [&, name] {
                // The timeout lets the waiter that a synchronization event leaves behind finish:
                // it expires within the 200 ms run below, so no thread is still using ev when the
                // loop goes on to the next type.
                LARGE_INTEGER t = Relative(100);
                if (KeWaitForSingleObject(&ev, Executive, KernelMode, FALSE, &t) == STATUS_SUCCESS) woke.push_back(name);
            });
        // Lets both threads reach their wait before the event is set, with "a" first in line.
        sched().runFor(1 * kMs);
        KeSetEvent(&ev, IO_NO_INCREMENT, FALSE);
        sched().runFor(200 * kMs);
        if (type == NotificationEvent) {
            EXPECT_EQ(woke, (std::vector<std::string>{"a", "b"}));
            // A notification event stays signalled after releasing its waiters; a synchronization
            // event is reset by the one wait it satisfies, hence 0 in the other branch.
            EXPECT_EQ(KeReadStateEvent(&ev), 1);
        } else {
            EXPECT_EQ(woke, (std::vector<std::string>{"a"}));
            EXPECT_EQ(KeReadStateEvent(&ev), 0);
        }
    }
}

// A one-shot 1 ms poll that re-arms itself from its own DPC, as a driver's polls do.
struct Poll {
    static inline KTIMER timer;
    static inline KDPC dpc;
    static inline int runs = 0;
    static inline std::vector<kernel::Nanos> times;
    static VOID Proc(PKDPC, PVOID, PVOID, PVOID)
    {
        ++runs;
        times.push_back(Kernel()->scheduler().now());
        // Initializing again is allowed here: the one-shot timer has expired and the DPC has left
        // the queue before its routine runs, so neither is in use.
        KeInitializeTimer(&timer);
        KeInitializeDpc(&dpc, Proc, nullptr);
        // The due time counts from the current virtual time, and the routine itself takes none, so
        // the runs fall on 1, 2, 3 ms and so on without drift.
        KeSetTimer(&timer, Relative(1), &dpc);
    }
    static kernel::Kernel* Kernel() { return kernel::Kernel::current(); }
};

TEST_F(KernelTest, OneShotTimerReArmedFromItsDpcRunsEveryPeriodUntilCancelled)
{
    // The state is static, so counts from an earlier run in the same process would otherwise carry
    // over.
    Poll::runs = 0;
    Poll::times.clear();
    KeInitializeTimer(&Poll::timer);
    KeInitializeDpc(&Poll::dpc, Poll::Proc, nullptr);
    EXPECT_FALSE(KeSetTimer(&Poll::timer, Relative(1), &Poll::dpc));
    sched().runFor(100 * kMs);
    // The expiry due exactly at the end of the run, at 100 ms, is included.
    EXPECT_EQ(Poll::runs, 100);
    EXPECT_EQ(Poll::times.front(), 1 * kMs);
    EXPECT_EQ(Poll::times.back(), 100 * kMs);
    // TRUE because the DPC at 100 ms has already armed the timer for 101 ms.
    EXPECT_TRUE(call([] { return KeCancelTimer(&Poll::timer); }));
    sched().runFor(10 * kMs);
    EXPECT_EQ(Poll::runs, 100);
    EXPECT_FALSE(KeCancelTimer(&Poll::timer));
    // Re-arming an armed timer moves it and reports that it was armed.
    KeSetTimer(&Poll::timer, Relative(5), &Poll::dpc);
    EXPECT_TRUE(KeSetTimer(&Poll::timer, Relative(3), &Poll::dpc));
    sched().runFor(3 * kMs);
    // One run only, at 3 ms: the second setting replaced the one for 5 ms. That run armed the
    // timer again, so it is cancelled before the test ends.
    EXPECT_EQ(Poll::runs, 101);
    KeCancelTimer(&Poll::timer);
}

// A driver's timers and DPCs are often static: they outlive a machine and are used again by
// the next one in the same process. What one machine left armed or queued in them means
// nothing to the next.
TEST_F(KernelTest, StaticTimerAndDpcLeftArmedByAnEarlierMachineStartFresh)
{
    static KTIMER timer;
    static KDPC dpc;
    static int runs = 0;
    runs = 0;
    auto arm = [] {
        KeInitializeTimer(&timer);
        KeInitializeDpc(
            &dpc, [](PKDPC, PVOID, PVOID, PVOID) { ++runs; }, nullptr);
        // FALSE on both machines: initializing clears the armed state, so the second call doesn't
        // see the setting left by the first.
        EXPECT_FALSE(KeSetTimer(&timer, Relative(5), &dpc));
    };
    {
        Machine earlier;
        kernel::Scheduler& s = earlier.scheduler();
        arm();
        // Queued from a timed callback, the DPC waits for the next step: the run stops first.
        bool queued = false;
        s.at(s.now(), [&] { queued = KeInsertQueueDpc(&dpc, nullptr, nullptr) == TRUE; });
        // The condition is checked after the callback's step and before the DPC's, so the earlier
        // machine goes away with the DPC still queued and the timer armed for 5 ms.
        s.runUntil([&] { return queued; });
        EXPECT_TRUE(queued);
        EXPECT_EQ(runs, 0);
    }
    // The fixture's machine again: no stop for re-initializing, and nothing armed or queued.
    const int before = runs;
    // Tried before arm() initializes them again, so the answers come from how the current machine
    // sees objects last used by the other one.
    EXPECT_FALSE(KeCancelTimer(&timer));
    EXPECT_FALSE(KeRemoveQueueDpc(&dpc));
    arm();
    EXPECT_TRUE(KeInsertQueueDpc(&dpc, nullptr, nullptr));  // outside a thread: runs at once
    EXPECT_EQ(runs, before + 1);
    sched().runFor(10 * kMs);
    EXPECT_EQ(runs, before + 2);  // and the timer's
    // The timer is one-shot and its DPC doesn't arm it again, so there is nothing left to cancel.
    EXPECT_FALSE(KeCancelTimer(&timer));
}

// A work item with its own name and a log shared by all instances. The item is queued by address,
// so the object must live until Run has returned.
struct WorkLog {
    static inline std::vector<std::string> log;
    WORK_QUEUE_ITEM item;
    std::string name;
    static VOID Run(PVOID p)
    {
        auto* self = static_cast<WorkLog*>(p);
        log.push_back(self->name + "@" + std::to_string(KeGetCurrentIrql()));
        LARGE_INTEGER t = Relative(5);
        KeDelayExecutionThread(KernelMode, FALSE, &t);  // a work item may block
        log.push_back(self->name + " done@" + std::to_string(Get_System_Time()));
    }
    static VOID QueueFromDpc(PKDPC, PVOID ctx, PVOID, PVOID)
    {
        // The context is the first element of an array, which must hold at least two items.
        auto* items = static_cast<WorkLog*>(ctx);
        for (int i = 0; i < 2; ++i) {
            ExInitializeWorkItem(&items[i].item, Run, &items[i]);
            ExQueueWorkItem(&items[i].item, DelayedWorkQueue);
        }
        // Logged after both items are queued; its place at the front of the log shows that neither
        // started while the DPC was running.
        log.push_back("dpc returns");
    }
};

TEST_F(KernelTest, WorkItemsQueuedAtDispatchRunOneByOneOnTheWorkerAfterTheCallerReturned)
{
    WorkLog::log.clear();
    WorkLog items[2];
    items[0].name = "first";
    items[1].name = "second";
    KDPC dpc;
    KeInitializeDpc(&dpc, WorkLog::QueueFromDpc, items);
    sched().soon([&] { KeInsertQueueDpc(&dpc, nullptr, nullptr); });
    sched().runFor(20 * kMs);
    // The single worker takes the second item only when the first has finished, delay included: 0
    // to 5 ms, then 5 to 10 ms. Were they run side by side, "second@0" would come before "first
    // done@5". The "@0" after a bare name is the IRQL, after "done" it is the time.
    EXPECT_EQ(WorkLog::log, (std::vector<std::string>{"dpc returns", "first@0", "first done@5", "second@0", "second done@10"}));
}

struct DpcProbe {
    static inline std::vector<std::string> log;
    static VOID Run(PKDPC, PVOID, PVOID, PVOID) { log.push_back("dpc@" + std::to_string(KeGetCurrentIrql())); }
};

TEST_F(KernelTest, DpcRunsWhenTheProcessorDropsBelowDispatchWithInterruptsEnabled)
{
    DpcProbe::log.clear();
    call([] {
        KDPC dpc;
        KeInitializeDpc(&dpc, DpcProbe::Run, nullptr);
        // At passive level with interrupts enabled the DPC runs inside this call, so its entry
        // precedes "after insert".
        KeInsertQueueDpc(&dpc, nullptr, nullptr);
        DpcProbe::log.push_back("after insert");

        _disable();
        KeInsertQueueDpc(&dpc, nullptr, nullptr);
        // A queued DPC can't be queued twice; the refused call adds no run, and _enable() lets
        // just one through.
        EXPECT_FALSE(KeInsertQueueDpc(&dpc, nullptr, nullptr));  // already queued
        DpcProbe::log.push_back("disabled");
        _enable();
        DpcProbe::log.push_back("enabled");

        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        KeInsertQueueDpc(&dpc, nullptr, nullptr);
        DpcProbe::log.push_back("raised");
        // Lowering below DISPATCH_LEVEL runs what was queued meanwhile, before the call returns.
        KeLowerIrql(old);
        DpcProbe::log.push_back("lowered");

        KeRaiseIrql(DISPATCH_LEVEL, &old);
        KeInsertQueueDpc(&dpc, nullptr, nullptr);
        // Removed before the level drops, so the log ends with "lowered". It also leaves nothing
        // queued when the local dpc goes out of scope.
        EXPECT_TRUE(KeRemoveQueueDpc(&dpc));
        KeLowerIrql(old);
    });
    EXPECT_EQ(DpcProbe::log, (std::vector<std::string>{"dpc@2", "after insert", "disabled", "dpc@2", "enabled", "raised",
                                                       "dpc@2", "lowered"}));
}

TEST_F(KernelTest, VmmSleepAndClocksAdvanceInVirtualTime)
{
    std::vector<std::string> log;
    auto sleeper = [&](const char* name, DWORD ms) {
        // The thread body outlives this call, so name and ms are captured by value; log belongs to
        // the test and is shared by both threads.
        return [&log, name, ms] {
            for (int i = 0; i < 2; ++i) {
                Time_Slice_Sleep(ms);
                log.push_back(std::string(name) + "@" + std::to_string(Get_System_Time()));
            }
        };
    };
    sched().spawn("a", sleeper("a", 50));
    sched().spawn("b", sleeper("b", 30));
    LARGE_INTEGER t0;
    KeQuerySystemTime(&t0);
    sched().runUntilIdle();
    LARGE_INTEGER t1;
    KeQuerySystemTime(&t1);
    EXPECT_EQ(log, (std::vector<std::string>{"b@30", "a@50", "b@60", "a@100"}));
    // System time counts 100 ns units: the last sleeper ends at 2 * 50 = 100 ms, which is
    // 1,000,000 units.
    EXPECT_EQ(t1.QuadPart - t0.QuadPart, 100 * 10'000);
    EXPECT_EQ(Get_System_Time(), 100u);
}

} // namespace
} // namespace wqn::test

namespace wqn::test {
namespace {

TEST(RealTimeMachine, SleepsAndTimersFollowTheWallClock)
{
    MachineOptions opts;
    opts.clock = kernel::ClockMode::Real;
    Machine m(opts);
    auto wallStart = std::chrono::steady_clock::now();
    DWORD start = Get_System_Time();
    KEVENT ev;
    // A notification event keeps its signal, so the wait below still succeeds if the 5 ms sleep
    // runs past the 15 ms timer on a busy host.
    KeInitializeEvent(&ev, NotificationEvent, FALSE);
    SignalLater later;
    NTSTATUS s = m.Call([&] {
        later.arm(&ev, 15);
        Time_Slice_Sleep(5);
        return KeWaitForSingleObject(&ev, Executive, KernelMode, FALSE, nullptr);
    });
    EXPECT_EQ(s, STATUS_SUCCESS);
    // Only lower bounds are checked here: on a real clock the wait may end late, but it must not
    // end early.
    EXPECT_GE(Get_System_Time() - start, 15u);
    EXPECT_GE(std::chrono::steady_clock::now() - wallStart, std::chrono::milliseconds(15));
    m.shutdown();
    EXPECT_TRUE(m.verifier().stops().empty());
}

} // namespace
} // namespace wqn::test

namespace wqn::test {
namespace {

// Two timers due at once, one re-armed from its DPC, the other's DPC queueing a third DPC, a
// thread waiting on a synchronization timer and a timed callback at the same time.
struct TimerWork {
    static inline std::vector<std::string> log;
    KTIMER poll, once, sync;
    KDPC pollDpc, onceDpc, chained;
    int rounds = 0;
    static std::string At() { return "@" + std::to_string(kernel::Kernel::current()->scheduler().now() / kMs); }
    // The expiry's system time comes as the DPC's arguments (low and high part).
    static VOID Poll(PKDPC, PVOID ctx, PVOID low, PVOID high)
    {
        auto* self = static_cast<TimerWork*>(ctx);
        // Each argument carries 32 bits in a pointer. Cutting it to ULONG first keeps upper
        // pointer bits out of the combined value.
        auto part = [](PVOID p) { return uint64_t{static_cast<ULONG>(reinterpret_cast<uintptr_t>(p))}; };
        const auto time = static_cast<LONGLONG>(part(high) << 32 | part(low));
        // Subtracting the boot time and dividing by 10,000 gives milliseconds since boot, so "t4"
        // must agree with the "@4" of the scheduler's clock.
        log.push_back("poll" + At() + " t" + std::to_string((time - kernel::Kernel::kBootSystemTime) / 10'000));
        // Arms again after rounds 1, 2 and 3 but not 4, giving polls at 2, 4, 6 and 8 ms. Stopping
        // is also what lets runUntilIdle come to an end.
        if (++self->rounds < 4) KeSetTimer(&self->poll, Relative(2), &self->pollDpc);
    }
    static VOID Once(PKDPC, PVOID ctx, PVOID, PVOID)
    {
        auto* self = static_cast<TimerWork*>(ctx);
        log.push_back("once" + At());
        EXPECT_TRUE(KeInsertQueueDpc(&self->chained, nullptr, nullptr));
        EXPECT_FALSE(KeInsertQueueDpc(&self->chained, nullptr, nullptr));
    }
    static VOID Chained(PKDPC, PVOID, PVOID, PVOID) { log.push_back("chained" + At()); }
    void start(kernel::Scheduler& s)
    {
        log.clear();
        KeInitializeTimer(&poll);
        KeInitializeTimer(&once);
        KeInitializeTimerEx(&sync, SynchronizationTimer);
        KeInitializeDpc(&pollDpc, Poll, this);
        KeInitializeDpc(&onceDpc, Once, this);
        KeInitializeDpc(&chained, Chained, this);
        // The order of these calls is part of the expected log. At 4 ms "once" and the callback,
        // both set up now, come ahead of the poll, which is armed for that time only at 2 ms.
        KeSetTimer(&poll, Relative(2), &pollDpc);
        KeSetTimer(&once, Relative(4), &onceDpc);
        // Without a DPC, this expiry shows only through the thread waiting on the timer.
        KeSetTimer(&sync, Relative(4), nullptr);
        s.at(4 * kMs, [] { log.push_back("callback" + At()); });
        s.spawn("waiter", [this] {
            KeWaitForSingleObject(&sync, Executive, KernelMode, FALSE, nullptr);
            log.push_back("woken" + At());
        });
    }
};

// A DPC queued by a timer's expiry runs in the same turn and order whether or not the run
// that steps the machine looks between steps; a stop condition met by the expiry itself sees
// the DPC still queued.
TEST(TimerTurns, ATimersDpcRunsInItsTurnWithAndWithoutAStopConditionBetweenSteps)
{
    // Due at once: in the order armed, each DPC right after its expiry, the thread last.
    const std::vector<std::string> expected = {"poll@2 t2", "once@4", "chained@4", "callback@4",
                                               "poll@4 t4", "woken@4", "poll@6 t6", "poll@8 t8"};
    struct Mode {
        const char* name;
        void (*run)(kernel::Scheduler&, TimerWork&);
    };
    const Mode modes[] = {
        {"runFor", [](kernel::Scheduler& s, TimerWork&) { s.runFor(20 * kMs); }},
        {"runUntil", [](kernel::Scheduler& s, TimerWork&) { s.runUntil([] { return false; }, 20 * kMs); }},
        {"runUntilIdle", [](kernel::Scheduler& s, TimerWork&) { s.runUntilIdle(); }},
        {"stop at the expiry",
         [](kernel::Scheduler& s, TimerWork& w) {
             // The timer reads as signalled from its expiry on, before its DPC has run, so the run
             // stops between the two.
             EXPECT_TRUE(s.runUntil([&] { return KeReadStateTimer(&w.once) == TRUE; }));
             EXPECT_EQ(TimerWork::log.back(), "poll@2 t2");  // once's DPC waits for its turn
             s.runFor(20 * kMs);
         }},
    };
    std::vector<std::string> first;
    uint64_t fingerprint = 0;
    for (const Mode& mode : modes) {
        SCOPED_TRACE(mode.name);
        Machine m;
        TimerWork work;
        work.start(m.scheduler());
        mode.run(m.scheduler(), work);
        // The first mode supplies the reference; the others must match both its log and its
        // scheduler fingerprint.
        if (first.empty()) {
            first = TimerWork::log;
            fingerprint = m.scheduler().fingerprint();
        }
        EXPECT_EQ(TimerWork::log, first);
        EXPECT_EQ(m.scheduler().fingerprint(), fingerprint);
        m.shutdown();
        EXPECT_TRUE(m.verifier().stops().empty());
    }
    // Checked once, since each mode's log has already been compared with the first.
    EXPECT_EQ(first, expected);
}

}  // namespace
}  // namespace wqn::test
