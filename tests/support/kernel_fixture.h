// A test fixture that boots a Machine in virtual time with the verifier recording, and
// fails the test at teardown for every verifier stop the test did not take (leaks found at
// shutdown included).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "host/kernel/kernel.h"
#include "host/machine.h"

namespace wqn::test {

class KernelTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    Machine& machine() { return *machine_; }
    kernel::Kernel& kernel() { return machine_->kernel(); }
    kernel::Scheduler& sched() { return machine_->scheduler(); }
    kernel::Verifier& verifier() { return machine_->verifier(); }

    // Runs fn in a kernel thread (PASSIVE_LEVEL) and drives the machine until it returns.
    template <class F>
    auto call(F&& fn)
    {
        return machine_->Call(std::forward<F>(fn));
    }

    // Takes the recorded stops: the test has seen them.
    std::vector<kernel::Stop> takeStops() { return verifier().takeStops(); }
    // Expects exactly one recorded stop, of this kind, and takes it.
    void expectOneStop(kernel::StopKind kind);
    // Shuts the machine down now (leak reports become stops the test can take).
    void shutdown() { machine_->shutdown(); }

    // Options for the machine SetUp boots; change them in the test's constructor.
    MachineOptions options;

private:
    std::unique_ptr<Machine> machine_;
};

} // namespace wqn::test
