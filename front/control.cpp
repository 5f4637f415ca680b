// The control socket of `wqn run`.
#include "front/control.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <stdexcept>

#include <fmt/format.h>

#include "device/cables.h"
#include "front/bus_fault.h"
#include "front/rig.h"
#include "host/usb/bus.h"

namespace wqn::front {

namespace {

using json = nlohmann::json;

// Requests a client may have waiting before its socket is no longer read.
constexpr size_t kMaxQueued = 64;

// Thrown for a request that cannot be carried out as asked, with the text meant for the client.
// serve() catches it and answers with "ok" false and that text, so the connection stays open.
struct RequestError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The keys each verb takes besides "verb" and "id".
const std::map<std::string, std::set<std::string>>& verbKeys() {
    static const std::map<std::string, std::set<std::string>> k = {
        {"status", {}},
        {"watch", {}},
        {"unplug", {"port"}},
        {"plug", {"port", "cable", "serial", "vid", "pid", "packet", "expect"}},
        {"cable", {"port", "cable", "peer"}},
        {"fault", {"port", "kind", "endpoint", "count", "skip", "request"}},
        {"clear-faults", {"port"}},
    };
    return k;
}

// The result refers into r, so r must outlive it. A missing key and a value of another type get
// separate messages.
const std::string& text(const json& r, const char* key) {
    if (!r.contains(key)) throw RequestError(fmt::format("missing \"{}\"", key));
    if (!r[key].is_string()) throw RequestError(fmt::format("\"{}\" must be a string", key));
    return r[key].get_ref<const std::string&>();
}

// An absent key gives nullopt, so the caller can keep its default, which differs from an explicit
// 0. Negative numbers, fractions and strings fail the unsigned test; with max 0xFFFF, 65535 passes
// and 65536 is refused.
std::optional<uint64_t> count(const json& r, const char* key, uint64_t max) {
    if (!r.contains(key)) return std::nullopt;
    const json& v = r[key];
    if (!v.is_number_unsigned() || v.get<uint64_t>() > max)
        throw RequestError(fmt::format("\"{}\" must be a whole number from 0 to {}", key, max));
    return v.get<uint64_t>();
}

// XDG_RUNTIME_DIR is used when it is set, not empty and writable, else /tmp. mkdtemp() writes the
// chosen name over the XXXXXX in place and creates the directory with access for its owner alone,
// so tmpl is returned as the real path.
std::filesystem::path privateDir() {
    std::string base = "/tmp";
    if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && *x && ::access(x, W_OK) == 0) base = x;
    std::string tmpl = base + "/wqn-XXXXXX";
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error(fmt::format("cannot make a directory in {}: {}", base, std::strerror(errno)));
    return tmpl;
}

}  // namespace

// One connection. The watch callback fills in from the socket, splits it into requests and sends
// out; serve() carries the requests out later. dead marks a client that is finished but still in
// clients_, since the code that drops it may still hold a reference to it.
struct ControlServer::Client {
    Fd fd;
    std::unique_ptr<Watch> watch;
    std::string in;
    std::string out;
    std::deque<std::string> requests;
    bool watcher = false;
    bool dead = false;
};

// What the watchers are told about when it changes.
struct ControlServer::Snapshot {
    bool plugged = false;
    bool served = false;
    std::string line;
    std::array<bool, 7> modem{};  // DTR RTS CTS DSR DCD RI break
    std::array<uint64_t, 4> errors{};  // framing, parity, overruns, breaks received
};

