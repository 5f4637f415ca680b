// Host descriptors for the back ends.
#include "front/io.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace wqn::front {

void Fd::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

Watch::Watch(kernel::Scheduler& scheduler, int fd, std::function<void(uint32_t)> onEvents)
    : scheduler_(scheduler), fd_(fd), fn_(std::move(onEvents)) {}

Watch::~Watch() {
    if (watched_) scheduler_.unwatch(fd_);
}

void Watch::set(bool in, bool out, bool hangup) {
    const uint32_t want = (in ? uint32_t(EPOLLIN) : 0u) | (out ? uint32_t(EPOLLOUT) : 0u) |
                          (hangup ? uint32_t(EPOLLRDHUP) : 0u);
    if (watched_ && want == events_) return;
    if (watched_) scheduler_.unwatch(fd_);
    watched_ = false;
    events_ = want;
    if (want) {
        scheduler_.watch(fd_, want, fn_);
        watched_ = true;
    }
}

Fd listenLocal(unsigned port, unsigned& boundPort) {
    Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!s) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    int on = 1;
    ::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (errno == EADDRINUSE) throw std::runtime_error("port " + std::to_string(port) + " on 127.0.0.1 is in use");
        throw std::runtime_error("cannot bind 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno));
    }
    if (::listen(s.get(), 4) != 0) throw std::runtime_error(std::string("listen: ") + std::strerror(errno));
    socklen_t len = sizeof a;
    ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len);
    boundPort = ntohs(a.sin_port);
    return s;
}

}  // namespace wqn::front
