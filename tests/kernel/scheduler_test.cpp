// The processor itself: ordering, determinism, deadlock detection, errors from threads and
// the real-time clock with watched descriptors.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "host/kernel/scheduler.h"

namespace wqn::kernel {
namespace {

TEST(Scheduler, EventsRunByDeadlineThenArmingOrderAndCancelledOnesNever)
{
    Scheduler s;
    std::vector<int> order;
    s.at(5 * kMs, [&] { order.push_back(3); });
    s.at(2 * kMs, [&] { order.push_back(1); });
    EventHandle gone = s.at(2 * kMs, [&] { order.push_back(99); });
    s.at(2 * kMs, [&] { order.push_back(2); });
    s.soon([&] { order.push_back(0); });
    EXPECT_TRUE(s.cancel(gone));
    EXPECT_FALSE(s.cancel(gone));
    EXPECT_TRUE(s.runUntilIdle());
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(s.now(), 5 * kMs);
    s.runFor(10 * kMs);  // nothing pending: the clock still moves to the end
    EXPECT_EQ(s.now(), 15 * kMs);
}

std::vector<std::string> Trace()
{
    Scheduler s;
    std::vector<std::string> t;
    for (int i = 0; i < 3; ++i)
        s.spawn("t" + std::to_string(i), [&, i] {
            for (int k = 0; k < 3; ++k) {
                t.push_back("t" + std::to_string(i) + ":" + std::to_string(s.now() / kMs));
                s.block(s.now() + static_cast<Nanos>(i + 1) * kMs);
            }
        });
    s.at(2 * kMs, [&] { t.push_back("event:" + std::to_string(s.irql())); });
    s.runUntilIdle();
    return t;
}

TEST(Scheduler, ThreadsAndEventsInterleaveTheSameWayEveryRun)
{
    auto first = Trace();
    EXPECT_EQ(first, Trace());
    // At 2 ms: the event (armed first), then t1 (armed at 0), then t0 (armed at 1).
    EXPECT_EQ(first, (std::vector<std::string>{"t0:0", "t1:0", "t2:0", "t0:1", "event:2", "t1:2", "t0:2", "t2:3", "t1:4", "t2:6"}));
}

TEST(Scheduler, CallReturnsResultsRethrowsAndDetectsDeadlock)
{
    Scheduler s;
    EXPECT_EQ(s.call([&] {
        EXPECT_TRUE(s.inKernelThread());
        s.block(s.now() + 3 * kMs);
        return 42;
    }), 42);
    EXPECT_EQ(s.now(), 3 * kMs);
    EXPECT_THROW(s.call([] { throw std::runtime_error("inside"); }), std::runtime_error);
    EXPECT_THROW(s.call([&] { s.block(); }), Deadlock);
    s.shutdown();  // unwinds the thread left blocked
    EXPECT_EQ(s.liveThreads(), 0u);
}

// Each kernel thread has its own stack and its own exception state: a thread that blocks
// inside a catch block and rethrows gets its own exception back, whatever the others threw
// and caught meanwhile; an exception left uncaught in a thread reaches the host.
TEST(Scheduler, ThreadsKeepTheirOwnExceptionsAcrossSwitches)
{
    Scheduler s;
    std::vector<std::string> rethrown;
    for (int i = 0; i < 3; ++i)
        s.spawn("t" + std::to_string(i), [&, i] {
            try {
                try {
                    throw std::runtime_error("from t" + std::to_string(i));
                } catch (const std::runtime_error&) {
                    EXPECT_EQ(std::uncaught_exceptions(), 0);
                    s.block(s.now() + static_cast<Nanos>(3 - i) * kMs);
                    throw;
                }
            } catch (const std::runtime_error& e) {
                rethrown.push_back(e.what());
            }
        });
    s.runUntilIdle();
    EXPECT_EQ(rethrown, (std::vector<std::string>{"from t2", "from t1", "from t0"}));
    s.spawn("thrower", [&] {
        s.yield();
        throw std::logic_error("left uncaught");
    });
    EXPECT_THROW(s.runUntilIdle(), std::logic_error);
    EXPECT_EQ(s.liveThreads(), 0u);
}

#if defined(__SANITIZE_ADDRESS__)
// The switches are announced to AddressSanitizer, so it still knows each thread's stack.
TEST(SchedulerDeathTest, AddressSanitizerSeesStackErrorsInKernelThreads)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto overrun = [] {
        Scheduler s;
        s.call([&] {
            s.yield();
            char buf[16] = {};
            char* volatile p = buf;
            volatile int n = 16;
            p[n] = 1;
            EXPECT_EQ(buf[0], 0);
        });
    };
    EXPECT_DEATH(overrun(), "stack-buffer-overflow");
}
#endif

TEST(Scheduler, RealTimeClockWaitsForDeadlinesAndWatchedDescriptors)
{
    Scheduler s(ClockMode::Real);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::string got;
    s.watch(fds[0], 1 /* EPOLLIN */, [&](uint32_t) {
        char buf[16];
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n > 0) got.append(buf, static_cast<size_t>(n));
    });
    // The writer starts only once the timer has run, so the order does not depend on how
    // the host schedules the two OS threads: the 2 ms deadline must end the wait on its own.
    bool timerRan = false;
    std::promise<void> timerDone;
    Nanos start = s.now();
    s.after(2 * kMs, [&] {
        timerRan = true;
        timerDone.set_value();
    });
    std::thread writer([&, ran = timerDone.get_future()] {
        ran.wait();
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        ASSERT_EQ(write(fds[1], "hi", 2), 2);
    });
    EXPECT_TRUE(s.runUntil([&] { return got == "hi"; }, s.now() + 10 * kSec));
    if (!timerRan) timerDone.set_value();  // lets the writer end when the wait failed
    writer.join();
    EXPECT_TRUE(timerRan);
    EXPECT_GE(s.now() - start, 5 * kMs);
    bool posted = false;
    std::thread poster([&] { s.post([&] { posted = true; }); });
    poster.join();
    EXPECT_TRUE(s.runUntil([&] { return posted; }, s.now() + 2 * kSec));
    s.unwatch(fds[0]);
    close(fds[0]);
    close(fds[1]);
}

