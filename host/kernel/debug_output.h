// The kernel debugger's output: what DbgPrint writes, kept for tests and shown by the front
// end. Text is kept as written (the driver ends its lines with "\r" pieces of its own).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace wqn::kernel {

class DebugOutput {
public:
    void write(std::string_view text);
    // True when written text goes anywhere (kept, echoed or listened to): DbgPrint formats
    // its text only then.
    bool wanted() const { return keep || echoToStderr || listener; }
    // Everything written since the last clear() (nothing while keep is off).
    const std::string& text() const { return text_; }
    // The text split at "\n" (a trailing piece without "\n" is included).
    std::vector<std::string> lines() const;
    void clear() { text_.clear(); }
    // Called with each piece as it is written (front end: show it live).
    std::function<void(std::string_view)> listener;
    bool echoToStderr = false;
    // Keep the text for text() and lines(). Tests read it; a front end that runs for hours
    // shows it live (echo, listener) and would only pile it up.
    bool keep = true;

private:
    std::string text_;
};

} // namespace wqn::kernel
