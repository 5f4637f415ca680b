// The far end of a converter's cable played by a host program through a pty.
//
// The converter's connector takes a device::StreamEnd; this moves bytes between that stream
// and a raw pty master: what the program writes on the slave goes out on the line towards
// the converter at the line rate, what the converter sends is written to the slave. The
// stream follows the converter's line settings (a pty has no line of its own). Nothing here
// blocks: bytes wait in the stream or in the pty, and reading the pty stops while the stream
// has no room.
#pragma once

#include <string>
#include <vector>

#include "device/stream_end.h"

namespace wqn::front {

class FarPty {
public:
    // Opens the pty; throws std::system_error on failure. `stream` must outlive this.
    explicit FarPty(device::StreamEnd& stream);
    ~FarPty();
    FarPty(const FarPty&) = delete;
    FarPty& operator=(const FarPty&) = delete;

    int fd() const { return master_; }
    const std::string& slavePath() const { return slavePath_; }
    bool wantsRead() const { return stream_.writable() > 0; }
    bool wantsWrite() const { return !out_.empty(); }
    // epoll events on the master, or the stream's activity: moves what can move.
    void service();

private:
    device::StreamEnd& stream_;
    int master_ = -1;
    int slave_ = -1;
    std::string slavePath_;
    std::vector<uint8_t> out_;  // bytes from the converter not yet written to the pty
};

}  // namespace wqn::front