TEST(Scheduler, RealTimeLeadBatchesIdleWakeUpsAndKeepsWhatInputCausesOnTime)
{
    using Clock = std::chrono::steady_clock;
    const auto hostStart = Clock::now();  // before the scheduler's own start: never later
    Scheduler s(ClockMode::Real);
    const Nanos lead = 8 * kMs;
    s.setLead(lead);
    auto host = [&] {
        return Nanos(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - hostStart).count());
    };

    // Idle with a 1 ms timer: none runs before its time, the clock is never more than the
    // lead ahead of the host, and the process sleeps about once a lead, not once a timer.
    const Nanos first = s.now() + kMs;
    const unsigned ticks = 200;
    unsigned ran = 0;
    Nanos worstAhead = 0;
    std::function<void()> tick = [&] {
        EXPECT_GE(s.now(), first + ran * kMs);
        const Nanos h = host();
        if (s.now() > h) worstAhead = std::max(worstAhead, s.now() - h);
        if (++ran < ticks) s.at(first + ran * kMs, tick);
    };
    s.at(first, tick);
    const uint64_t sleeps0 = s.sleeps();
    EXPECT_TRUE(s.runUntil([&] { return ran == ticks; }, s.now() + 10 * kSec));
    EXPECT_LE(worstAhead, lead);
    EXPECT_LE(s.sleeps() - sleeps0, ticks / 8 + 2);

    // Inputs are taken at the machine's time, and what each causes, some ms of machine time
    // later, does not reach the host sooner after the input was written.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    constexpr unsigned kInputs = 6;
    std::vector<Nanos> written(kInputs), causedAt(kInputs);
    unsigned taken = 0, caused = 0;
    s.watch(fds[0], 1 /* EPOLLIN */, [&](uint32_t) {
        char c;
        ASSERT_EQ(read(fds[0], &c, 1), 1);
        const unsigned i = taken++;
        const Nanos at = s.now() + (1 + i % 3) * kMs;
        s.at(at, [&, i, at] {
            EXPECT_GE(s.now(), at);
            causedAt[i] = host();
            ++caused;
        });
    });
    // A timer keeps the machine running ahead meanwhile.
    std::function<void()> keepGoing = [&] {
        if (caused < kInputs) s.after(kMs, keepGoing);
    };
    s.after(kMs, keepGoing);
    std::thread writer([&] {
        for (unsigned i = 0; i < kInputs; ++i) {
            std::this_thread::sleep_for(std::chrono::microseconds(20'000 - 3'100 * i));
            written[i] = host();
            ASSERT_EQ(write(fds[1], "x", 1), 1);
        }
    });
    EXPECT_TRUE(s.runUntil([&] { return caused == kInputs; }, s.now() + 10 * kSec));
    writer.join();
    for (unsigned i = 0; i < kInputs; ++i) EXPECT_GE(causedAt[i], written[i] + (1 + i % 3) * kMs) << i;
    s.unwatch(fds[0]);
    close(fds[0]);
    close(fds[1]);
}

} // namespace
} // namespace wqn::kernel
