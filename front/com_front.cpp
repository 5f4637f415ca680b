// A COM port as a pty and an RFC 2217 server.
#include "front/com_front.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include <fmt/format.h>

namespace wqn::front {

// Joins one port's agent to whichever side holds the port: an RFC 2217 client when there is one,
// else the pty. Port data and questions about room are routed by whether client_ is set, so
// connecting or dropping a client is what moves the port. Socket and pty events arrive through
// scheduler watches, and update() recomputes what those wait for after a change. Bytes for the
// client gather in the session's output and leave through flushClient(), which may drop the
// client, so client_ has to be tested again after it.
ComFront::ComFront(kernel::Scheduler& scheduler, PortAgent& agent, const ComFrontOptions& o)
    : scheduler_(scheduler), agent_(agent) {
    if (o.pty) {
        pty_ = std::make_unique<Pty>(agent_, agent_.name(), o.linkDir);
        ptyWatch_ = std::make_unique<Watch>(scheduler_, pty_->fd(), [this](uint32_t ev) {
            pty_->onEvents(ev);
            update();
        });
    }
    if (o.rfc2217Port) {
        unsigned bound = 0;
        listener_ = listenLocal(*o.rfc2217Port, bound);
        tcpPort_ = bound;
        listenWatch_ = std::make_unique<Watch>(scheduler_, listener_.get(), [this](uint32_t) { accept(); });
        listenWatch_->set(true, false);
    }
    update();
}

// The timer's callback holds this, so it is cancelled first. The client is destroyed directly
// instead of through dropClient(), so nothing is pumped or handed back here.
ComFront::~ComFront() {
    scheduler_.cancel(settingsPoll_);
    client_.reset();
    agent_.attach(nullptr);
}

std::string ComFront::describe() const {
    std::string s = agent_.name();
    if (pty_) s += " pty " + pty_->slavePath();
    if (tcpPort_) s += fmt::format(" rfc2217 127.0.0.1:{}", *tcpPort_);
    if (pty_ && pty_->linkPath()) s += " link " + pty_->linkPath()->string();
    return s;
}

void ComFront::update() {
    if (pty_) {
        // The pty is read while no client holds the port and its input buffer has room.
        ptyWatch_->set(!client_ && pty_->wantsRead(), pty_->wantsWrite());
        // The timer fires once and update() arms the next one, so polling ends by itself when a
        // client takes the port or settingsNeedPolling() turns false. The pending() test keeps
        // repeated calls from stacking timers.
        if (!client_ && pty_->settingsNeedPolling() && !scheduler_.pending(settingsPoll_)) {
            settingsPoll_ = scheduler_.after(Pty::kSettingsPollMs * kernel::kMs, [this] {
                settingsPoll_ = {};
                if (!client_) pty_->checkSettings();
                update();
            });
        }
    }
    if (client_) {
        client_->watch->set(client_->server->takesInput(), !client_->server->output().empty(), true);
    }
}

// Zero when there is neither a client nor a pty, as deliver() would then have nowhere to put the
// bytes.
size_t ComFront::room() const {
    if (client_) return client_->server->room();
    return pty_ ? pty_->room() : 0;
}

void ComFront::deliver(std::span<const uint8_t> data) {
    if (client_) {
        client_->server->fromPort(data);
        flushClient();
    } else if (pty_) {
        pty_->deliver(data);
    }
    update();
}

void ComFront::lineEvent(const PortState& state, uint32_t events) {
    if (!client_) return;
    client_->server->portEvent(state, events);
    flushClient();
    update();
}

void ComFront::portReady() {
    if (client_) client_->server->pump();
    else if (pty_) pty_->pump();
    if (client_) flushClient();
    update();
}

// The session's own callback runs first, so that a reply it writes is in the output when
// flushClient() sends it. The client is tested because it may have gone before the agent answered.
void ComFront::ClientLink::submit(const PortRequest& r, Done done) {
    ComFront& f = front_;
    front_.agent_.submit(r, [&f, done = std::move(done)](const PortState& st) {
        if (done) done(st);
        if (f.client_) f.flushClient();
        f.update();
    });
}

void ComFront::accept() {
    Fd c(::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!c) return;
    if (client_) {
        const std::string msg = fmt::format("wqn: {} is in use by another RFC 2217 client\r\n", agent_.name());
        [[maybe_unused]] auto n = ::send(c.get(), msg.data(), msg.size(), MSG_NOSIGNAL);
        return;  // closed by Fd
    }
    int on = 1;
    ::setsockopt(c.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    auto cl = std::make_unique<Client>();
    cl->fd = std::move(c);
    cl->server = std::make_unique<rfc2217::Server>(link_);
    cl->watch = std::make_unique<Watch>(scheduler_, cl->fd.get(), [this](uint32_t ev) { clientEvents(ev); });
    client_ = std::move(cl);
    flushClient();
    update();
    agent_.kick();
}

void ComFront::clientEvents(uint32_t events) {
    if (!client_) return;
    if (events & EPOLLOUT) flushClient();
    if (!client_) return;
    // A client that shut down its sending side, or closed, has left even with data unread.
    const bool gone = events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR);
    if (events & EPOLLIN || gone) {
        std::array<uint8_t, 4096> buf;
        // Reading stops when the session takes no more, and the rest waits in the socket; update()
        // leaves read interest off until takesInput() holds again.
        while (client_ && client_->server->takesInput()) {
            const ssize_t n = ::recv(client_->fd.get(), buf.data(), buf.size(), 0);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                dropClient();
                return;
            }
            if (n < 0) break;
            client_->server->fromClient(std::span(buf).first(size_t(n)));
        }
    }
    // Reached when the loop ended without seeing the end of the stream, for example because the
    // session took no more input.
    if (client_ && gone) {
        dropClient();
        return;
    }
    if (client_) flushClient();
    update();
}

// Sends what the socket takes and keeps the rest: with 10 bytes queued and 6 accepted before
// EAGAIN, the first 6 are erased and update() waits for EPOLLOUT to send the other 4.
void ComFront::flushClient() {
    if (!client_) return;
    auto& out = client_->server->output();
    size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::send(client_->fd.get(), out.data() + done, out.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            out.clear();
            dropClient();
            return;
        }
        done += size_t(n);
    }
    out.erase(out.begin(), out.begin() + ptrdiff_t(done));
    if (done) agent_.kick();  // room again for port data
}

void ComFront::dropClient() {
    // What the session took from the client goes to the port as far as it takes it now.
    client_->server->pump();
    // The watch goes before the descriptor it watches.
    client_->watch.reset();
    // With client_ empty, the update() below lets the pty be read again, and accept() can take a
    // new client.
    client_.reset();
    handBack();
    update();
    agent_.kick();
}

void ComFront::handBack() {
    // A break ends with the session that set it: left on, it would hold the line low for
    // the next client, whose bytes would never go out.
    agent_.submit({RequestKind::SetBreak, 0}, nullptr);
    agent_.submit({RequestKind::Drain}, nullptr);
    // Without a pty, DTR and RTS are not raised here.
    if (!pty_) return;
    agent_.submit({RequestKind::SetDtr, 1}, nullptr);
    agent_.submit({RequestKind::SetRts, 1}, nullptr);
    pty_->reassertSettings();
}

}  // namespace wqn::front
