// The pty back end: packet-mode master, termios changes as line settings.
#include "front/pty.h"

#include <fcntl.h>
#include <grp.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace wqn::front {

namespace {

struct SpeedEntry {
    speed_t speed;
    uint32_t baud;
};

constexpr std::array kSpeeds{
    SpeedEntry{B50, 50},       SpeedEntry{B75, 75},         SpeedEntry{B110, 110},
    SpeedEntry{B134, 134},     SpeedEntry{B150, 150},       SpeedEntry{B200, 200},
    SpeedEntry{B300, 300},     SpeedEntry{B600, 600},       SpeedEntry{B1200, 1200},
    SpeedEntry{B1800, 1800},   SpeedEntry{B2400, 2400},     SpeedEntry{B4800, 4800},
    SpeedEntry{B9600, 9600},   SpeedEntry{B19200, 19200},   SpeedEntry{B38400, 38400},
    SpeedEntry{B57600, 57600}, SpeedEntry{B115200, 115200}, SpeedEntry{B230400, 230400},
    SpeedEntry{B460800, 460800}, SpeedEntry{B921600, 921600},
};

[[noreturn]] void fail(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

uint32_t baudFromSpeed(speed_t s) {
    for (const auto& e : kSpeeds)
        if (e.speed == s) return e.baud;
    return 0;
}

speed_t speedFromBaud(uint32_t baud) {
    for (const auto& e : kSpeeds)
        if (e.baud == baud) return e.speed;
    return B0;
}

LineSettings lineFromTermios(const termios& t) {
    LineSettings l;
    l.baud = baudFromSpeed(cfgetospeed(&t));
    switch (t.c_cflag & CSIZE) {
    case CS5: l.dataBits = 5; break;
    case CS6: l.dataBits = 6; break;
    case CS7: l.dataBits = 7; break;
    default: l.dataBits = 8; break;
    }
    if (!(t.c_cflag & PARENB)) l.parity = Parity::None;
    else if (t.c_cflag & CMSPAR) l.parity = (t.c_cflag & PARODD) ? Parity::Mark : Parity::Space;
    else l.parity = (t.c_cflag & PARODD) ? Parity::Odd : Parity::Even;
    l.stopBits = (t.c_cflag & CSTOPB) ? StopBits::Two : StopBits::One;
    l.outFlow = (t.c_cflag & CRTSCTS) ? Flow::Hardware : (t.c_iflag & IXON) ? Flow::XonXoff : Flow::None;
    l.inFlow = (t.c_cflag & CRTSCTS) ? Flow::Hardware : (t.c_iflag & IXOFF) ? Flow::XonXoff : Flow::None;
    return l;
}

Pty::Pty(PortLink& link, const std::string& portName,
         const std::optional<std::filesystem::path>& linkDir)
    : port_(link) {
    termios t{};
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    cfsetispeed(&t, B9600);
    cfsetospeed(&t, B9600);
    // EXTPROC makes the kernel report every later tcsetattr on the master (TIOCPKT_IOCTL).
    t.c_lflag |= EXTPROC;
    if (openpty(&master_, &slave_, nullptr, &t, nullptr) != 0) fail("openpty");
    try {
        int on = 1;
        if (ioctl(master_, TIOCPKT, &on) != 0) fail("TIOCPKT");
        fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
        fcntl(master_, F_SETFD, FD_CLOEXEC);
        fcntl(slave_, F_SETFD, FD_CLOEXEC);
        // The mode and group of a serial device, so programs that drop privileges to the
        // dialout group (cu) can open it. A group we may not give stays as it was.
        if (const group* g = getgrnam("dialout")) {
            [[maybe_unused]] const int r = fchown(slave_, uid_t(-1), g->gr_gid);
        }
        if (fchmod(slave_, 0660) != 0) fail("chmod of the pty");
        slavePath_ = ttyname(slave_) ? ttyname(slave_) : "";
        if (linkDir) makeLink(*linkDir / portName);
    } catch (...) {
        ::close(master_);
        ::close(slave_);
        throw;
    }
}

void Pty::makeLink(const std::filesystem::path& p) {
    // Who serves the link is decided by its lock file: a live run holds it (refused); a run
    // that ended, however, left it unlocked, and the link is ours now whatever it points at.
    owner_ = std::make_unique<LinkOwner>(p);
    std::error_code ec;
    if (std::filesystem::is_symlink(p, ec)) {
        // Without a lock file the link was made by some other program: one to a live
        // terminal (not our own) is left to it; one whose pty is gone is replaced.
        const auto to = std::filesystem::read_symlink(p, ec);
        if (!owner_->foundLockFile() && to != slavePath_ && std::filesystem::exists(p, ec)) {
            owner_.reset();
            throw std::runtime_error(p.string() + " is in use (a link to " + to.string() + ")");
        }
        std::filesystem::remove(p, ec);
    }
    std::filesystem::create_symlink(slavePath_, p, ec);
    if (ec) {
        owner_.reset();
        throw std::system_error(ec, "cannot create " + p.string());
    }
    link_ = p;
}

Pty::~Pty() {
    *self_ = nullptr;
    // The link goes only while it is still ours.
    std::error_code ec;
    if (link_ && std::filesystem::read_symlink(*link_, ec) == slavePath_) std::filesystem::remove(*link_, ec);
    ::close(master_);
    ::close(slave_);
}

size_t Pty::room() const { return out_.size() >= kOutMax ? 0 : kOutMax - out_.size(); }

void Pty::deliver(std::span<const uint8_t> data) {
    out_.insert(out_.end(), data.begin(), data.end());
    writeMaster();
}

void Pty::onEvents(uint32_t events) {
    if (events & EPOLLOUT) writeMaster();
    if (events & (EPOLLIN | EPOLLHUP)) readMaster();
}

void Pty::writeMaster() {
    while (!out_.empty()) {
        const ssize_t n = ::write(master_, out_.data(), out_.size());
        if (n <= 0) return;  // EAGAIN: the slave's input queue is full; wait for EPOLLOUT
        out_.erase(out_.begin(), out_.begin() + n);
    }
}

void Pty::readMaster() {
    std::array<uint8_t, 4097> buf;
    while (pendingIn_.size() < kInMax) {
        const size_t want = std::min(buf.size(), kInMax - pendingIn_.size() + 1);
        const ssize_t n = ::read(master_, buf.data(), want);
        if (n <= 0) break;
        if (buf[0] == TIOCPKT_DATA) {
            // Without EXTPROC a settings change is not signalled: look before the data that
            // may have been written after it.
            if (!extproc_) checkSettings();
            pendingIn_.insert(pendingIn_.end(), buf.begin() + 1, buf.begin() + n);
            continue;
        }
        // A packet-mode status byte: flushes and settings changes made on the slave.
        if (buf[0] & TIOCPKT_FLUSHREAD) {
            out_.clear();
            purgeRx();
        }
        // A flush of the slave's output is not passed on as a transmit purge: on a pty,
        // tcdrain returns before the converter has sent anything, so the bytes a program
        // drains and then flushes (sz does so before it exits) would be lost. They are sent.
        // IXON changes come as DOSTOP/NOSTOP, also without EXTPROC.
        if (buf[0] & (TIOCPKT_IOCTL | TIOCPKT_DOSTOP | TIOCPKT_NOSTOP)) checkSettings();
    }
    pump();
}

void Pty::pump() {
    const size_t n = std::min(port_.writable(), pendingIn_.size());
    if (n) {
        port_.write(std::span(pendingIn_).first(n));
        pendingIn_.erase(pendingIn_.begin(), pendingIn_.begin() + ptrdiff_t(n));
    }
}

void Pty::checkSettings() {
    termios t{};
    if (tcgetattr(master_, &t) != 0) return;
    extproc_ = (t.c_lflag & EXTPROC) != 0;
    const LineSettings l = lineFromTermios(t);
    if (lineInFlight_) {
        next_ = l;
        return;
    }
    if (sent_ == l) return;
    sendLine(l);
}

void Pty::reassertSettings() {
    sent_.reset();
    checkSettings();
}

void Pty::sendLine(LineSettings l) {
    sent_ = l;
    next_.reset();
    lineInFlight_ = true;
    PortRequest r{RequestKind::SetLine};
    r.line = l;
    std::weak_ptr<Pty*> weak = self_;
    port_.submit(r, [weak](const PortState& st) {
        auto p = weak.lock();
        if (!p || !*p) return;
        Pty& pty = **p;
        pty.lineInFlight_ = false;
        // Newer settings made meanwhile go next; a refusal shows the rate in effect only when
        // the program has not changed its settings again.
        const std::optional<LineSettings> next = std::exchange(pty.next_, std::nullopt);
        if (next && next != pty.sent_) pty.sendLine(*next);
        else if (!st.accepted) pty.showLineInEffect(st.line);
    });
}

void Pty::showLineInEffect(const LineSettings& line) {
    termios t{};
    if (tcgetattr(master_, &t) != 0) return;
    const speed_t s = speedFromBaud(line.baud);
    if (s == B0) return;
    cfsetispeed(&t, s);
    cfsetospeed(&t, s);
    if (tcsetattr(master_, TCSANOW, &t) != 0) return;
    sent_ = lineFromTermios(t);
}

void Pty::purgeRx() {
    // A purge still waiting is carried out after this flush, so it covers it.
    if (purgeInFlight_) return;
    purgeInFlight_ = true;
    std::weak_ptr<Pty*> weak = self_;
    port_.submit({RequestKind::PurgeRx}, [weak](const PortState&) {
        if (auto p = weak.lock(); p && *p) (*p)->purgeInFlight_ = false;
    });
}

}  // namespace wqn::front
