// A pty as the far end of a converter's cable.
#include "front/far_pty.h"

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

namespace wqn::front {

FarPty::FarPty(device::StreamEnd& stream) : stream_(stream) {
    termios t{};
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    if (openpty(&master_, &slave_, nullptr, &t, nullptr) != 0)
        throw std::system_error(errno, std::generic_category(), "openpty");
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    fcntl(slave_, F_SETFD, FD_CLOEXEC);
    slavePath_ = ttyname(slave_) ? ttyname(slave_) : "";
}

FarPty::~FarPty() {
    ::close(master_);
    ::close(slave_);  // kept open so the master never hangs up between two programs
}

void FarPty::service() {
    std::array<uint8_t, 4096> buf;
    // Converter -> program.
    while (stream_.readable() && out_.size() < 64 * 1024) {
        const size_t n = stream_.read(buf);
        out_.insert(out_.end(), buf.begin(), buf.begin() + ptrdiff_t(n));
    }
    while (!out_.empty()) {
        const ssize_t n = ::write(master_, out_.data(), out_.size());
        if (n <= 0) break;
        out_.erase(out_.begin(), out_.begin() + n);
    }
    // Program -> converter, as far as the stream takes it.
    while (size_t room = std::min(stream_.writable(), buf.size())) {
        const ssize_t n = ::read(master_, buf.data(), room);
        if (n <= 0) break;
        stream_.write(std::span(buf).first(size_t(n)));
    }
}

}  // namespace wqn::front
