// libFuzzer's entry for one target, chosen when built (WQN_FUZZ_TARGET, its name).
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "fuzz/bench.h"

namespace {
wqn::fuzz::TargetFn Chosen()
{
    for (const auto& t : wqn::fuzz::Targets())
        if (t.name == std::string_view(WQN_FUZZ_TARGET)) return t.fn;
    std::fprintf(stderr, "no fuzz target %s\n", WQN_FUZZ_TARGET);
    std::abort();
}
const wqn::fuzz::TargetFn target = Chosen();
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return target(data, size);
}
