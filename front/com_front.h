// One COM port exposed on the host: as a pty and/or as an RFC 2217 server on 127.0.0.1.
//
// It is the back end of the port's holder (PortAgent). While an RFC 2217 client is
// connected, the port belongs to it: received bytes and line events go to the client, and
// the pty is not read (its writer waits). Otherwise they go to the pty. One RFC 2217 client
// at a time: a second connection gets a one-line refusal and is closed.
//
// A client that closes its connection or shuts down its sending side has left at once,
// whatever it sent that was not read yet. Of what it left, what the port's transmit queue
// takes at once is sent at the client's settings and the rest is dropped (RequestKind::
// Drain). With a pty, the port is then handed back: break is cleared (before those bytes),
// DTR and RTS are raised and the pty's termios is set again, as a pty program found the
// port before the client came.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "front/io.h"
#include "front/port_agent.h"
#include "front/pty.h"
#include "front/rfc2217.h"

namespace wqn::front {

struct ComFrontOptions {
    bool pty = true;
    std::optional<std::filesystem::path> linkDir;
    std::optional<unsigned> rfc2217Port;  // 0: a free port
};

class ComFront final : public BackEnd {
public:
    // Throws std::runtime_error / std::system_error when the pty or the listener cannot be
    // made (port in use, link directory not writable).
    ComFront(kernel::Scheduler& scheduler, PortAgent& agent, const ComFrontOptions& options);
    ~ComFront() override;

    // "COM3 pty /dev/pts/7 rfc2217 127.0.0.1:7003 link /tmp/COM3" (fields as they apply)
    std::string describe() const;
    const Pty* pty() const { return pty_.get(); }
    std::optional<unsigned> tcpPort() const { return tcpPort_; }

    // BackEnd
    size_t room() const override;
    void deliver(std::span<const uint8_t> data) override;
    void lineEvent(const PortState& state, uint32_t events) override;
    void portReady() override;

private:
    // PortLink seen by the RFC 2217 session: the agent, with each answer flushed at once.
    class ClientLink final : public PortLink {
    public:
        explicit ClientLink(ComFront& f) : front_(f) {}
        size_t writable() const override { return front_.agent_.writable(); }
        void write(std::span<const uint8_t> d) override { front_.agent_.write(d); }
        void submit(const PortRequest& r, Done done) override;

    private:
        ComFront& front_;
    };
    struct Client {
        Fd fd;
        std::unique_ptr<Watch> watch;
        std::unique_ptr<rfc2217::Server> server;
    };

    void accept();
    void clientEvents(uint32_t events);
    void flushClient();
    void dropClient();
    void handBack();
    void update();

    kernel::Scheduler& scheduler_;
    PortAgent& agent_;
    ClientLink link_{*this};
    std::unique_ptr<Pty> pty_;
    std::unique_ptr<Watch> ptyWatch_;
    kernel::EventHandle settingsPoll_;  // while the pty's settings changes go unsignalled
    Fd listener_;
    std::unique_ptr<Watch> listenWatch_;
    std::optional<unsigned> tcpPort_;
    std::unique_ptr<Client> client_;
};

}  // namespace wqn::front
