// The control interface of `wqn run`: a Unix socket speaking JSON lines.
//
// Each line a client sends is one request, an object with a "verb", and gets one answer
// line, {"ok": true, ...} or {"ok": false, "error": "..."}; a request that is not understood
// changes nothing. Verbs, in the words of the scenario steps:
//   {"verb": "status"}              -> {"ok": true, "ports": [...], "watchers": N}
//   {"verb": "unplug", "port": "COM3"}               ("port": a COM name or converter number)
//   {"verb": "plug", "port": "COM3", "cable": "loopback"}
//   {"verb": "cable", "port": "COM3", "cable": "loopback" | "none" | "pty" | "null-modem",
//    "peer": "COM4"}
//   {"verb": "fault", "port": "COM3", "kind": "stall", "endpoint": "data-in",
//    "count": 3, "skip": 0, "request": 4}
//   {"verb": "clear-faults", "port": "COM3"}
//   {"verb": "watch"}    answered, then one line per event until the client goes:
//     {"event": "converter-plugged" | "converter-gone" | "port-served" | "port-withdrawn" |
//      "settings" | "modem-lines" | "line-errors", "port": "COM3", "time": seconds, ...}
//
// Nothing a client does can hold up the machine or grow wqn's memory without bound: a
// request line is at most kMaxLine bytes (a longer one is answered with an error and the
// client dropped), a client's unread answers stop the reading of its requests, and a watcher
// whose unread events pass kMaxBacklog is dropped. At most kMaxClients at once.
//
// Events come from comparing each converter's state with the last one reported, after
// every request and at each turn of the run's loop (20 ms at most): a change undone within
// one turn is not seen.
//
// Requests are read while the machine runs (the socket is watched by the scheduler) and
// carried out by serve(), which the run's loop calls between its turns of the machine.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "front/io.h"

namespace wqn::device {
class StreamEnd;
}

namespace wqn::front {

class Rig;

// What `wqn run` serves for one converter.
struct ControlPort {
    std::string pty;                        // the pty's path, or empty
    std::optional<unsigned> tcp;            // RFC 2217 port
    device::StreamEnd* farStream = nullptr; // the far-end pty of --cable pty
};

class ControlServer {
public:
    static constexpr size_t kMaxLine = 64 * 1024;
    static constexpr size_t kMaxBacklog = 64 * 1024;
    static constexpr size_t kMaxClients = 16;

    // Listens on `path`, or when empty on "control" in a fresh private directory (mode 0700,
    // under $XDG_RUNTIME_DIR or /tmp); the socket is mode 0600. Throws std::runtime_error.
    ControlServer(kernel::Scheduler& scheduler, Rig& rig, std::vector<ControlPort> ports,
                  std::filesystem::path path);
    // Closes every client and removes the socket (and the directory it made).
    ~ControlServer();
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // True when requests wait for serve().
    bool pending() const { return pending_; }
    // Carries out the waiting requests, then tells the watchers what changed.
    void serve();

private:
    struct Client;
    struct Snapshot;

    void accept();
    void clientEvents(Client& c, uint32_t events);
    void send(Client& c, const nlohmann::json& j);
    void flush(Client& c);
    void drop(Client& c);
    void update(Client& c);
    nlohmann::json carryOut(Client& c, const nlohmann::json& request);
    size_t portOf(const nlohmann::json& request) const;
    nlohmann::json status() const;
    nlohmann::json portStatus(size_t i) const;
    void events();
    Snapshot snapshot(size_t i) const;

    kernel::Scheduler& scheduler_;
    Rig& rig_;
    std::vector<ControlPort> ports_;
    std::filesystem::path path_;
    std::filesystem::path madeDir_;
    Fd listener_;
    std::unique_ptr<Watch> listenWatch_;
    std::vector<std::unique_ptr<Client>> clients_;
    std::vector<Snapshot> last_;
    bool pending_ = false;
};

}  // namespace wqn::front
