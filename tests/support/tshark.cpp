#include "tests/support/tshark.h"

#include <cstdio>
#include <cstdlib>

namespace wqn::testing {

bool HaveTshark()
{
    return std::system("command -v tshark >/dev/null 2>&1") == 0;
}

TsharkOutput RunTshark(const std::filesystem::path& file, const std::string& options)
{
    TsharkOutput out;
    const std::string command = "tshark -r '" + file.string() + "' " + options + " 2>&1";
    FILE* p = popen(command.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.text.append(buf, n);
    out.status = pclose(p);
    return out;
}

}  // namespace wqn::testing
