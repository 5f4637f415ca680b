// The scheduler: a slab of callbacks ordered by (deadline, arming order) in a binary heap,
// a FIFO of DISPATCH_LEVEL jobs, and kernel threads that are user-mode contexts on the one
// OS thread, switched with Boost.Context's fcontext (a register switch).
#include "host/kernel/scheduler.h"

#include <cxxabi.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <system_error>

#include <boost/context/detail/fcontext.hpp>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#define WQN_ASAN 1
#endif

namespace wqn::kernel {

namespace ctx = boost::context::detail;

namespace {

uint64_t monotonicNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * kSec + static_cast<uint64_t>(ts.tv_nsec);
}

// A kernel thread's stack: mapped on demand, with a guard page below it so an overflow
// faults instead of running into other memory. ASan needs far more stack per frame.
#if defined(WQN_ASAN)
constexpr size_t kStackSize = 4u << 20;
#else
constexpr size_t kStackSize = 1u << 20;
#endif

struct Stack {
    void* base = nullptr;  // lowest address of the usable part
    size_t size = 0;
    void* top() const { return static_cast<char*>(base) + size; }
};

size_t pageSize()
{
    static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return page;
}

Stack mapStack()
{
    const size_t guard = pageSize();
    void* p = mmap(nullptr, kStackSize + guard, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    mprotect(p, guard, PROT_NONE);
    return Stack{static_cast<char*>(p) + guard, kStackSize};
}

void unmapStack(const Stack& s)
{
    const size_t guard = pageSize();
    munmap(static_cast<char*>(s.base) - guard, s.size + guard);
}

// The C++ runtime's per-OS-thread exception state (the chain of exceptions being handled
// and the count of uncaught ones). Each kernel thread keeps its own, as an OS thread would,
// so a thread that blocks inside a catch block rethrows its own exception.
struct EhGlobals {
    void* caughtExceptions;
    unsigned int uncaughtExceptions;
};

EhGlobals* ehGlobals() { return reinterpret_cast<EhGlobals*>(abi::__cxa_get_globals()); }

} // namespace

class KernelThread;
static thread_local KernelThread* tlsThread = nullptr;

class KernelThread {
public:
    enum class State { New, Ready, Running, Blocked, Finished };
    std::string name;
    std::function<void()> body;
    State state = State::New;
    uint8_t irql = kPassiveLevel;
    bool woken = false;
    bool abort = false;
    EventHandle timeout;
    Scheduler* owner = nullptr;
    uint64_t serial = 0;
    Stack stack;
    ctx::fcontext_t context = nullptr;  // where the thread resumes, while it is switched out
    EhGlobals eh{nullptr, 0};
#if defined(WQN_ASAN)
    void* fakeStack = nullptr;
#endif
};

struct Scheduler::Shared {
    std::mutex mutex;
    std::vector<std::function<void()>> inbox;
    std::atomic<bool> hasInbox{false};
    int epoll = -1;
    int eventFd = -1;
    std::map<int, std::function<void(uint32_t)>> watched;
    std::set<int> armed;  // with a lead: descriptors whose callback waits for its time
};

// The host's side of the switches: where the host resumes while a kernel thread runs, its
// exception state, and (for ASan) the bounds of its stack, learnt on the first switch back.
struct Scheduler::Host {
    ctx::fcontext_t context = nullptr;
    EhGlobals eh{nullptr, 0};
    std::vector<Stack> spareStacks;  // stacks of finished threads, for the next ones
#if defined(WQN_ASAN)
    void* fakeStack = nullptr;
    const void* stackBottom = nullptr;
    size_t stackSize = 0;
#endif
};

Scheduler::Scheduler(ClockMode mode)
    : mode_(mode),
      soonRing_(64),
      soonMask_(63),
      shared_(std::make_unique<Shared>()),
      hasInbox_(&shared_->hasInbox),
      host_(std::make_unique<Host>())
{
    realStart_ = monotonicNs();
    shared_->epoll = epoll_create1(EPOLL_CLOEXEC);
    shared_->eventFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (shared_->epoll < 0 || shared_->eventFd < 0)
        throw std::system_error(errno, std::generic_category(), "scheduler descriptors");
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = shared_->eventFd;
    epoll_ctl(shared_->epoll, EPOLL_CTL_ADD, shared_->eventFd, &ev);
    // Real time: the host's timers wake the thread that runs the machine when its next event
    // is due, not up to the default 50 us later (what a round trip's every hop would add).
    if (mode_ == ClockMode::Real) prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    plainVirtual_ = mode_ == ClockMode::Virtual;
}

Scheduler::~Scheduler()
{
    shutdown();
    for (const Stack& st : host_->spareStacks) unmapStack(st);
    close(shared_->epoll);
    close(shared_->eventFd);
}

Nanos Scheduler::realTime() const
{
    // Real time, but never past the earliest event still to run: when the host stalls the
    // process (load, SIGSTOP), the converter's line must not run ahead of the frames and
    // polls that serve it, or its FIFOs overrun where a real machine loses nothing. Events
    // that fell due meanwhile run in order, each at its own time; more than kMaxLag behind,
    // the machine pauses instead of catching up.
    Nanos t = hostNow();
    Nanos due = nextDeadline();
    if (t > due) {
        if (t - due > kMaxLag) realStart_ += t - due - kMaxLag;
        t = due;
    }
    // An absolute timer set in the past must not move the clock back.
    realNow_ = std::max(realNow_, t);
    return realNow_;
}

Nanos Scheduler::hostNow() const { return monotonicNs() - realStart_; }

bool Scheduler::quiet() const { return !heardInput_ || hostNow() - lastInput_ >= kQuietAfter; }

// Input from outside is taken at the machine's time: the time it returns, at which the
// input's callback runs (after whatever fell due before). While input keeps coming the
// machine holds the lead the first of it found, so what an input causes reaches the host
// no sooner after it than the model takes, the same for every input.
Nanos Scheduler::noteInput()
{
    const Nanos r = hostNow();
    Nanos stamp;
    if (quiet()) {
        stamp = std::max(realNow_, r);
        inputLead_ = stamp - r;
    } else {
        stamp = std::max(realNow_, r + inputLead_);
    }
    lastInput_ = r;
    heardInput_ = true;
    return stamp;
}

// --- callbacks -----------------------------------------------------------------------------

uint32_t Scheduler::newSlot()
{
    slots_.emplace_back();
    return slotCount_++;
}

EventHandle Scheduler::arm(Callback&& fn, bool asap, Nanos deadline)
{
    const uint32_t slot = takeSlot();
    Slot& s = slots_[slot];
    s.fn = std::move(fn);
    EventHandle h{slot, s.generation};
    if (asap)
        pushSoon(h);
    else
        pushHeap({deadline, seq_++, slot, s.generation});
    return h;
}

void Scheduler::growSoon()
{
    std::vector<EventHandle> bigger(soonRing_.size() * 2);
    const size_t n = soonTail_ - soonHead_;
    for (size_t i = 0; i < n; ++i) bigger[i] = soonRing_[(soonHead_ + i) & soonMask_];
    soonRing_.swap(bigger);
    soonMask_ = soonRing_.size() - 1;
    soonHead_ = 0;
    soonTail_ = n;
}

void Scheduler::growHeap()
{
    const uint32_t capacity = heapCapacity_ ? 2 * heapCapacity_ : 64;
    auto bigger = std::make_unique<Entry[]>(capacity);
    std::copy(heap_.get(), heap_.get() + heapSize_, bigger.get());
    heap_ = std::move(bigger);
    heapCapacity_ = capacity;
}

// The last entry goes down from the top. It stays where it is, past the heap's end, until
// its place is found: only its key is held meanwhile.
void Scheduler::popHeap()
{
    const uint32_t n = --heapSize_;
    if (n == 0) return;
    Entry* const h = heap_.get();
    const Nanos deadline = h[n].deadline;
    const uint64_t seq = h[n].seq;
    uint32_t i = 0;
    for (;;) {
        uint32_t child = 2 * i + 1;
        if (child >= n) break;
        if (child + 1 < n && h[child + 1].before(h[child])) ++child;
        const Entry& c = h[child];
        // !c.before(last): no two entries have the same arming order.
        if (c.deadline != deadline ? c.deadline > deadline : c.seq > seq) break;
        h[i] = c;
        i = child;
    }
    h[i] = h[n];
}

void Scheduler::runTimedJob(uint32_t slot, uint64_t seq)
{
    Callback fn = std::move(slots_[slot].fn);
    release(slot);
    mix(seq);
    mix(now());
    runCallback(fn);
}

void Scheduler::runJob(uint32_t slot)
{
    Callback fn = std::move(slots_[slot].fn);
    release(slot);
    runCallback(fn);
}

void Scheduler::runCallback(Callback& fn)
{
    uint8_t saved = irql_;
    irql_ = kDispatchLevel;
    try {
        fn();
    } catch (...) {
        irql_ = saved;
        throw;
    }
    irql_ = saved;
}

void Scheduler::drainSoon()
{
    while (soonHead_ != soonTail_) {
        EventHandle h = popSoon();
        if (pending(h)) runSlot(h.slot);
    }
}

void Scheduler::post(std::function<void()> fn)
{
    {
        std::lock_guard lock(shared_->mutex);
        shared_->inbox.push_back(std::move(fn));
        shared_->hasInbox = true;
    }
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(shared_->eventFd, &one, sizeof one);
}

void Scheduler::drainInbox()
{
    if (!shared_->hasInbox.load(std::memory_order_acquire)) return;
    std::vector<std::function<void()>> jobs;
    {
        std::lock_guard lock(shared_->mutex);
        jobs.swap(shared_->inbox);
        shared_->hasInbox = false;
    }
    for (auto& j : jobs) soon(std::move(j));
}

void Scheduler::watch(int fd, uint32_t epollEvents, std::function<void(uint32_t)> fn)
{
    epoll_event ev{};
    ev.events = epollEvents;
    ev.data.fd = fd;
    bool known = shared_->watched.count(fd) != 0;
    if (epoll_ctl(shared_->epoll, known ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev) != 0)
        throw std::system_error(errno, std::generic_category(), "epoll_ctl");
    shared_->watched[fd] = std::move(fn);
    plainVirtual_ = false;
}

void Scheduler::unwatch(int fd)
{
    if (shared_->watched.erase(fd)) epoll_ctl(shared_->epoll, EPOLL_CTL_DEL, fd, nullptr);
    plainVirtual_ = mode_ == ClockMode::Virtual && shared_->watched.empty();
}

bool Scheduler::pollFds(Nanos timeout)
{
    // One call waits for the descriptors and the deadline alike (a timer descriptor armed
    // before every wait cost two more system calls a wake-up).
    epoll_event events[16];
    timespec ts{static_cast<time_t>(timeout / kSec), static_cast<long>(timeout % kSec)};
    int n = epoll_pwait2(shared_->epoll, events, 16, timeout == kForever ? nullptr : &ts, nullptr);
    if (n < 0 && errno == ENOSYS) // kernels before 5.11: whole milliseconds, rounded up
        n = epoll_wait(shared_->epoll, events, 16, timeout == kForever ? -1 : static_cast<int>((timeout + kMs - 1) / kMs));
    bool input = false;
    Nanos stamp = 0;
    for (int i = 0; i < n; ++i) {
        int fd = events[i].data.fd;
        uint32_t what = events[i].events;
        if (fd == shared_->eventFd) {
            uint64_t v;
            [[maybe_unused]] ssize_t r = ::read(fd, &v, sizeof v);
            continue;
        }
        const bool lead = mode_ == ClockMode::Real && lead_;
        // Still readable until its callback has run: the same input is taken once.
        if (lead && !shared_->armed.insert(fd).second) continue;
        auto job = [this, fd, what] {
            shared_->armed.erase(fd);
            auto it = shared_->watched.find(fd);
            if (it != shared_->watched.end()) {
                auto fn = it->second;  // the callback may unwatch itself
                fn(what);
            }
        };
        // The callback runs at DISPATCH_LEVEL, ordered with the rest: as the next job, or
        // with a lead at the input's time.
        if (lead) {
            if (!input) stamp = noteInput();
            at(stamp, std::move(job));
        } else {
            soon(std::move(job));
        }
        input = true;
    }
    return input;
}

// --- threads -------------------------------------------------------------------------------

KernelThread* Scheduler::currentThread() const
{
    KernelThread* t = tlsThread;
    return (t && t->owner == this) ? t : nullptr;
}

std::string Scheduler::currentThreadName() const
{
    if (KernelThread* t = currentThread()) return t->name;
    return irql_ >= kDispatchLevel ? "<dispatch>" : "<host>";
}

void Scheduler::spawn(std::string name, std::function<void()> body)
{
    auto t = std::make_unique<KernelThread>();
    t->name = std::move(name);
    t->body = std::move(body);
    t->owner = this;
    t->serial = nextThreadSerial_++;
    t->state = KernelThread::State::Ready;
    if (!host_->spareStacks.empty()) {
        t->stack = host_->spareStacks.back();
        host_->spareStacks.pop_back();
    } else {
        t->stack = mapStack();
    }
    t->context = ctx::make_fcontext(t->stack.top(), t->stack.size, &Scheduler::threadEntry);
    ready_.push_back(t.get());
    threads_.push_back(std::move(t));
}

// First code on a thread's own stack. Never returns: the last switch back to the host
// leaves the stack for good, and the host frees it.
void Scheduler::threadEntry(ctx::transfer_t from)
{
    auto* t = static_cast<KernelThread*>(from.data);
    Scheduler* self = t->owner;
    self->arrived(from.fctx, nullptr);
    if (!t->abort) {
        try {
            t->body();
        } catch (const ThreadAbort&) {
        } catch (...) {
            self->raise(std::current_exception());
        }
    }
    t->body = nullptr;
    t->state = KernelThread::State::Finished;
    self->leave(t, true);
}

// On a kernel thread's stack, just after a switch to it from the host.
void Scheduler::arrived(void* hostContext, KernelThread* t)
{
#if defined(WQN_ASAN)
    __sanitizer_finish_switch_fiber(t ? t->fakeStack : nullptr, &host_->stackBottom, &host_->stackSize);
#else
    (void)t;
#endif
    host_->context = hostContext;
}

// Switches from kernel thread t back to the host. Returns when the host runs t again
// (never, when finished is set).
void Scheduler::leave(KernelThread* t, bool finished)
{
    EhGlobals* eh = ehGlobals();
    t->eh = *eh;
    *eh = host_->eh;
#if defined(WQN_ASAN)
    __sanitizer_start_switch_fiber(finished ? nullptr : &t->fakeStack, host_->stackBottom, host_->stackSize);
#else
    (void)finished;
#endif
    ctx::transfer_t back = ctx::jump_fcontext(host_->context, nullptr);
    arrived(back.fctx, t);
}

void Scheduler::runThread(KernelThread* t)
{
    KernelThread* prevRunning = running_;
    KernelThread* prevTls = tlsThread;
    uint8_t prevIrql = irql_;
    running_ = t;
    ++handoffs_;
    mix(t->serial);
    mix(now());
    t->state = KernelThread::State::Running;
    irql_ = t->irql;
    tlsThread = t;
    EhGlobals* eh = ehGlobals();
    host_->eh = *eh;
    *eh = t->eh;
#if defined(WQN_ASAN)
    __sanitizer_start_switch_fiber(&host_->fakeStack, t->stack.base, t->stack.size);
#endif
    ctx::transfer_t back = ctx::jump_fcontext(t->context, t);
#if defined(WQN_ASAN)
    __sanitizer_finish_switch_fiber(host_->fakeStack, nullptr, nullptr);
#endif
    t->context = back.fctx;
    tlsThread = prevTls;
    running_ = prevRunning;
    irql_ = prevIrql;
    if (t->state == KernelThread::State::Finished) reap();
}

void Scheduler::reap()
{
    for (auto it = threads_.begin(); it != threads_.end();) {
        if ((*it)->state == KernelThread::State::Finished) {
            Stack st = (*it)->stack;
#if defined(WQN_ASAN)
            // Frames the thread left (an unwound wait) may still be poisoned.
            ASAN_UNPOISON_MEMORY_REGION(st.base, st.size);
#endif
            if (host_->spareStacks.size() < 16) host_->spareStacks.push_back(st);
            else unmapStack(st);
            it = threads_.erase(it);
        } else {
            ++it;
        }
    }
}

bool Scheduler::block(Nanos deadline)
{
    KernelThread* t = currentThread();
    if (!t) throw std::logic_error("Scheduler::block outside a kernel thread");
    if (t->abort) throw ThreadAbort{};
    t->woken = false;
    t->state = KernelThread::State::Blocked;
    if (deadline != kForever) {
        t->timeout = at(deadline, [this, t] {
            t->timeout = EventHandle{};
            if (t->state == KernelThread::State::Blocked) {
                t->state = KernelThread::State::Ready;
                ready_.push_back(t);
            }
        });
    }
    switchAway(t);
    return t->woken;
}

void Scheduler::wake(KernelThread* t)
{
    if (!t || t->state != KernelThread::State::Blocked) return;
    cancel(t->timeout);
    t->woken = true;
    t->state = KernelThread::State::Ready;
    ready_.push_back(t);
}

void Scheduler::yield()
{
    KernelThread* t = currentThread();
    if (!t) throw std::logic_error("Scheduler::yield outside a kernel thread");
    t->state = KernelThread::State::Ready;
    ready_.push_back(t);
    switchAway(t);
}

void Scheduler::switchAway(KernelThread* t)
{
    t->irql = irql_;
    leave(t, false);
    if (t->abort) throw ThreadAbort{};
}

bool Scheduler::timedEventDue()
{
    while (heapSize_) {
        const Entry& top = heap_[0];
        if (liveEntry(top)) return top.deadline <= now();
        popHeap();  // cancelled
    }
    return false;
}

void Scheduler::explore(const Exploration& e)
{
    rng_ = e.seed;
    changePoints_.clear();
    nextChange_ = 0;
    nextChangePoint_ = 0;
    holdFor_ = 0;
    changesMade_ = 0;
    if (mode_ != ClockMode::Virtual || e.horizon == 0) return;
    for (unsigned i = 0; i < e.changes; ++i) changePoints_.push_back(points_ + 1 + random() % e.horizon);
    std::sort(changePoints_.begin(), changePoints_.end());
    nextChangePoint_ = changePoints_.front();
}

uint64_t Scheduler::random()
{
    // splitmix64
    uint64_t z = (rng_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// At a change point: holds the interrupt that is due, or makes the next event of this frame
// due now. False if the point holds the interrupt back.
bool Scheduler::changeSchedule()
{
    while (nextChange_ < changePoints_.size() && changePoints_[nextChange_] == points_) {
        ++nextChange_;
        nextChangePoint_ = nextChange_ < changePoints_.size() ? changePoints_[nextChange_] : 0;
        if (interruptDue()) {
            holdFor_ = 1 + static_cast<unsigned>(random() % 8);
            ++changesMade_;
            mix(points_ ^ 0x4000000000000000ULL);
            return false;
        }
        Nanos next = nextDeadline();
        Nanos frameEnd = (virtualNow_ / kMs + 1) * kMs;
        if (next != kForever && next <= frameEnd) {
            virtualNow_ = std::max(virtualNow_, next);
            ++changesMade_;
            mix(points_ ^ 0x8000000000000000ULL);
        }
    }
    return true;
}

// An interrupt is due at a preemption point: the thread is switched out, and goes on first.
void Scheduler::preempt()
{
    KernelThread* t = running_;
    // A thread being ended takes no more interrupts; it unwinds at its next wait.
    if (t->abort) return;
    ++preemptions_;
    mix(points_);
    t->state = KernelThread::State::Ready;
    ready_.push_front(t);
    t->irql = irql_;
    leave(t, false);
}

void Scheduler::setIrql(uint8_t level) { irql_ = level; }

void Scheduler::spin(Nanos d)
{
    if (mode_ == ClockMode::Virtual) {
        virtualNow_ += d;
        return;
    }
    // The host's own clock: now() stops at the next event, which cannot run from here.
    uint64_t end = monotonicNs() + d;
    while (monotonicNs() < end) {
    }
}

void Scheduler::raise(std::exception_ptr e)
{
    if (!pending_) pending_ = e;
}

void Scheduler::rethrowNow()
{
    auto e = pending_;
    pending_ = nullptr;
    std::rethrow_exception(e);
}

void Scheduler::shutdown()
{
    if (currentThread()) throw std::logic_error("Scheduler::shutdown from a kernel thread");
    // Every live thread is run once more with the abort flag: a blocked one unwinds from its
    // wait, one that never started ends at once.
    for (int round = 0; !threads_.empty() && round < 1000; ++round) {
        for (auto& t : threads_) t->abort = true;
        ready_.clear();
        std::vector<KernelThread*> live;
        for (auto& t : threads_)
            if (t->state != KernelThread::State::Finished) live.push_back(t.get());
        for (KernelThread* t : live) {
            cancel(t->timeout);
            runThread(t);
        }
        reap();
    }
    // A thread that swallowed ThreadAbort a thousand times is left blocked for good; its
    // record and stack are leaked rather than destroyed under it.
    for (auto& t : threads_) (void)t.release();
    threads_.clear();
    pending_ = nullptr;
}

// --- running -------------------------------------------------------------------------------

Nanos Scheduler::nextLiveDeadline() const
{
    Nanos best = kForever;
    for (uint32_t i = 1; i < heapSize_; ++i)
        if (liveEntry(heap_[i])) best = std::min(best, heap_[i].deadline);
    return best;
}

void Scheduler::runTop()
{
    const Entry& top = heap_[0];
    Slot& s = slots_[top.slot];
    const uint64_t seq = top.seq;
    const uint32_t slot = top.slot;
    popHeap();
    if (s.kind) {
        // An object's event: released before the clock is read, as a callback's is.
        const Handler& h = handlers_[s.kind];
        void* object = s.object;
        releaseObject(slot);
        mix(seq);
        mix(now());
        runObject(h, object);
    } else {
        runTimedJob(slot, seq);
    }
}

bool Scheduler::step()
{
    if (hasInbox_->load(std::memory_order_acquire)) drainInbox();
    if (soonHead_ != soonTail_) {
        const EventHandle h = popSoon();
        if (pending(h)) {
            mix(kNoSlot);  // a job ran (its slot is not part of the schedule)
            runSlot(h.slot);
        }
        return true;
    }
    while (heapSize_) {
        const Entry& top = heap_[0];
        Slot& s = slots_[top.slot];
        if (s.generation != top.generation) {
            popHeap();
            continue;
        }
        if (top.deadline > now()) break;
        runTop();
        return true;
    }
    while (!ready_.empty()) {
        KernelThread* t = ready_.front();
        ready_.pop_front();
        if (t->state == KernelThread::State::Ready) {
            runThread(t);
            return true;
        }
    }
    return false;
}

bool Scheduler::idleWait(Nanos until)
{
    Nanos next = std::min(nextDeadline(), until);
    if (mode_ == ClockMode::Virtual) {
        if (!shared_->watched.empty() || shared_->hasInbox) pollFds(0);
        if (soonHead_ != soonTail_ || shared_->hasInbox) return true;
        if (next == kForever) {
            if (shared_->watched.empty()) return false;
            // Only input from a watched descriptor can bring work: wait for it with the
            // clock standing still.
            pollFds(100 * kMs);
            return true;
        }
        if (next > virtualNow_) virtualNow_ = next;
        return true;
    }
    Nanos t = now();
    if (next != kForever && next <= t) return true;
    if (lead_ == 0) {
        // Without any deadline only a watched descriptor or a post() can bring work.
        ++sleeps_;
        pollFds(next == kForever ? kSec : next - t);
        return true;
    }
    const Nanos host = hostNow();
    const bool still = quiet();
    const Nanos ahead = still ? lead_ : inputLead_;
    if (next != kForever && next <= host + ahead) {
        // Within the lead the clock moves on at once, after any input already waiting
        // (looked for every kInputLook of the host's time, not at every step).
        if (host - lastLook_ >= kInputLook) {
            lastLook_ = host;
            if (pollFds(0) || shared_->hasInbox) return true;
        }
        realNow_ = std::max(realNow_, next);
        return true;
    }
    // Quiet, the lead runs out before the next wake-up; otherwise it is kept.
    Nanos timeout = kSec;
    if (next != kForever) {
        const Nanos wakeAt = still ? next : next - ahead;
        timeout = wakeAt > host ? wakeAt - host : 0;
    }
    ++sleeps_;
    pollFds(timeout);
    lastLook_ = hostNow();
    return true;
}

// The loop of runUntil() and runUntilTime(): steps until done() or the deadline.
template <class Done>
bool Scheduler::runLoop(const Done& done, Nanos deadline, bool unobserved)
{
    if (currentThread()) throw std::logic_error("Scheduler::runUntil from a kernel thread");
    Setting<bool> observing(unobserved_, unobserved);
    for (;;) {
        rethrowPending();
        if (done()) return true;
        if (step()) continue;
        if (now() >= deadline) return done();
        if (jumpToNext(deadline)) {
            // What the next round would do: the event that fell due is the next thing to run.
            if (done()) return true;
            runTop();
            continue;
        }
        if (!idleWait(deadline)) {
            // Nothing will ever happen again: the clock moves on to the deadline.
            if (deadline != kForever) virtualNow_ = std::max(virtualNow_, deadline);
            rethrowPending();
            return done();
        }
    }
}

bool Scheduler::runUntil(const std::function<bool()>& done, Nanos deadline)
{
    return runLoop(done, deadline, false);
}

// With no stop condition nothing looks between two steps.
void Scheduler::runUntilTime(Nanos deadline)
{
    runLoop([] { return false; }, deadline, true);
}

void Scheduler::settle()
{
    if (currentThread()) throw std::logic_error("Scheduler::settle from a kernel thread");
    Setting<bool> observing(unobserved_, true);
    while (step()) rethrowPending();
    rethrowPending();
}

bool Scheduler::runUntilIdle(Nanos limit)
{
    if (currentThread()) throw std::logic_error("Scheduler::runUntilIdle from a kernel thread");
    Setting<bool> observing(unobserved_, true);
    for (;;) {
        rethrowPending();
        if (step()) continue;
        if (now() >= limit) return false;
        if (nextDeadline() == kForever && soonHead_ == soonTail_ && ready_.empty() && !shared_->hasInbox) return true;
        if (jumpToNext(limit)) {
            runTop();
            continue;
        }
        if (!idleWait(limit)) return true;
    }
}

void Scheduler::runCall(std::function<void()> body, std::string name)
{
    if (irql_ >= kDispatchLevel) throw std::logic_error("Scheduler::call at DISPATCH_LEVEL");
    if (currentThread()) throw std::logic_error("Scheduler::call from a kernel thread");
    // Shared with the thread: a deadlocked call leaves its thread behind until shutdown.
    struct CallState {
        std::function<void()> body;
        bool finished = false;
        std::exception_ptr error;
    };
    auto state = std::make_shared<CallState>();
    state->body = std::move(body);
    spawn(std::move(name), [state] {
        try {
            state->body();
        } catch (const ThreadAbort&) {
            state->finished = true;
            throw;
        } catch (...) {
            state->error = std::current_exception();
        }
        state->finished = true;
    });
    // What the loop looks at between steps only the call's thread changes.
    Setting<bool> observing(unobserved_, true);
    for (;;) {
        rethrowPending();
        if (state->finished) break;
        if (step()) continue;
        if (jumpToNext(kForever)) {
            runTop();
            continue;
        }
        if (!idleWait(kForever)) {
            if (state->finished) break;
            throw Deadlock("kernel thread blocked with nothing left that could wake it");
        }
    }
    if (state->error) std::rethrow_exception(state->error);
}

} // namespace wqn::kernel
