// libFuzzer's entry for one target, chosen when built: WQN_FUZZ_FN names its function. Only
// that function is referenced, so the program links no more of the machine than it needs.
#include "fuzz/bench.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return wqn::fuzz::WQN_FUZZ_FN(data, size);
}
