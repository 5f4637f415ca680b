// The one way a target or sweep reports a fault: printed, then abort(), which libFuzzer
// keeps as a crash input. In a file of its own so that targets without a machine link none.
#include <cstdio>
#include <cstdlib>

#include "fuzz/bench.h"

namespace wqn::fuzz {

void Finding(const std::string& what)
{
    std::fprintf(stderr, "FINDING: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

}  // namespace wqn::fuzz
