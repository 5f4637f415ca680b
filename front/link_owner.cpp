#include "front/link_owner.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace wqn::front {

LinkOwner::LinkOwner(const std::filesystem::path& link)
    : lock_(link.parent_path() / ("." + link.filename().string() + ".lock")) {
    for (;;) {
        found_ = ::access(lock_.c_str(), F_OK) == 0;
        fd_ = ::open(lock_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd_ < 0) throw std::runtime_error("cannot create " + lock_.string() + ": " + std::strerror(errno));
        if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            const int err = errno;
            char pid[32] = {};
            [[maybe_unused]] auto n = ::pread(fd_, pid, sizeof pid - 1, 0);
            ::close(fd_);
            fd_ = -1;
            if (err == EWOULDBLOCK) {
                std::string p(pid);
                while (!p.empty() && (p.back() == '\n' || p.back() == ' ')) p.pop_back();
                throw std::runtime_error(link.string() + " is in use" + (p.empty() ? "" : " (by process " + p + ")"));
            }
            throw std::runtime_error("cannot lock " + lock_.string() + ": " + std::strerror(err));
        }
        // The owner before us may have removed the file between our open and our lock: the
        // lock counts only on the file that is at the path now.
        struct stat held{}, now{};
        if (::fstat(fd_, &held) == 0 && ::stat(lock_.c_str(), &now) == 0 && held.st_ino == now.st_ino &&
            held.st_dev == now.st_dev)
            break;
        ::close(fd_);
        fd_ = -1;
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd_, 0) != 0 || ::pwrite(fd_, pid.data(), pid.size(), 0) != ssize_t(pid.size())) {
        // The lock holds without the pid; only the message of a refused run is poorer.
    }
}

LinkOwner::~LinkOwner() {
    if (fd_ < 0) return;
    ::unlink(lock_.c_str());
    ::close(fd_);
}

}  // namespace wqn::front
