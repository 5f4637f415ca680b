// The fault sweeps (see sweeps.cpp): the wqn_sweep program's modes, and the single runs the
// regression tests replay.
#pragma once

#include <cstdint>

namespace wqn::fuzz {

// wqn_sweep failnth|removal|matrix|seeds [options]; returns the exit status.
int SweepMain(int argc, char** argv);

struct RemovalOutcome {
    bool pulled = false;      // the k-th bus transaction came
    uint64_t events = 0;      // bus transactions of the converter until the pull (or in all)
    bool held = false;        // the program held its port open through the replug
    bool heldWorked = false;  // and, set up again, it carried data both ways
};

// The full-duplex demo with converter A pulled out at its k-th bus transaction, the
// program's calls on the pulled port, the replug and a fresh port carrying data both ways.
// A fault is a finding (the process ends).
RemovalOutcome RemoveAt(uint64_t k);

// The full-duplex demo from the driver's load on: the pool and IRP allocations it makes, and
// one run with the n-th of them failed (a leak or verifier stop is a finding).
enum class DemoOutcome { Intact, Failed, NotLoaded };
uint64_t DemoAllocations();
DemoOutcome DemoWithFailure(uint64_t n);

}  // namespace wqn::fuzz
