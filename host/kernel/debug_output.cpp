#include "host/kernel/debug_output.h"

#include <cstdio>

namespace wqn::kernel {

void DebugOutput::write(std::string_view text)
{
    if (keep) text_.append(text);
    if (echoToStderr) std::fwrite(text.data(), 1, text.size(), stderr);
    if (listener) listener(text);
}

std::vector<std::string> DebugOutput::lines() const
{
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text_.size()) {
        size_t nl = text_.find('\n', start);
        if (nl == std::string::npos) {
            out.push_back(text_.substr(start));
            break;
        }
        out.push_back(text_.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

} // namespace wqn::kernel