ControlServer::ControlServer(kernel::Scheduler& scheduler, Rig& rig, std::vector<ControlPort> ports,
                             std::filesystem::path path)
    : scheduler_(scheduler), rig_(rig), ports_(std::move(ports)) {
    if (path.empty()) {
        madeDir_ = privateDir();
        path = madeDir_ / "control";
    }
    path_ = path;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (path_.native().size() >= sizeof a.sun_path) throw std::runtime_error("control socket path too long: " + path_.string());
    std::memcpy(a.sun_path, path_.c_str(), path_.native().size());
    // A socket left by a run that ended is replaced; one that answers belongs to a live run.
    struct stat st{};
    // lstat() does not follow links, so a symbolic link at the path counts as something other than
    // a socket and is refused, not removed.
    if (::lstat(path_.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) throw std::runtime_error(path_.string() + " exists and is not a socket");
        Fd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (probe && ::connect(probe.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
            throw std::runtime_error(path_.string() + " is in use by another wqn run");
        ::unlink(path_.c_str());
    }
    listener_ = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!listener_) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    // The mask makes bind() create the socket file without group or other access from the start,
    // which a chmod() afterwards could not do alone. It applies to the whole process, so it is put
    // back at once, and errno is saved before another call can change it.
    const mode_t old = ::umask(077);
    const int bound = ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    const int bindErrno = errno;
    ::umask(old);
    if (bound != 0) throw std::runtime_error(fmt::format("cannot make the control socket {}: {}", path_.string(), std::strerror(bindErrno)));
    ::chmod(path_.c_str(), 0600);
    if (::listen(listener_.get(), 8) != 0) throw std::runtime_error(std::string("listen: ") + std::strerror(errno));
    listenWatch_ = std::make_unique<Watch>(scheduler_, listener_.get(), [this](uint32_t) { accept(); });
    listenWatch_->set(true, false);
    // The starting state is the baseline, so the first events() reports changes since now and not
    // the whole state.
    for (size_t i = 0; i < ports_.size(); ++i) last_.push_back(snapshot(i));
}

// The watches go before the descriptors they watch. The socket file is removed before the
// directory, as rmdir() fails on a directory that is not empty.
ControlServer::~ControlServer() {
    for (auto& c : clients_) c->watch.reset();
    clients_.clear();
    listenWatch_.reset();
    listener_.reset();
    ::unlink(path_.c_str());
    if (!madeDir_.empty()) ::rmdir(madeDir_.c_str());
}

void ControlServer::accept() {
    Fd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd) return;
    // Dropped clients stay in clients_ until serve() erases them, so they are not counted against
    // the limit.
    size_t live = 0;
    for (auto& c : clients_) live += !c->dead;
    if (live >= kMaxClients) {
        const std::string msg = json{{"ok", false}, {"error", "too many control clients"}}.dump() + "\n";
        [[maybe_unused]] auto n = ::send(fd.get(), msg.data(), msg.size(), MSG_NOSIGNAL);
        return;
    }
    // A small send buffer keeps what a client leaves unread in wqn's own backlog, where the
    // limits apply.
    const int sndbuf = 32 * 1024;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    auto c = std::make_unique<Client>();
    c->fd = std::move(fd);
    Client* p = c.get();
    // The callback keeps a plain pointer. It stays good when clients_ grows because the vector
    // holds unique_ptrs, and serve() resets the watch before a dead client is erased.
    c->watch = std::make_unique<Watch>(scheduler_, c->fd.get(), [this, p](uint32_t ev) { clientEvents(*p, ev); });
    clients_.push_back(std::move(c));
    update(*p);
}

// Sets what the client's watch waits for and flags work for serve(). Reading pauses when unsent
// answers reach an eighth of kMaxBacklog or 64 requests wait, so a client that sends faster than
// it is served or reads is held back by its own socket.
void ControlServer::update(Client& c) {
    if (c.dead) {
        c.watch->set(false, false);
        pending_ = true;  // serve() lets it go
        return;
    }
    const bool reading = c.out.size() < kMaxBacklog / 8 && c.requests.size() < kMaxQueued;
    c.watch->set(reading, !c.out.empty());
    if (!c.requests.empty()) pending_ = true;
}

