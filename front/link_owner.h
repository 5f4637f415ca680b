// Ownership of a link a run makes in its link directory (DIR/COM3): a lock file next to it,
// DIR/.COM3.lock, locked (flock) by the run for as long as the link is its own and holding
// that run's pid. The lock goes with the process however it ends, kill -9 included, so the
// next run knows a link left behind from one a live run still serves, whatever the link
// points at (a new pty may well get the number of the one that went).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace wqn::front {

class LinkOwner {
public:
    // Takes ownership of `link`. Throws std::runtime_error "LINK is in use (by process N)"
    // when a live process holds it.
    explicit LinkOwner(const std::filesystem::path& link);
    ~LinkOwner();  // the lock file goes while it is still locked
    LinkOwner(const LinkOwner&) = delete;
    LinkOwner& operator=(const LinkOwner&) = delete;

    // Whether the lock file was there before (left by an earlier run): a link found then
    // was made by a run that owned it.
    bool foundLockFile() const { return found_; }
    const std::filesystem::path& lockPath() const { return lock_; }

private:
    std::filesystem::path lock_;
    int fd_ = -1;
    bool found_ = false;
};

}  // namespace wqn::front
