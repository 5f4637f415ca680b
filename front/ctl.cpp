// wqn ctl: the command-line client of a running `wqn run`'s control socket.
#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "front/commands.h"
#include "front/io.h"

namespace wqn::front {

namespace {

using json = nlohmann::json;

// Yields a connected descriptor or throws std::runtime_error, and runningControls() uses that
// throw to tell a listening socket from a leftover file.
Fd connectTo(const std::filesystem::path& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The path must leave one byte of sun_path unused: the memcpy below leaves out the terminating
    // zero, which comes from the zero-initialised struct. With a 108-byte array, 107 bytes is the
    // longest path accepted.
    if (path.native().size() >= sizeof a.sun_path) throw std::runtime_error("control socket path too long: " + path.string());
    std::memcpy(a.sun_path, path.c_str(), path.native().size());
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        throw std::runtime_error(fmt::format("cannot reach {}: {}", path.string(), std::strerror(errno)));
    return fd;
}

// The control sockets of this user's running `wqn run`s in their default places.
std::vector<std::filesystem::path> runningControls() {
    // Both places are searched even when XDG_RUNTIME_DIR is set here, because a run started
    // without that variable may have put its socket under /tmp.
    std::vector<std::string> bases;
    if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && *x) bases.emplace_back(x);
    bases.emplace_back("/tmp");
    std::vector<std::filesystem::path> found;
    for (const std::string& base : bases) {
        std::error_code ec;
        // With the error_code argument a base that cannot be opened gives an empty loop instead of
        // an exception, so the next base is still tried.
        for (const auto& e : std::filesystem::directory_iterator(base, ec)) {
            const std::string n = e.path().filename().string();
            if (n.rfind("wqn-", 0) != 0) continue;
            const std::filesystem::path p = e.path() / "control";
            struct stat st{};
            // lstat does not follow links, so a symbolic link named "control" is passed over, and
            // the owner check leaves out sockets of other users who share /tmp.
            if (::lstat(p.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != ::getuid()) continue;
            try {
                // Only the success of the connection matters; the result is a temporary that is
                // gone by the end of the statement, and runCtl() connects again to the path it
                // settles on.
                connectTo(p);
                found.push_back(p);
            } catch (const std::runtime_error&) {
                // a run that ended without removing it
            }
        }
    }
    return found;
}

// An explicit path wins over WQN_CONTROL, which wins over the search, and an empty variable counts
// as unset. The first two are returned unchecked, so a wrong one shows up as connectTo()'s error.
std::filesystem::path controlPath(const CtlOptions& o) {
    if (!o.control.empty()) return o.control;
    if (const char* e = std::getenv("WQN_CONTROL"); e && *e) return e;
    const auto found = runningControls();
    if (found.empty()) throw std::runtime_error("no running wqn run found (give --control PATH)");
    // Picking one of several runs could send an "unplug" to the wrong machine, so the user gets
    // the list and must choose.
    if (found.size() > 1) {
        std::string list;
        for (const auto& p : found) list += " " + p.string();
        throw std::runtime_error("several wqn runs are running (give --control PATH):" + list);
    }
    return found.front();
}

// Reads one line; false at the end of the stream.
bool readLine(int fd, std::string& buf, std::string& line) {
    // Bytes after the newline stay in buf, so calls on one stream must share the same buffer. If a
    // single recv brings two lines, the first call returns one and the next call returns the other
    // without reading.
    for (;;) {
        if (const size_t at = buf.find('\n'); at != std::string::npos) {
            line = buf.substr(0, at);
            buf.erase(0, at + 1);
            return true;
        }
        char chunk[4096];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        // End of stream and a receive error both end the reading, and an unfinished line left in
        // buf is not handed out.
        if (n <= 0) return false;
        buf.append(chunk, size_t(n));
    }
}

// dump() writes no line breaks and escapes those inside strings, so the newline added here is the
// only one and the request stays a single line.
void sendLine(int fd, const json& j) {
    const std::string s = j.dump() + "\n";
    size_t done = 0;
    while (done < s.size()) {
        // MSG_NOSIGNAL turns a closed connection into an EPIPE error, reported below, where
        // SIGPIPE would end the process silently. A send may take only part of the text, hence the
        // loop over done.
        const ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error(std::string("the run went away: ") + std::strerror(errno));
        done += size_t(n);
    }
}

// Options that were not given are left out, not sent as empty values. The numeric ones are tested
// for presence, so an explicit 0 is still sent.
json request(const CtlOptions& o) {
    json r = {{"verb", o.verb}};
    if (!o.port.empty()) r["port"] = o.port;
    if (!o.cable.empty()) r["cable"] = o.cable;
    if (!o.peer.empty()) r["peer"] = o.peer;
    if (!o.serial.empty()) r["serial"] = o.serial;
    if (!o.expect.empty()) r["expect"] = o.expect;
    if (o.vid) r["vid"] = *o.vid;
    if (o.pid) r["pid"] = *o.pid;
    if (o.packet) r["packet"] = *o.packet;
    // For a fault, kind and endpoint go out even when empty; for other verbs these five fields are
    // ignored.
    if (o.verb == "fault") {
        r["kind"] = o.kind;
        r["endpoint"] = o.endpoint;
        if (o.count) r["count"] = *o.count;
        if (o.skip) r["skip"] = *o.skip;
        if (o.request) r["request"] = *o.request;
    }
    return r;
}

// Strings are taken out with get() because dump() would keep their quotes. The contains() test
// must come first, since operator[] on a const object requires the key to exist.
std::string str(const json& j, const char* key) {
    if (!j.contains(key)) return "-";
    const json& v = j[key];
    if (v.is_string()) return v.get<std::string>();
    if (v.is_boolean()) return v.get<bool>() ? "on" : "off";
    return v.dump();
}

void printStatus(const json& answer) {
    const char* kHeads[] = {"PORT", "PTY", "RFC2217", "LINE", "DTR", "RTS", "CTS", "DSR", "DCD", "RI", "TX", "RX", "ERRORS", "USB"};
    std::vector<std::vector<std::string>> rows;
    rows.emplace_back(std::begin(kHeads), std::end(kHeads));
    for (const json& p : answer.value("ports", json::array())) {
        // The type of the default decides the type value() returns, so 0ull keeps the counters 64
        // bits wide where a plain 0 would read them as int.
        const uint64_t errors = p.value("framing_errors", 0ull) + p.value("parity_errors", 0ull) + p.value("overruns", 0ull);
        std::string usb = str(p, "usb");
        if (p.contains("usb_port")) usb += fmt::format(" (USB port {})", p["usb_port"].get<unsigned>());
        rows.push_back({str(p, "port"), str(p, "pty"), str(p, "rfc2217"), str(p, "line"), str(p, "dtr"), str(p, "rts"),
                        str(p, "cts"), str(p, "dsr"), str(p, "dcd"), str(p, "ri"), str(p, "tx_bytes"), str(p, "rx_bytes"),
                        std::to_string(errors), usb});
    }
    // The heading is a row like the others, so a column is never narrower than its title: with
    // COM10 in the first column, PORT is padded to five characters.
    std::vector<size_t> width(rows.front().size(), 0);
    for (const auto& r : rows)
        for (size_t k = 0; k < r.size(); ++k) width[k] = std::max(width[k], r[k].size());
    for (const auto& r : rows) {
        std::string line;
        // The last column is not padded, which keeps trailing blanks off the lines.
        for (size_t k = 0; k < r.size(); ++k) line += k + 1 < r.size() ? fmt::format("{:<{}}  ", r[k], width[k]) : r[k];
        fmt::print("{}\n", line);
    }
}

// "12.345 COM3 modem-lines dtr on rts on cts off ..."
std::string eventLine(const json& e) {
    std::string s = fmt::format("{:.3f} {} {}", e.value("time", 0.0), str(e, "port"), str(e, "event"));
    // nlohmann::json keeps object keys sorted, so the remaining fields come out alphabetically,
    // cts before dtr before rts.
    for (const auto& [k, v] : e.items()) {
        if (k == "time" || k == "port" || k == "event" || k == "converter") continue;
        s += " " + k + " " + (v.is_boolean() ? std::string(v.get<bool>() ? "on" : "off") : v.is_string() ? v.get<std::string>() : v.dump());
    }
    return s;
}

}  // namespace

// Returns 0 when the run accepted the request and 1 when it refused; a failed connection or an
// unusable answer leaves as an exception.
int runCtl(const CtlOptions& o) {
    const Fd fd = connectTo(controlPath(o));
    sendLine(fd.get(), request(o));
    std::string buf, line;
    if (!readLine(fd.get(), buf, line)) throw std::runtime_error("the run closed the connection without an answer");
    // The false argument turns off parse exceptions, so malformed text arrives as a discarded
    // value and is caught by the next test.
    const json answer = json::parse(line, nullptr, false);
    if (answer.is_discarded() || !answer.is_object()) throw std::runtime_error("the run's answer is not JSON: " + line);
    if (!answer.value("ok", false)) {
        std::cerr << "wqn ctl " << o.verb << ": " << answer.value("error", std::string("refused")) << "\n";
        return 1;
    }
    if (o.verb == "status") {
        printStatus(answer);
    } else if (o.verb == "watch") {
        std::fflush(stdout);
        // The buffer that held the answer must be used again here, because the first events may
        // have arrived in the same recv and would be lost with a fresh one.
        while (readLine(fd.get(), buf, line)) {
            if (o.json) {
                fmt::print("{}\n", line);
            } else {
                const json e = json::parse(line, nullptr, false);
                fmt::print("{}\n", e.is_object() ? eventLine(e) : line);
            }
            // Output to a pipe is buffered in blocks, so without this flush a reader would see
            // events late and in bunches.
            std::fflush(stdout);
        }
    } else {
        // The name in the answer is preferred to what the user typed, which may be a converter
        // number. Without one, the typed text is echoed with a note.
        const bool named = answer.contains("port") && answer["port"].is_string();
        fmt::print("{} {}: ok{}\n", o.verb, named ? answer["port"].get<std::string>() : o.port, named ? "" : " (no COM port)");
    }
    return 0;
}

}  // namespace wqn::front