void ControlServer::clientEvents(Client& c, uint32_t events) {
    if (c.dead) return;
    if (events & EPOLLOUT) flush(c);
    if (!c.dead && (events & (EPOLLIN | EPOLLHUP | EPOLLERR))) {
        std::array<char, 4096> buf;
        // The limit is tested between reads, so one read can pass it: 4096 bytes of "{}" lines
        // hold 1365 whole requests.
        while (!c.dead && c.requests.size() < kMaxQueued) {
            const ssize_t n = ::recv(c.fd.get(), buf.data(), buf.size(), 0);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
            // The end of the stream drops the client together with its queued requests and unsent
            // answers, so a client has to keep its sending side open until it has read its
            // answers.
            if (n <= 0) {
                drop(c);
                break;
            }
            c.in.append(buf.data(), size_t(n));
            size_t at;
            // Splits off the complete lines; a part without its newline stays in c.in for the next
            // read. A trailing carriage return is removed, and blank lines are skipped without an
            // answer.
            while ((at = c.in.find('\n')) != std::string::npos) {
                std::string line = c.in.substr(0, at);
                c.in.erase(0, at + 1);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                if (line.find_first_not_of(" \t") != std::string::npos) c.requests.push_back(std::move(line));
            }
            // Measures what is left without a newline, so that one endless line cannot grow the
            // buffer without limit. send() tries the socket at once, and drop() then clears
            // whatever is unsent.
            if (c.in.size() > kMaxLine) {
                send(c, json{{"ok", false}, {"error", fmt::format("request longer than {} bytes", kMaxLine)}});
                drop(c);
            }
        }
    }
    update(c);
}

// May drop the client, either through a failed write or because more than kMaxBacklog bytes are
// still unsent after flush(), so callers that go on using c must look at c.dead.
void ControlServer::send(Client& c, const json& j) {
    if (c.dead) return;
    c.out += j.dump() + "\n";
    flush(c);
    if (!c.dead && c.out.size() > kMaxBacklog) drop(c);  // it does not read what it asked for
}

// Leaves unsent bytes in c.out for the next EPOLLOUT. On a hard error drop() has already cleared
// c.out, so the function returns without the erase at the end.
void ControlServer::flush(Client& c) {
    size_t done = 0;
    while (done < c.out.size()) {
        const ssize_t n = ::send(c.fd.get(), c.out.data() + done, c.out.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
            drop(c);
            return;
        }
        done += size_t(n);
    }
    c.out.erase(0, done);
}

void ControlServer::drop(Client& c) {
    c.dead = true;
    c.out.clear();
    c.requests.clear();
    c.in.clear();
    pending_ = true;
}

// Carries out the queued requests client by client and answers each in order, then erases the dead
// clients and tells the watchers what changed. Within one pass the answers therefore go out before
// the events sent at its end.
void ControlServer::serve() {
    pending_ = false;
    // Indexed because clients_ may grow while a request is carried out, which could invalidate
    // iterators; the Client itself is on the heap and does not move.
    for (size_t k = 0; k < clients_.size(); ++k) {
        Client& c = *clients_[k];
        while (!c.dead && !c.requests.empty()) {
            const std::string line = std::move(c.requests.front());
            c.requests.pop_front();
            json answer;
            // The third argument turns parse exceptions off, so bad JSON gives a discarded value.
            // Parsing outside the try keeps the request in reach for the id below.
            const json request = json::parse(line, nullptr, false);
            try {
                if (request.is_discarded()) throw RequestError("bad JSON");
                answer = carryOut(c, request);
            } catch (const RequestError& e) {
                answer = {{"ok", false}, {"error", e.what()}};
            } catch (const std::exception& e) {
                answer = {{"ok", false}, {"error", e.what()}};
            }
            // The id is copied to failures as well as successes, so a client can match answers to
            // requests. Bad JSON and requests that are not objects have none to copy.
            if (request.is_object() && request.contains("id")) answer["id"] = request["id"];
            send(c, answer);
        }
        if (!c.dead) update(c);
    }
    std::erase_if(clients_, [](const std::unique_ptr<Client>& c) {
        if (c->dead) c->watch.reset();
        return c->dead;
    });
    events();
    // Requests may have arrived for a client the loop had already passed; the flag keeps them from
    // being forgotten.
    for (auto& c : clients_)
        if (!c->requests.empty()) pending_ = true;
}

