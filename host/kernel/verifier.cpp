/*
 * Turns broken kernel rules into reports and decides which allocations fail on purpose. Both
 * stop() overloads end in the one that takes the site as text, which builds the message and then
 * either aborts or records the stop and calls onStop. Recorded stops stay in stops_ until
 * takeStops() empties it. Failure injection is separate state: failNth() or failRandomly() arms
 * it, and each call of nextAllocationFails() counts one allocation and gives the verdict.
 */
#include "host/kernel/verifier.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ostream>

namespace wqn::kernel {

const char* StopKindName(StopKind k)
{
    switch (k) {
    case StopKind::IrpCompletedTwice: return "IRP completed twice";
    case StopKind::IrpFreedWhileHeld: return "IRP freed while a lower driver holds it";
    case StopKind::IrpLeaked: return "IRP still allocated";
    case StopKind::IrpStackOverflow: return "IRP has no stack location left";
    case StopKind::IrpCompletedWithCancelRoutine: return "IRP completed with its cancel routine still set";
    case StopKind::IllegalCompletionStatus: return "completion routine returned an illegal status";
    case StopKind::PoolLeaked: return "pool leaked";
    case StopKind::BadPoolFree: return "freeing memory that is not a live pool block";
    case StopKind::PagedPoolAtDispatch: return "paged pool allocated at DISPATCH_LEVEL";
    case StopKind::BlockingAtDispatch: return "blocking wait at DISPATCH_LEVEL or above";
    case StopKind::BlockingWithInterruptsDisabled: return "blocking wait with interrupts disabled";
    case StopKind::BlockingOutsideThread: return "blocking wait outside a kernel thread";
    case StopKind::InterruptsDisabledTwice: return "interrupts-disabled section entered twice or left unbalanced";
    case StopKind::ReinitializedWhileQueued: return "object re-initialised while queued or waited on";
    case StopKind::WorkItemQueuedTwice: return "work item queued twice";
    case StopKind::DeviceDeletedWhileAttached: return "device object deleted while attached";
    case StopKind::DeviceLeaked: return "device object left behind";
    case StopKind::BadHandle: return "invalid handle";
    case StopKind::IrqlMismatch: return "IRQL raised or lowered the wrong way";
    case StopKind::ThreadDeadlocked: return "kernel thread blocked forever";
    }
    return "?";
}

std::string SiteText(const std::source_location& site)
{
    std::string file = site.file_name();
    // Keep the path from the repository's top directories on.
    for (const char* top : {"/core/", "/usb/", "/binding/", "/engine/", "/vcomm/", "/host/", "/tests/", "/device/", "/front/", "/bench/"}) {
        // The first listed directory that matches wins: "/work/host/pnp/a.cpp" becomes
        // "host/pnp/a.cpp". A path without any of them is kept whole.
        auto p = file.rfind(top);
        if (p != std::string::npos) {
            file = file.substr(p + 1);
            break;
        }
    }
    return file + ":" + std::to_string(site.line());
}

std::ostream& operator<<(std::ostream& os, const Site& site) { return os << site.text(); }

void Verifier::stop(StopKind kind, std::string object, const std::source_location& site, std::string what)
{
    stop(kind, std::move(object), SiteText(site), std::move(what));
}

void Verifier::stop(StopKind kind, std::string object, std::string site, std::string what)
{
    Stop s{kind, std::move(object), std::move(site), {}};
    s.message = std::string("VERIFIER STOP: ") + StopKindName(kind) + ": " + s.object + " at " + s.site +
                (what.empty() ? "" : ": " + what);
    if (!recording_) {
        // With recording off the process ends here, so neither the list nor onStop sees the stop.
        std::fprintf(stderr, "%s\n", s.message.c_str());
        std::abort();
    }
    stops_.push_back(s);
    // The callback gets a reference into stops_, valid only until that list changes.
    if (onStop) onStop(stops_.back());
}

std::vector<Stop> Verifier::takeStops()
{
    std::vector<Stop> out;
    out.swap(stops_);
    return out;
}

size_t Verifier::count(StopKind kind) const
{
    return static_cast<size_t>(std::count_if(stops_.begin(), stops_.end(), [&](const Stop& s) { return s.kind == kind; }));
}

void Verifier::failRandomly(double probability, uint32_t seed)
{
    probability_ = probability;
    // The same seed and the same sequence of allocations give the same failures again.
    rng_.seed(seed);
}

bool Verifier::nextAllocationFails()
{
    // Counted before the test, so after 7 allocations failNth(1) stores 8 and the very next call
    // fails.
    ++allocations_;
    bool fail = false;
    if (failNth_ && allocations_ == *failNth_) {
        fail = true;
        // One shot: later allocations succeed again unless the random mode fails them.
        failNth_.reset();
    } else if (probability_ > 0) {
        // The draw lies in [0, 1), so a probability of 1 fails every allocation that reaches this
        // line.
        fail = std::uniform_real_distribution<double>(0.0, 1.0)(rng_) < probability_;
    }
    if (fail) ++injected_;
    return fail;
}

} // namespace wqn::kernel
