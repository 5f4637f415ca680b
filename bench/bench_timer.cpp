// How long one simulated hour of a 1 ms one-shot kernel timer that re-arms itself from its
// own DPC takes in virtual time.
#include <chrono>
#include <cstdio>

#include "host/kernel/kernel.h"
#include "host/machine.h"

namespace {
KTIMER gTimer;
KDPC gDpc;
unsigned long gRuns = 0;

VOID Poll(PKDPC, PVOID, PVOID, PVOID)
{
    ++gRuns;
    KeInitializeTimer(&gTimer);
    KeInitializeDpc(&gDpc, Poll, nullptr);
    LARGE_INTEGER due{.QuadPart = -10'000};
    KeSetTimer(&gTimer, due, &gDpc);
}
} // namespace

int main()
{
    wqn::Machine machine;
    KeInitializeTimer(&gTimer);
    KeInitializeDpc(&gDpc, Poll, nullptr);
    LARGE_INTEGER due{.QuadPart = -10'000};
    KeSetTimer(&gTimer, due, &gDpc);
    auto start = std::chrono::steady_clock::now();
    machine.RunFor(3600 * wqn::kernel::kSec);
    auto wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    KeCancelTimer(&gTimer);
    std::printf("simulated 1 hour of a 1 ms self-re-arming timer: %lu DPCs in %.3f s wall time (%.0f ns per period)\n",
                gRuns, wall, wall * 1e9 / static_cast<double>(gRuns));
    return gRuns == 3'600'000 ? 0 : 1;
}