// Maps a request's port to a zero-based converter index: the number 2 and the string "2" both give
// 1, and "com3" finds the converter whose COM name is COM3. A number out of range falls through to
// the last error.
size_t ControlServer::portOf(const json& r) const {
    if (!r.contains("port")) throw RequestError("missing \"port\"");
    const json& p = r["port"];
    const size_t n = rig_.converterCount();
    if (p.is_number_unsigned() && p.get<uint64_t>() >= 1 && p.get<uint64_t>() <= n) return size_t(p.get<uint64_t>() - 1);
    if (p.is_string()) {
        std::string s = p.get<std::string>();
        for (char& ch : s) ch = char(std::toupper(uint8_t(ch)));
        for (size_t i = 0; i < n; ++i)
            if (s == rig_.comName(i) || s == std::to_string(i + 1)) return i;
        throw RequestError(fmt::format("no port {}", p.get<std::string>()));
    }
    throw RequestError(fmt::format("\"port\" must be a COM name or a converter number from 1 to {}", n));
}

json ControlServer::carryOut(Client& c, const json& r) {
    if (!r.is_object()) throw RequestError("a request is a JSON object with a \"verb\"");
    const std::string& verb = text(r, "verb");
    const auto keys = verbKeys().find(verb);
    if (keys == verbKeys().end())
        throw RequestError(fmt::format("unknown verb \"{}\" (status, watch, plug, unplug, cable, fault, clear-faults)", verb));
    for (const auto& [k, v] : r.items())
        if (k != "verb" && k != "id" && !keys->second.count(k)) throw RequestError(fmt::format("{} takes no \"{}\"", verb, k));

    if (verb == "status") return status();
    if (verb == "watch") {
        c.watcher = true;
        return {{"ok", true}, {"watching", true}};
    }
    const size_t i = portOf(r);
    const std::string name = rig_.comName(i).empty() ? std::to_string(i + 1) : rig_.comName(i);
    device::Converter& conv = rig_.converter(i);

    auto cableTo = [&](const std::string& kind) {
        if (kind == "loopback") {
            device::plugLoopback(conv);
        } else if (kind == "none") {
            device::unplugCable(conv);
        } else if (kind == "pty") {
            if (!ports_[i].farStream) throw RequestError(name + " has no far-end pty (wqn run --cable pty makes them)");
            device::connectStream(conv, *ports_[i].farStream);
        } else if (kind == "null-modem") {
            // The peer is resolved by portOf() under the key "port", so it takes the same forms as
            // a port; a missing peer becomes null, which portOf() refuses.
            const size_t peer = portOf(json{{"port", r.contains("peer") ? r["peer"] : json()}});
            if (peer == i) throw RequestError("a null-modem cable joins two converters");
            device::connectNullModem(conv, rig_.converter(peer));
        } else {
            throw RequestError("cables: loopback, null-modem (with \"peer\"), pty, none");
        }
    };

    if (verb == "unplug") {
        if (!rig_.plugged(i)) throw RequestError(name + " is not plugged in");
        rig_.unplug(i);
        return {{"ok", true}, {"port", name}};
    }
    if (verb == "plug") {
        if (rig_.plugged(i)) throw RequestError(name + " is plugged in already");
        // As the scenario's plug step: other descriptors make it another device, which takes
        // this one's cable and place; "expect" says which COM name (or "none") it should get.
        ConverterVariation v;
        if (r.contains("serial")) v.serial = text(r, "serial");
        if (auto n = count(r, "vid", 0xFFFF)) v.vid = uint16_t(*n);
        if (auto n = count(r, "pid", 0xFFFF)) v.pid = uint16_t(*n);
        if (auto n = count(r, "packet", 0x7FF)) v.packet = uint16_t(*n);
        const std::string expect = r.contains("expect") ? text(r, "expect") : "";
        // COM12 passes, COM alone is too short and COM1x has a non-digit after the prefix. The
        // test comes before any cable or plug work, so a bad value changes nothing.
        if (!expect.empty() && expect != "none" && (expect.rfind("COM", 0) != 0 || expect.size() < 4 ||
                                                    expect.find_first_not_of("0123456789", 3) != std::string::npos))
            throw RequestError("\"expect\" is a COM name or \"none\"");
        if (r.contains("cable")) cableTo(text(r, "cable"));
        if (v.any()) rig_.replaceConverter(i, v.options());
        const auto got = rig_.plug(i, 5 * kernel::kSec);
        // The plug has been carried out by the time its result is compared, so an error from these
        // checks does not undo it.
        if (expect == "none") {
            if (got) throw RequestError(fmt::format("expected no COM port, got {}", *got));
            return {{"ok", true}, {"port", nullptr}};
        }
        if (!got) throw RequestError(name + " got no COM port");
        if (!expect.empty() && *got != expect) throw RequestError(fmt::format("expected {}, got {}", expect, *got));
        return {{"ok", true}, {"port", *got}, {"usb_port", *rig_.usbPort(i)}, {"served", *got == name}};
    }
    if (verb == "cable") {
        if (r.contains("peer") && text(r, "cable") != "null-modem") throw RequestError("\"peer\" goes with a null-modem cable");
        cableTo(text(r, "cable"));
        return {{"ok", true}, {"port", name}};
    }
    if (!rig_.plugged(i)) throw RequestError(name + " is not plugged in");
    if (verb == "clear-faults") {
        rig_.bus().clearFaults(*rig_.usbPort(i));
        return {{"ok", true}, {"port", name}};
    }
    // fault
    usb::Fault f;
    try {
        f = busFault(conv, text(r, "kind"), text(r, "endpoint"));
    } catch (const std::invalid_argument& e) {
        throw RequestError(e.what());
    }
    if (auto v = count(r, "request", 0xFF)) f.request = uint8_t(*v);
    if (auto v = count(r, "count", UINT32_MAX)) f.count = unsigned(*v);
    if (auto v = count(r, "skip", UINT32_MAX)) f.skip = unsigned(*v);
    rig_.bus().addFault(*rig_.usbPort(i), f);
    return {{"ok", true}, {"port", name}};
}

