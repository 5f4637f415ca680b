// Small pieces of host I/O for the back ends: a watched descriptor whose interest follows
// what its owner wants, an owned descriptor, and the 127.0.0.1 listener.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "host/kernel/scheduler.h"

namespace wqn::front {

// Closes the descriptor it owns.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& o) noexcept : fd_(o.release()) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) { reset(); fd_ = o.release(); }
        return *this;
    }
    int get() const { return fd_; }
    int release() { int f = fd_; fd_ = -1; return f; }
    void reset();
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// A descriptor watched by the scheduler; set() changes the epoll interest. With `hangup`
// the peer's shutdown of its sending side (EPOLLRDHUP) is reported too, and the descriptor
// stays watched for it when neither reading nor writing is wanted.
class Watch {
public:
    Watch(kernel::Scheduler& scheduler, int fd, std::function<void(uint32_t)> onEvents);
    ~Watch();
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    void set(bool in, bool out, bool hangup = false);

private:
    kernel::Scheduler& scheduler_;
    int fd_;
    std::function<void(uint32_t)> fn_;
    uint32_t events_ = 0;
    bool watched_ = false;
};

// A non-blocking TCP listener on 127.0.0.1:port (0: a free port). Throws std::runtime_error
// with "port N in use" and the like.
Fd listenLocal(unsigned port, unsigned& boundPort);

}  // namespace wqn::front
