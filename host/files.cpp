#include "host/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace wqn::files {

namespace {

std::runtime_error failure(const std::string& what, const std::filesystem::path& path, int err)
{
    return std::runtime_error(what + " " + path.string() + ": " + std::strerror(err));
}

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    // Closes now and says whether the close reported an error (a delayed write error).
    int close()
    {
        int r = ::close(fd_);
        fd_ = -1;
        return r == 0 ? 0 : errno;
    }

private:
    int fd_;
};

std::string notRegular(const std::filesystem::path& path) { return path.string() + " is not a regular file"; }

} // namespace

std::string readRegular(const std::filesystem::path& path, size_t maxBytes)
{
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0)
        throw failure("cannot read", path, errno);
    if (!S_ISREG(st.st_mode))
        throw std::runtime_error(notRegular(path));
    // Without blocking: if the path was swapped for a FIFO since, the open does not wait.
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0)
        throw failure("cannot read", path, errno);
    if (::fstat(fd.get(), &st) != 0)
        throw failure("cannot read", path, errno);
    if (!S_ISREG(st.st_mode))
        throw std::runtime_error(notRegular(path));
    if (static_cast<unsigned long long>(st.st_size) > maxBytes)
        throw std::runtime_error(path.string() + " is larger than " + std::to_string(maxBytes) + " bytes");
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw failure("cannot read", path, errno);
        if (n == 0)
            break;
        if (out.size() + static_cast<size_t>(n) > maxBytes)  // it grew while read
            throw std::runtime_error(path.string() + " is larger than " + std::to_string(maxBytes) + " bytes");
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

std::filesystem::path writeTarget(const std::filesystem::path& path)
{
    std::filesystem::path p = path;
    for (int hops = 0;; ++hops) {
        struct stat st{};
        if (::lstat(p.c_str(), &st) != 0) {
            if (errno == ENOENT)
                return p;
            throw failure("cannot write", path, errno);
        }
        if (S_ISREG(st.st_mode))
            return p;
        if (!S_ISLNK(st.st_mode))
            throw std::runtime_error(notRegular(p));
        if (hops == 40)
            throw failure("cannot write", path, ELOOP);
        std::error_code ec;
        std::filesystem::path to = std::filesystem::read_symlink(p, ec);
        if (ec)
            throw failure("cannot write", path, ec.value());
        p = to.is_absolute() ? to : p.parent_path() / to;
    }
}

void replace(const std::filesystem::path& path, std::string_view content, Sync sync)
{
    const std::filesystem::path target = writeTarget(path);
    const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    static std::atomic<unsigned> serial{0};
    const std::filesystem::path tmp =
        dir / ("." + target.filename().string() + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(++serial));

    Descriptor fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (fd.get() < 0)
        throw failure("cannot write", path, errno);
    auto fail = [&](int err) {
        ::unlink(tmp.c_str());
        return failure("cannot write", path, err);
    };
    // The new file keeps the old one's permissions.
    struct stat old{};
    if (::stat(target.c_str(), &old) == 0 && ::fchmod(fd.get(), old.st_mode & 07777) != 0)
        throw fail(errno);
    size_t done = 0;
    while (done < content.size()) {
        ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw fail(errno);
        if (n == 0)
            throw fail(ENOSPC);
        done += static_cast<size_t>(n);
    }
    if (sync == Sync::Durable && ::fsync(fd.get()) != 0)
        throw fail(errno);
    if (int err = fd.close())
        throw fail(err);
    if (::rename(tmp.c_str(), target.c_str()) != 0)
        throw fail(errno);
    if (sync == Sync::Durable) {
        // The rename itself reaches the disk with the directory.
        Descriptor d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (d.get() < 0 || (::fsync(d.get()) != 0 && errno != EINVAL))
            throw failure("cannot write", path, errno);
    }
}

} // namespace wqn::files