json ControlServer::portStatus(size_t i) const {
    const device::Converter& c = rig_.converter(i);
    const device::LineFormat f = c.lineFormat();
    const auto& n = c.counters();
    const auto& in = c.uart().inputs();
    const device::Connector* peer = c.peer();
    std::string cable = "none";
    // The far end is told by address: a converter that is its own peer is looped back, one whose
    // peer is another converter of the rig has a null-modem, and other peers are shown as pty.
    if (peer == &c) {
        cable = "loopback";
    } else if (peer) {
        cable = "pty";
        for (size_t k = 0; k < rig_.converterCount(); ++k)
            if (peer == &rig_.converter(k)) cable = "null-modem " + (rig_.comName(k).empty() ? std::to_string(k + 1) : rig_.comName(k));
    }
    // Both tables are indexed by the enum's numeric value, so their order has to follow the device
    // enums.
    static constexpr const char* kParity = "NOEMS";
    static constexpr const char* kStop[] = {"1", "1.5", "2"};
    json j = {
        {"port", rig_.comName(i)},
        {"converter", i + 1},
        {"usb", rig_.plugged(i) ? "plugged" : "unplugged"},
        {"served", !rig_.comName(i).empty() && rig_.served(i)},
        {"cable", cable},
        {"line", device::toString(f)},
        {"baud", f.baud},
        {"data_bits", f.dataBits},
        {"parity", std::string(1, kParity[unsigned(f.parity)])},
        {"stop_bits", kStop[unsigned(f.stopBits)]},
        {"dtr", c.outputs().dtr},
        {"rts", c.outputs().rts},
        {"cts", in.cts},
        {"dsr", in.dsr},
        {"dcd", in.dcd},
        {"ri", in.ri},
        {"break", c.uart().breakOn()},
        {"tx_bytes", n.txChars},
        {"rx_bytes", n.rxChars},
        {"framing_errors", n.framingErrors},
        {"parity_errors", n.parityErrors},
        {"overruns", n.overruns},
        {"breaks_received", n.breaksDetected},
    };
    if (rig_.usbPort(i)) j["usb_port"] = *rig_.usbPort(i);
    if (i < ports_.size()) {
        if (!ports_[i].pty.empty()) j["pty"] = ports_[i].pty;
        if (ports_[i].tcp) j["rfc2217"] = fmt::format("127.0.0.1:{}", *ports_[i].tcp);
    }
    return j;
}

json ControlServer::status() const {
    json ports = json::array();
    for (size_t i = 0; i < rig_.converterCount(); ++i) ports.push_back(portStatus(i));
    size_t watchers = 0;
    for (const auto& c : clients_) watchers += c->watcher && !c->dead;
    return {{"ok", true}, {"ports", ports}, {"watchers", watchers}};
}

ControlServer::Snapshot ControlServer::snapshot(size_t i) const {
    const device::Converter& c = rig_.converter(i);
    const auto& in = c.uart().inputs();
    const auto& n = c.counters();
    Snapshot s;
    s.plugged = rig_.plugged(i);
    s.served = !rig_.comName(i).empty() && rig_.served(i);
    s.line = device::toString(c.lineFormat());
    // events() pairs these by index with its own kNames, so the orders must agree: modem[2] is cts
    // in both. The same holds for the errors below.
    s.modem = {c.outputs().dtr, c.outputs().rts, in.cts, in.dsr, in.dcd, in.ri, c.uart().breakOn()};
    s.errors = {n.framingErrors, n.parityErrors, n.overruns, n.breaksDetected};
    return s;
}

// Compares each converter with what the watchers were last told.
void ControlServer::events() {
    std::vector<json> out;
    const double t = double(scheduler_.now()) / 1e9;
    for (size_t i = 0; i < last_.size() && i < rig_.converterCount(); ++i) {
        const Snapshot now = snapshot(i);
        Snapshot& was = last_[i];
        // The pointer returned is into out, and the next push_back may move the elements, so each
        // event has to be filled in before another is made.
        auto event = [&](const char* name) {
            out.push_back({{"event", name}, {"port", rig_.comName(i)}, {"converter", i + 1}, {"time", t}});
            return &out.back();
        };
        if (now.plugged != was.plugged) event(now.plugged ? "converter-plugged" : "converter-gone");
        if (now.served != was.served) event(now.served ? "port-served" : "port-withdrawn");
        if (now.line != was.line) (*event("settings"))["line"] = now.line;
        if (now.modem != was.modem) {
            json& e = *event("modem-lines");
            static constexpr const char* kNames[] = {"dtr", "rts", "cts", "dsr", "dcd", "ri", "break"};
            for (size_t k = 0; k < now.modem.size(); ++k) e[kNames[k]] = now.modem[k];
        }
        if (now.errors != was.errors) {
            json& e = *event("line-errors");
            static constexpr const char* kNames[] = {"framing_errors", "parity_errors", "overruns", "breaks_received"};
            for (size_t k = 0; k < now.errors.size(); ++k) e[kNames[k]] = now.errors[k];
        }
        // Updated whether or not there are watchers, so one that comes later is not told of old
        // changes.
        was = now;
    }
    if (out.empty()) return;
    // A failed send marks the client dead but does not erase it, so clients_ keeps its shape
    // during this loop.
    for (auto& c : clients_)
        if (c->watcher)
            for (const json& e : out) send(*c, e);
}

}  // namespace wqn::front
