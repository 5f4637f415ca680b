// The scenario runner: parses steps and carries them out through VCOMM's client interface.
#include "front/scenario.h"

#include <cctype>
#include <cstdint>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "device/cables.h"
#include "front/bus_fault.h"
#include "front/commands.h"
#include "front/report.h"
#include "front/rig.h"
#include "host/files.h"
#include "host/machine.h"
#include "host/usb/bus.h"
#include "host/vcomm/client.h"
#include "platform/vcomm.h"

namespace wqn::front {

namespace {

// Runs a text scenario, one step a line, on a freshly booted machine and reports the first step
// that fails. words() splits the line, Runner::step() picks a method by the first word, and that
// method checks its arguments, calls VCOMM in a kernel thread and lets machine time pass where it
// has to wait. A malformed step or an unmet expectation throws StepFailure, which
// runScenarioText() turns into a line number and a message before the common teardown. The
// explorer runs the same text again and again, with a new machine and another schedule seed each
// time.
struct StepFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Being noreturn, it may end a function that has to return a value, as in number() and data().
[[noreturn]] void fail(const std::string& why) { throw StepFailure(why); }

// Splits a line into words; a quoted word keeps its blanks and its escapes are decoded.
std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < line.size()) {
        if (std::isspace(uint8_t(line[i]))) { ++i; continue; }
        // A # starts a comment only where a word would begin; in a#b it is an ordinary character.
        if (line[i] == '#') break;
        std::string w;
        if (line[i] == '"') {
            // The opening quote stays in the word as a mark, so data() can tell the text "hex:41"
            // from the form hex:41. The closing quote is dropped.
            w = "\"";
            ++i;
            while (i < line.size() && line[i] != '"') {
                char c = line[i++];
                // A backslash at the very end of the line has nothing to escape; it is kept, and
                // the string is then refused as unterminated.
                if (c != '\\' || i >= line.size()) { w += c; continue; }
                char e = line[i++];
                switch (e) {
                case 'n': w += '\n'; break;
                case 'r': w += '\r'; break;
                case 't': w += '\t'; break;
                // std::string holds a zero byte like any other, so it reaches the port as data.
                case '0': w += '\0'; break;
                case 'x': {
                    // Exactly two digits are taken: \x41B is the letter A followed by B.
                    if (i + 2 > line.size() || !std::isxdigit(uint8_t(line[i])) || !std::isxdigit(uint8_t(line[i + 1])))
                        fail("bad \\x escape");
                    w += char(std::stoi(line.substr(i, 2), nullptr, 16));
                    i += 2;
                    break;
                }
                default: w += e; break;
                }
            }
            if (i >= line.size()) fail("unterminated string");
            // The word ends at the closing quote even if no blank follows, so "ab"cd makes two
            // words.
            ++i;
        } else {
            while (i < line.size() && !std::isspace(uint8_t(line[i]))) w += line[i++];
        }
        out.push_back(std::move(w));
    }
    return out;
}

std::vector<uint8_t> patternBytes(size_t n) {
    std::vector<uint8_t> v(n);
    // The fixed start makes the bytes repeatable: write A pattern:500 and expect B pattern:500
    // agree, and a shorter pattern is the beginning of a longer one. The start must not be zero,
    // since the shifts and XORs below would then give zeros for ever.
    uint32_t x = 0x2545F491;
    for (auto& b : v) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = uint8_t(x >> 7);
    }
    return v;
}

// A number of the step (decimal, 0x hex or 0 octal) no larger than `max`; nothing is cut
// to fit its field.
uint64_t number(const std::string& s, const char* what, uint64_t max = UINT64_MAX) {
    uint64_t v = 0;
    try {
        size_t used = 0;
        // stoull accepts a sign and would turn "-1" into the largest 64-bit value, so signs are
        // refused first.
        if (s.empty() || s[0] == '-' || s[0] == '+') throw std::invalid_argument(s);
        // Base 0 goes by the prefix, so 010 is 8. A value too large for 64 bits throws and ends in
        // the same message as a malformed one.
        v = std::stoull(s, &used, 0);
        // stoull stops quietly at the first character it cannot use; comparing the length read
        // refuses "12x".
        if (used != s.size()) throw std::invalid_argument(s);
    } catch (const std::exception&) {
        fail(fmt::format("{} must be a number, not '{}'", what, s));
    }
    if (v > max) fail(fmt::format("{} must be at most {}, not '{}'", what, max, s));
    return v;
}

// The longest scenario file read.
constexpr size_t kMaxScenarioBytes = 16 << 20;

// The most bytes a step writes, reads or expects at once.
constexpr uint64_t kMaxData = 16 << 20;
// The longest time a step waits, in milliseconds (a day).
constexpr uint64_t kMaxMs = 24ull * 3600 * 1000;

std::vector<uint8_t> data(const std::string& w) {
    // Only the quote mark is skipped, so "" is valid and means no bytes.
    if (!w.empty() && w[0] == '"') return {w.begin() + 1, w.end()};
    if (w.rfind("hex:", 0) == 0) {
        const std::string h = w.substr(4);
        if (h.size() % 2) fail("hex data needs two digits a byte");
        std::vector<uint8_t> v;
        // Goes two digits at a time: hex:4142 becomes 0x41 and 0x42. A character that is not a hex
        // digit is refused by number().
        for (size_t i = 0; i < h.size(); i += 2) v.push_back(uint8_t(number("0x" + h.substr(i, 2), "hex digit")));
        return v;
    }
    if (w.rfind("pattern:", 0) == 0) return patternBytes(number(w.substr(8), "pattern length", kMaxData));
    fail("data must be \"text\", hex:HEX or pattern:N, not '" + w + "'");
}

std::string shown(const std::vector<uint8_t>& v) {
    std::string s;
    for (size_t i = 0; i < v.size() && i < 32; ++i) {
        const uint8_t c = v[i];
        // Quotes, backslashes and unprintable bytes come out as \x escapes, which words() reads
        // back; up to 32 bytes, the text shown can be pasted into a step.
        s += (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') ? std::string(1, char(c)) : fmt::format("\\x{:02x}", c);
    }
    if (v.size() > 32) s += fmt::format("... ({} bytes)", v.size());
    return "\"" + s + "\"";
}

// key=value words after the fixed ones; a key the step does not take, or one given twice,
// is refused (a misspelt key would otherwise be ignored and the step run without it).
std::map<std::string, std::string> keys(const std::vector<std::string>& w, size_t from,
                                        std::initializer_list<const char*> allowed) {
    // With an empty allowed list the call is a pure check that no further words follow; write and
    // unplug-hub use it so and ignore the result.
    std::map<std::string, std::string> m;
    for (size_t i = from; i < w.size(); ++i) {
        // The split is at the first equals sign, so a value may contain more of them.
        const auto eq = w[i].find('=');
        if (eq == std::string::npos) fail("expected key=value, not '" + w[i] + "'");
        const std::string key = w[i].substr(0, eq);
        bool known = false;
        std::string list;
        for (const char* a : allowed) {
            known |= key == a;
            list += list.empty() ? a : std::string(", ") + a;
        }
        if (!known)
            fail(fmt::format("unknown key '{}' ({})", key, list.empty() ? w[0] + " takes no keys" : w[0] + " takes " + list));
        // emplace leaves an existing entry alone and says so, which is how a repeated key is
        // noticed.
        if (!m.emplace(key, w[i].substr(eq + 1)).second) fail("key '" + key + "' given twice");
    }
    return m;
}

// The value of an on/off key.
bool onOff(const std::string& key, const std::string& v) {
    if (v != "on" && v != "off") fail(fmt::format("{} must be on or off, not '{}'", key, v));
    return v == "on";
}

// expect=fail, the one value the expect key of open, close and set takes.
bool expectsFailure(std::map<std::string, std::string>& k) {
    // Without the key the step is expected to succeed. Looking with count() first keeps operator[]
    // from adding an empty entry.
    if (!k.count("expect")) return false;
    if (k["expect"] != "fail") fail("expect must be fail, not '" + k["expect"] + "'");
    return true;
}

// RLSD is also taken as DCD, its name on a modem's panel.
constexpr BitName kModemNames[] = {
    {MS_CTS_ON, "CTS"}, {MS_DSR_ON, "DSR"}, {MS_RING_ON, "RING"}, {MS_RLSD_ON, "RLSD"}, {MS_RLSD_ON, "DCD"}};
constexpr BitName kEscapes[] = {
    {SETXOFF, "SETXOFF"},
    {SETXON, "SETXON"},
    {SETRTS, "SETRTS"},
    {CLRRTS, "CLRRTS"},
    {SETDTR, "SETDTR"},
    {CLRDTR, "CLRDTR"},
    {SETBREAK, "SETBREAK"},
    {CLRBREAK, "CLRBREAK"},
};

uint32_t bitOf(std::span<const BitName> table, const std::string& name, const char* what)
{
    // A name not in the table fails the step instead of testing or sending a zero bit.
    if (const auto bit = bitNamed(table, name)) return *bit;
    fail(fmt::format("unknown {} '{}'", what, name));
}

// Holds one machine and the scenario's names for what is on it. A converter name leads to a rig
// index, a hub name to a bus port, and an open port is filed under its converter's name. ports_ is
// declared after rig_, so ports still open are destroyed before the machine if finish() is never
// reached.
class Runner {
public:
    // Runs fn in a kernel thread, as a Windows program calls VCOMM.
    template <class F>
    auto call(F&& fn) {
        // The callers' lambdas capture locals by reference and use the results on the next line,
        // so they count on fn having finished when this returns.
        return rig_->machine().Call(std::forward<F>(fn), "scenario");
    }

    Runner(std::ostream& log, bool trace, const LineCaptureOptions& lineCapture, const std::filesystem::path& capture,
           const std::optional<kernel::Exploration>& explore, unsigned controllers)
        : log_(log) {
        // The clock stays virtual and registryFile empty, as RigOptions has them by default, so a
        // run starts from a fresh registry and keeps no state for the next.
        RigOptions o;
        o.trace = trace;
        o.lineCapture = lineCapture.file;
        o.lineCaptureLimit = lineCapture.limit;
        o.capture = capture;
        o.explore = explore;
        o.controllers = controllers;
        rig_ = std::make_unique<Rig>(o);
    }

    const kernel::Scheduler& scheduler() { return rig_->scheduler(); }

    void step(const std::vector<std::string>& w) {
        const std::string& cmd = w[0];
        // These four come before the length check because their second word is not an existing
        // converter, or may be missing; they check their own arguments.
        if (cmd == "plug") return plug(w);
        if (cmd == "wait") return wait(w);
        if (cmd == "plug-hub") return plugHub(w);
        if (cmd == "unplug-hub") return unplugHub(w);
        // From here on the methods may read w[1] without checking that it is there.
        if (w.size() < 2) fail(cmd + " needs a converter name");
        if (cmd == "cable") return cable(w);
        if (cmd == "unplug") return unplug(w);
        if (cmd == "open") return open(w);
        if (cmd == "close") return close(w);
        if (cmd == "set") return set(w);
        if (cmd == "write") return write(w);
        if (cmd == "expect") return expectData(w);
        if (cmd == "read") return read(w);
        if (cmd == "purge") return purge(w);
        if (cmd == "escape") return escape(w);
        if (cmd == "expect-events") return expectEvents(w);
        if (cmd == "expect-modem") return expectModem(w);
        if (cmd == "expect-line") return expectLine(w);
        if (cmd == "expect-outputs") return expectOutputs(w);
        if (cmd == "fault") return fault(w);
        fail("unknown step '" + cmd + "'");
    }

    Machine& machine() { return rig_->machine(); }

    // Closes ports, unplugs, unloads; returns the verifier's findings.
    std::vector<kernel::Stop> finish() {
        // Ports are closed and released in a kernel thread before the rig shuts down, so a port
        // the scenario left open does not count as a leak of the driver. The result of CloseComm
        // is not looked at here.
        for (auto& entry : ports_)
            if (auto& port = entry.second) call([&] { port->CloseComm(); port.reset(); });
        ports_.clear();
        auto stops = rig_->shutdown();
        if (!rig_->lineCaptureNote().empty()) log_ << "      " << rig_->lineCaptureNote() << "\n";
        return stops;
    }

private:
    void say(const std::string& s) { log_ << "      " << s << "\n"; }

    size_t converter(const std::string& name) {
        auto it = converters_.find(name);
        if (it == converters_.end()) fail("no converter " + name + " (plug it first)");
        return it->second;
    }
    vcomm::ComPort& port(const std::string& name) {
        // Called for its check alone: an unknown name is reported as such and not as a port that
        // is not open.
        converter(name);
        auto it = ports_.find(name);
        if (it == ports_.end() || !it->second) fail(name + " is not open");
        return *it->second;
    }

    void plug(const std::vector<std::string>& w) {
        if (w.size() < 2) fail("plug needs a converter name");
        // A name is refused only while its converter is in; after an unplug the same name may be
        // plugged again.
        if (converters_.count(w[1]) && rig_->plugged(converters_[w[1]])) fail(w[1] + " is plugged in already");
        auto k = keys(w, 2, {"serial", "vid", "pid", "packet", "cable", "expect", "hub", "port"});
        // Checked before anything is plugged, so a misspelt value does not leave the step half
        // done. The form is COM followed by at least one digit.
        if (k.count("expect") && k["expect"] != "none" &&
            (k["expect"].size() < 4 || k["expect"].compare(0, 3, "COM") != 0 ||
             k["expect"].find_first_not_of("0123456789", 3) != std::string::npos))
            fail("expect must be COMn or none, not '" + k["expect"] + "'");
        size_t i;
        const bool variation = k.count("serial") || k.count("vid") || k.count("pid") || k.count("packet");
        // A known name without variation keys brings back the same device with its cable. With
        // serial, vid, pid or packet a new converter takes the name, and the old one stays in the
        // rig, out of the scenario's reach and with its cable still on it.
        if (auto it = converters_.find(w[1]); it != converters_.end() && !variation) {
            i = it->second;  // the same converter comes back
        } else {
            ConverterVariation v;
            if (k.count("serial")) v.serial = k["serial"];
            if (k.count("vid")) v.vid = uint16_t(number(k["vid"], "vid", 0xFFFF));
            if (k.count("pid")) v.pid = uint16_t(number(k["pid"], "pid", 0xFFFF));
            if (k.count("packet")) v.packet = uint16_t(number(k["packet"], "packet", 0x7FF));
            i = rig_->addConverter(v.options());
            // The line capture names it as the scenario does; a later one of the same name
            // gets a number.
            const unsigned n = ++labelUses_[w[1]];
            // The first converter called A is labelled "A", the next one "A2".
            rig_->setLineLabel(i, n == 1 ? w[1] : fmt::format("{}{}", w[1], n));
            converters_[w[1]] = i;
        }
        if (k.count("cable")) {
            if (k["cable"] != "loopback") fail("cable= takes loopback (use the cable step for null-modem)");
            // The loopback goes on before the converter is plugged in, so it is in place while the
            // device comes up.
            device::plugLoopback(rig_->converter(i));
        }
        // behindHub() runs before the plug, so a bad hub or port fails the step with the converter
        // still out.
        const auto name = rig_->plug(i, 5 * kernel::kSec, {}, behindHub(k));
        const std::string expect = k.count("expect") ? k["expect"] : "";
        // Here a missing name is the success, and the converter is not unplugged again by this
        // step.
        if (expect == "none") {
            if (name) fail(fmt::format("expected no COM port, got {}", *name));
            say("no COM port, as expected");
            return;
        }
        if (!name) fail("the converter got no COM port");
        if (!expect.empty() && expect != *name) fail(fmt::format("expected {}, got {}", expect, *name));
        say(fmt::format("{} on USB port {}", *name, *rig_->usbPort(i)));
    }

    // The bus port that hub=H [port=N] names (N: the hub's lowest free port by default), or
    // nullopt without hub=.
    std::optional<unsigned> behindHub(std::map<std::string, std::string>& k) {
        if (!k.count("hub")) {
            if (k.count("port")) fail("port= needs hub=");
            return std::nullopt;
        }
        auto it = hubs_.find(k["hub"]);
        // A hub's name stays in hubs_ after the hub is pulled, so the bus is asked whether a hub
        // still sits in that port.
        if (it == hubs_.end() || !rig_->bus().isHub(it->second)) fail("no hub " + k["hub"] + " (plug it with plug-hub)");
        const auto ports = rig_->bus().hubPorts(it->second);
        if (k.count("port")) {
            // Scenarios count hub ports from 1, so port=1 is ports[0]. number() sets just the
            // upper limit; zero is refused on its own, as n - 1 would wrap round.
            const auto n = number(k["port"], "port", ports.size());
            if (n == 0) fail("hub ports count from 1");
            if (rig_->bus().plugged(ports[n - 1])) fail(fmt::format("port {} of hub {} is in use", n, k["hub"]));
            return ports[n - 1];
        }
        for (unsigned p : ports)
            if (!rig_->bus().plugged(p)) return p;
        fail("hub " + k["hub"] + " has no free port");
    }

    void plugHub(const std::vector<std::string>& w) {
        if (w.size() < 2) fail("plug-hub H [ports=4|7] [hub=G [port=N]]");
        if (hubs_.count(w[1]) && rig_->bus().isHub(hubs_[w[1]])) fail("hub " + w[1] + " is plugged in already");
        auto k = keys(w, 2, {"ports", "hub", "port"});
        const auto ports = k.count("ports") ? number(k["ports"], "ports", 7) : 7;
        if (ports != 4 && ports != 7) fail("a hub has 4 or 7 ports");
        const auto port = rig_->plugHub(unsigned(ports), behindHub(k));
        if (!port) fail("the hub did not come up (is a root port free?)");
        // Plugging a hub again under its old name replaces the bus port remembered for it.
        hubs_[w[1]] = *port;
        say(fmt::format("{}-port hub on USB port {}, its ports {} to {}", ports, *port, rig_->bus().hubPorts(*port).front(),
                        rig_->bus().hubPorts(*port).back()));
    }

    void unplugHub(const std::vector<std::string>& w) {
        if (w.size() < 2) fail("unplug-hub H");
        keys(w, 2, {});
        auto it = hubs_.find(w[1]);
        if (it == hubs_.end() || !rig_->bus().isHub(it->second)) fail("hub " + w[1] + " is not plugged in");
        // The converters plugged in now are noted first, because the count reported below is of
        // those that went with the hub, not of ones that were out already.
        std::vector<size_t> before;
        for (const auto& [name, i] : converters_)
            if (rig_->plugged(i)) before.push_back(i);
        rig_->unplugHub(it->second);
        size_t gone = 0;
        for (size_t i : before) gone += !rig_->plugged(i);
        say(fmt::format("hub {} unplugged with {} converters behind it", w[1], gone));
    }

    void cable(const std::vector<std::string>& w) {
        // Null-modem names a second converter and needs four words; the other kinds need exactly
        // three.
        if (w.size() < 3 || w.size() != (w[2] == "null-modem" ? 4u : 3u)) fail("cable A loopback|null-modem B|none");
        auto& a = rig_->converter(converter(w[1]));
        if (w[2] == "loopback") device::plugLoopback(a);
        else if (w[2] == "none") device::unplugCable(a);
        else if (w[2] == "null-modem") device::connectNullModem(a, rig_->converter(converter(w[3])));
        else fail("cable A loopback|null-modem B|none");
    }

    void unplug(const std::vector<std::string>& w) {
        if (w.size() != 2) fail("unplug A");
        const size_t i = converter(w[1]);
        if (!rig_->plugged(i)) fail(w[1] + " is not plugged in");
        // A port that is open stays in ports_, so later steps can still use or close it without
        // its converter; otherwise finish() closes it.
        rig_->unplug(i);
    }

    void open(const std::vector<std::string>& w) {
        const size_t i = converter(w[1]);
        auto k = keys(w, 2, {"rx", "expect"});
        const uint32_t rx = k.count("rx") ? uint32_t(number(k["rx"], "rx", UINT32_MAX)) : 4096;
        const bool expectFail = expectsFailure(k);
        int32_t error = 0;
        std::string name = rig_->comName(i);
        // With expect=fail a port already open is let through, so that a second open of the same
        // port can be tried.
        if (!expectFail && ports_.count(w[1]) && ports_[w[1]]) fail(w[1] + " is open already");
        auto p = call([&] { return rig_->vcomm().OpenComm(name, &error); });
        if (!p) {
            if (expectFail) return say(fmt::format("refused with error {}, as expected", error));
            fail(fmt::format("OpenComm({}) failed with error {}", name, error));
        }
        if (expectFail) {
            // The open succeeded where it should not have; the port is closed before the step
            // fails, so it is not left open for the teardown.
            call([&] { p->CloseComm(); });
            fail("the open succeeded");
        }
        if (!call([&] { return p->SetupComm(rx, 0); })) fail("SetupComm failed");
        // Filed only after SetupComm has worked, so the other steps never find a port without its
        // queues set up.
        ports_[w[1]] = std::move(p);
        say(name + " open");
    }

    void close(const std::vector<std::string>& w) {
        auto& p = port(w[1]);
        auto k = keys(w, 2, {"expect"});
        const bool expectFail = expectsFailure(k);
        const bool ok = call([&] { return p.CloseComm(); });
        // One test for both mismatches: a close that succeeds with expect=fail, and one refused
        // without it.
        if (ok == expectFail) fail(ok ? "the close succeeded" : "CloseComm refused");
        // After a refused close the entry stays, so the port can still be used and finish() will
        // try again.
        if (!ok) return say("refused, as expected");
        ports_.erase(w[1]);
    }

    void set(const std::vector<std::string>& w) {
        // The format needs at least three characters, since the lines below read the first, the
        // second and the rest.
        if (w.size() < 4 || w[3].size() < 3) fail("set A BAUD FORMAT (8N1, 7E2, 8N1.5 ...)");
        auto& p = port(w[1]);
        _DCB dcb{};
        dcb.DCBLength = sizeof dcb;
        dcb.BaudRate = uint32_t(number(w[2], "baud", UINT32_MAX));
        const std::string& f = w[3];
        // 8N1 gives 8. The value is not checked here; whether such a size is accepted is left to
        // SetCommState.
        dcb.ByteSize = uint8_t(f[0] - '0');
        // A letter's place in this string is its parity code in the DCB: N is 0, O 1, E 2, M 3 and
        // S 4. Lower case is taken as well.
        const std::string par = "NOEMS";
        const auto pp = par.find(char(std::toupper(uint8_t(f[1]))));
        if (pp == std::string::npos) fail("parity must be N, O, E, M or S");
        dcb.Parity = uint8_t(pp);
        const std::string stop = f.substr(2);
        // 0xFF marks a text that is none of the three, and is refused before the DCB is used.
        dcb.StopBits = stop == "1" ? ONESTOPBIT : stop == "1.5" ? ONE5STOPBITS : stop == "2" ? TWOSTOPBITS : 0xFF;
        if (dcb.StopBits == 0xFF) fail("stop bits must be 1, 1.5 or 2");
        auto k = keys(w, 4, {"flow", "dtr", "rts", "expect"});
        const std::optional<bool> dtr = k.count("dtr") ? std::optional(onOff("dtr", k["dtr"])) : std::nullopt;
        const std::optional<bool> rts = k.count("rts") ? std::optional(onOff("rts", k["rts"])) : std::nullopt;
        // Parity checking is switched on only when the format has a parity, so 8N1 leaves fParity
        // clear.
        dcb.BitMask = fBinary | (dcb.Parity ? fParity : 0);
        const std::string flow = k.count("flow") ? k["flow"] : "none";
        // CTS holds back our sending and RTS holds back the other side; dsr below governs sending
        // alone, and xonxoff works both ways.
        if (flow == "rtscts") dcb.BitMask |= fOutXCTSFlow | fRTSFlow;
        else if (flow == "dsr") dcb.BitMask |= fOutXDSRFlow;
        else if (flow == "xonxoff") dcb.BitMask |= fOutX | fInX;
        else if (flow != "none") fail("flow must be none, rtscts, dsr or xonxoff");
        dcb.XonChar = 0x11;
        dcb.XoffChar = 0x13;
        const bool expectFail = expectsFailure(k);
        const bool ok = call([&] { return p.SetCommState(dcb); });
        int32_t err = 0;
        // Read right after SetCommState and before other calls on the port, so the code belongs to
        // these settings.
        call([&] { p.GetLastError(err); });
        if (expectFail) {
            if (ok) fail("the settings were accepted");
            return say(fmt::format("refused with error {}, as expected", err));
        }
        if (!ok) fail(fmt::format("SetCommState refused with error {}", err));
        // Reached only when the settings were accepted, so dtr= and rts= do nothing in a step with
        // expect=fail.
        if (dtr) call([&] { p.EscapeCommFunction(*dtr ? SETDTR : CLRDTR); });
        if (rts) call([&] { p.EscapeCommFunction(*rts ? SETRTS : CLRRTS); });
    }

    void write(const std::vector<std::string>& w) {
        if (w.size() < 3) fail("write A DATA");
        keys(w, 3, {});
        auto& p = port(w[1]);
        const auto bytes = data(w[2]);
        size_t done = 0;
        // The transmit queue takes what fits; the rest follows as it drains.
        const kernel::Nanos deadline = rig_->scheduler().now() + 60 * kernel::kSec;
        while (done < bytes.size()) {
            _COMSTAT st{};
            call([&] { p.GetCommQueueStatus(st); });
            // Keeps at most 4096 bytes waiting: with 4000 queued there is room for 96, and with
            // 4096 or more none. The test also keeps the unsigned subtraction from wrapping.
            const size_t room = st.cbOutque >= 4096 ? 0 : 4096 - st.cbOutque;
            if (room) {
                uint32_t n = 0;
                const size_t chunk = std::min(room, bytes.size() - done);
                call([&] { p.WriteComm(std::span(bytes).subspan(done, chunk), n); });
                // Progress is counted from what WriteComm says it took. If it takes nothing, the
                // loop simply tries again until the deadline.
                done += n;
            }
            if (done < bytes.size()) {
                // The limit is 60 s of machine time for the whole step, however many bytes it
                // writes.
                if (rig_->scheduler().now() > deadline) fail(fmt::format("only {} of {} bytes were taken", done, bytes.size()));
                // The queue drains only while the machine runs; without this the loop would never
                // see more room.
                rig_->machine().RunFor(5 * kernel::kMs);
            }
        }
        // The last bytes may still be in the transmit queue here. A step that needs them sent has
        // to wait for them or expect them at the other end.
        say(fmt::format("{} bytes queued", done));
    }

    // Returns up to n bytes, and fewer if time runs out; the caller decides whether that is a
    // failure. A line error fails the step here.
    std::vector<uint8_t> readSome(vcomm::ComPort& p, size_t n, kernel::Nanos timeout) {
        std::vector<uint8_t> got;
        const kernel::Nanos deadline = rig_->scheduler().now() + timeout;
        _COMMTIMEOUTS to{};
        // With the other fields zero, this value makes a read return at once with what has
        // arrived, so the waiting is done by the loop and not inside ReadComm.
        to.ReadIntervalTimeout = 0xFFFFFFFF;
        call([&] { p.SetCommTimeouts(to); });
        while (got.size() < n) {
            // Sized to what is still wanted, so bytes beyond n stay queued for a later step.
            std::vector<uint8_t> buf(n - got.size());
            uint32_t r = 0;
            const bool ok = call([&] { return p.ReadComm(buf, r); });
            if (!ok) {
                int32_t err = 0;
                call([&] { p.GetLastError(err); });
                fail(fmt::format("ReadComm failed: line error {} after {} bytes", errorNames(uint32_t(err)), got.size()));
            }
            got.insert(got.end(), buf.begin(), buf.begin() + r);
            // Tested after the read, so even timeout=0 reads once and picks up what is already
            // there.
            if (got.size() >= n || rig_->scheduler().now() >= deadline) break;
            rig_->machine().RunFor(2 * kernel::kMs);
        }
        return got;
    }

    kernel::Nanos timeoutOf(const std::vector<std::string>& w, size_t from, kernel::Nanos dflt) {
        auto k = keys(w, from, {"timeout"});
        // The cap of a day keeps the product in range: 86,400,000 ms is 8.64e13 ns, far below what
        // 64 bits hold.
        return k.count("timeout") ? number(k["timeout"], "timeout", kMaxMs) * kernel::kMs : dflt;
    }

    void expectData(const std::vector<std::string>& w) {
        if (w.size() < 3) fail("expect A DATA");
        auto& p = port(w[1]);
        const auto want = data(w[2]);
        // Ten bits a character at the slowest common rate, plus a second.
        const kernel::Nanos dflt = kernel::kSec + want.size() * 10 * kernel::kSec / 9600;
        // The default is a ceiling, as readSome() returns once the count is reached. For 960 bytes
        // it is 1 s plus 9600 bits at 9600 baud, 2 s in all.
        const auto got = readSome(p, want.size(), timeoutOf(w, 3, dflt));
        if (got != want) {
            // Counts the bytes that agree. If the data merely stopped early, this is the number
            // received, one past the last good byte.
            size_t at = 0;
            while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
            fail(fmt::format("expected {} ({} bytes), got {} ({} bytes), first difference at byte {}", shown(want),
                             want.size(), shown(got), got.size(), at));
        }
        say(fmt::format("received {}", shown(got)));
    }

    void read(const std::vector<std::string>& w) {
        if (w.size() < 3) fail("read A N");
        auto& p = port(w[1]);
        // Getting fewer bytes than asked for is not a failure here; the step logs what came within
        // the time, one second by default.
        const auto got = readSome(p, number(w[2], "count", kMaxData), timeoutOf(w, 3, kernel::kSec));
        say(fmt::format("read {}", shown(got)));
    }

    void purge(const std::vector<std::string>& w) {
        if (w.size() != 3 || (w[2] != "rx" && w[2] != "tx")) fail("purge A rx|tx");
        auto& p = port(w[1]);
        // PurgeComm names the queue by number: 0 for transmit, 1 for receive.
        call([&] { p.PurgeComm(w[2] == "rx" ? 1 : 0); });
    }

    void escape(const std::vector<std::string>& w) {
        if (w.size() != 3) fail("escape A NAME");
        auto& p = port(w[1]);
        const uint32_t code = bitOf(kEscapes, w[2], "escape");
        if (!call([&] { return p.EscapeCommFunction(code); })) fail("the escape was refused");
    }

    void expectEvents(const std::vector<std::string>& w) {
        auto& p = port(w[1]);
        uint32_t ev = 0;
        call([&] { p.GetCommEventMask(0xFFFFFFFF, ev); });
        for (size_t i = 2; i < w.size(); ++i) {
            // A name with ! in front must be absent, one without it present. Events that are not
            // named do not matter, and a step without names just logs the mask.
            const bool neg = w[i][0] == '!';
            const uint32_t bit = bitOf(eventBits(), neg ? w[i].substr(1) : w[i], "event");
            // Fails when the bit is set but was negated, or clear but was asked for: the two cases
            // where the flags are equal.
            if (bool(ev & bit) == neg) fail(fmt::format("events were {}", eventNames(ev)));
        }
        say("events " + eventNames(ev));
    }

    void expectModem(const std::vector<std::string>& w) {
        auto& p = port(w[1]);
        uint32_t ms = 0;
        call([&] { p.GetModemStatus(ms); });
        for (size_t i = 2; i < w.size(); ++i) {
            const bool neg = w[i][0] == '!';
            const uint32_t bit = bitOf(kModemNames, neg ? w[i].substr(1) : w[i], "modem line");
            // Same rule as for events: CTS asks for the line on, !CTS for it off, and lines not
            // named are ignored.
            if (bool(ms & bit) == neg) fail(fmt::format("modem status was 0x{:02X}", ms));
        }
        say(fmt::format("modem status 0x{:02X}", ms));
    }

    void expectLine(const std::vector<std::string>& w) {
        if (w.size() != 4) fail("expect-line A BAUD FORMAT");
        // Asks the converter itself, not VCOMM, so it shows what really reached the device. The
        // comparison is of text, so the step must spell the line as toString() does: 9600 8N1
        // matches, 0x2580 8N1 does not.
        const auto have = device::toString(rig_->converter(converter(w[1])).lineFormat());
        const std::string want = w[2] + " " + w[3];
        if (have != want) fail("the converter's line is " + have);
        say("converter line " + have);
    }

    void expectOutputs(const std::vector<std::string>& w) {
        const auto out = rig_->converter(converter(w[1])).outputs();
        auto k = keys(w, 2, {"dtr", "rts"});
        for (const auto& [line, v] : k) {
            const bool want = onOff(line, v);
            // keys() let nothing but dtr and rts through, so whatever is not dtr is rts.
            const bool have = line == "dtr" ? out.dtr : out.rts;
            if (have != want) fail(fmt::format("{} is {}", line, have ? "on" : "off"));
        }
    }

    void wait(const std::vector<std::string>& w) {
        if (w.size() < 2) fail("wait 100ms|2s");
        if (w.size() > 2) fail("wait takes 100ms or 2s");
        const std::string& t = w[1];
        kernel::Nanos d;
        // The ms ending must be tried first, since 100ms also ends in s. The limit is a day in
        // either unit: 86,400,000 ms or 86,400 s.
        if (t.size() > 2 && t.substr(t.size() - 2) == "ms") d = number(t.substr(0, t.size() - 2), "time", kMaxMs) * kernel::kMs;
        else if (t.size() > 1 && t.back() == 's') d = number(t.substr(0, t.size() - 1), "time", kMaxMs / 1000) * kernel::kSec;
        else fail("wait takes 100ms or 2s");
        rig_->machine().RunFor(d);
    }

    void fault(const std::vector<std::string>& w) {
        if (w.size() < 4) fail("fault A KIND ENDPOINT");
        const size_t i = converter(w[1]);
        if (!rig_->plugged(i)) fail(w[1] + " is not plugged in");
        usb::Fault f;
        try {
            f = busFault(rig_->converter(i), w[2], w[3]);
        } catch (const std::invalid_argument& e) {
            // Rethrown as a step failure, so a bad kind or endpoint is reported with its line;
            // other exceptions would leave runScenarioText().
            fail(e.what());
        }
        auto k = keys(w, 4, {"request", "count", "skip"});
        // These keys override what busFault() filled in; without them its values stand.
        if (k.count("request")) f.request = uint8_t(number(k["request"], "request", 0xFF));
        if (k.count("count")) f.count = unsigned(number(k["count"], "count", UINT32_MAX));
        if (k.count("skip")) f.skip = unsigned(number(k["skip"], "skip", UINT32_MAX));
        // The plugged() check above guarantees that usbPort holds a value here.
        rig_->bus().addFault(*rig_->usbPort(i), f);
    }

    std::ostream& log_;
    std::unique_ptr<Rig> rig_;
    // The latest converter of each name; earlier ones of the same name are no longer reachable
    // through it.
    std::map<std::string, size_t> converters_;
    std::map<std::string, unsigned> labelUses_;
    std::map<std::string, unsigned> hubs_;  // the bus port each sits in
    std::map<std::string, std::unique_ptr<vcomm::ComPort>> ports_;
};

}  // namespace

ScenarioResult runScenarioText(const std::string& text, std::ostream& log, bool trace,
                               const LineCaptureOptions& lineCapture, const std::filesystem::path& capture,
                               const std::optional<kernel::Exploration>& explore, unsigned controllers,
                               const std::function<void(Machine&)>& atBoot) {
    ScenarioResult r;
    Runner runner(log, trace, lineCapture, capture, explore, controllers);
    // Taken after the boot, so the count in the result covers the steps and the teardown but not
    // the driver's loading.
    const uint64_t allocationsAtBoot = runner.machine().verifier().allocations();
    if (atBoot) atBoot(runner.machine());
    // The final teardown runs and is reported whether the steps passed or one failed: a
    // failing step may be the one that leaves a leak behind.
    auto teardown = [&] {
        // The teardown must run first: the figures below are read after it and so include what
        // closing and unloading did.
        const auto stops = runner.finish();
        r.preemptionPoints = runner.scheduler().preemptionPoints();
        r.fingerprint = runner.scheduler().fingerprint();
        r.allocations = runner.machine().verifier().allocations() - allocationsAtBoot;
        for (const auto& s : stops) {
            r.teardown.push_back(fmt::format("{} {} at {}", kernel::StopKindName(s.kind), s.object, s.site));
            log << "      verifier: " << r.teardown.back() << "\n";
        }
        if (stops.empty()) log << "      end: ports closed, converters unplugged, driver unloaded, nothing leaked\n";
        return stops.empty();
    };
    std::istringstream in(text);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        ++n;
        std::vector<std::string> w;
        try {
            w = words(line);
            // Blank and comment lines are counted, so line numbers match the file, but they are
            // not logged.
            if (w.empty()) continue;
            // Logged before the step runs, so its own messages, or its failure, come beneath it.
            log << fmt::format("{:4}: {}\n", n, line.substr(line.find_first_not_of(" \t")));
            runner.step(w);
        } catch (const StepFailure& e) {
            r.failedLine = n;
            r.message = e.what();
            log << fmt::format("      FAILED at line {}: {}\n", n, e.what());
            // The step's message stays in front; what the teardown finds is added to it.
            if (!teardown())
                r.message += fmt::format("; and {} leak(s) or rule violation(s) at the end", r.teardown.size());
            return r;
        }
    }
    // Steps that all passed still make a failed scenario if the verifier found something at the
    // end.
    if (!teardown()) {
        r.message = fmt::format("{} leak(s) or rule violation(s) at the end", r.teardown.size());
        log << "      FAILED: " << r.message << "\n";
        return r;
    }
    r.ok = true;
    return r;
}

namespace {

void reportFailure(const ScenarioOptions& o, const ScenarioResult& r) {
    std::cerr << o.file.string();
    // The line is left out when failedLine is zero, giving "file: message".
    if (r.failedLine) std::cerr << ":" << r.failedLine;
    std::cerr << ": " << r.message << "\n";
}

// Explored schedules. A plain run first counts the preemption points over which the seeds
// spread their change points, so a seed replays the same schedule on its own.
int exploreScenario(const ScenarioOptions& o, const std::string& text) {
    std::ostringstream quiet;
    // Captures and trace are left off here, so the capture files come from the seeded run alone.
    const ScenarioResult plain = runScenarioText(text, quiet, false, {}, {}, {}, o.controllers);
    if (!plain.ok) {
        std::cout << quiet.str();
        reportFailure(o, plain);
        return 1;
    }
    kernel::Exploration e;
    e.horizon = plain.preemptionPoints;
    // No number of schedules means a single replay. runScenario() comes here only with a count or
    // a seed, so the seed is set.
    if (o.explore == 0) {
        e.seed = *o.seed;
        const ScenarioResult r = runScenarioText(text, std::cout, o.trace, o.lineCapture, o.capture, e, o.controllers);
        // An equal fingerprint tells the user that this seed ran the plain schedule over again.
        std::cout << fmt::format("schedule seed {} (fingerprint {:016x}{})\n", e.seed, r.fingerprint,
                                 r.fingerprint == plain.fingerprint ? ", the plain schedule" : "");
        if (!r.ok) reportFailure(o, r);
        return r.ok ? 0 : 1;
    }
    // Without a seed the series starts at 1; with --seed 50 and 10 schedules it runs from 50 to
    // 59.
    const uint64_t first = o.seed.value_or(1);
    std::set<uint64_t> distinct;
    for (unsigned i = 0; i < o.explore; ++i) {
        e.seed = first + i;
        std::ostringstream log;
        const ScenarioResult r = runScenarioText(text, log, false, {}, {}, e, o.controllers);
        distinct.insert(r.fingerprint);
        // The first failing seed ends the search. Its log is printed, while those of the seeds
        // that passed are dropped.
        if (!r.ok) {
            std::cout << log.str();
            reportFailure(o, r);
            std::cerr << fmt::format("schedule seed {} fails ({} of {} explored); replay it with: wqn scenario {} --seed {}\n",
                                     e.seed, i + 1, o.explore, o.file.string(), e.seed);
            return 1;
        }
    }
    // The plain schedule is taken out of the count if some seed hit it: with 40 distinct
    // fingerprints, the plain one among them, 39 are unlike it.
    std::cout << fmt::format("{}: {} schedules explored (seeds {} to {}), {} distinct, {} unlike the plain one; "
                             "{} preemption points in the plain run; no failure\n",
                             o.file.string(), o.explore, first, first + o.explore - 1, distinct.size(),
                             distinct.size() - distinct.count(plain.fingerprint), plain.preemptionPoints);
    return 0;
}

}  // namespace

int runScenario(const ScenarioOptions& o) {
    // A regular file only: a FIFO or a device would block or never end.
    const std::string text = files::readRegular(o.file, kMaxScenarioBytes);
    // A seed alone is enough to take the explorer's path, where it means one replay.
    if (o.explore || o.seed) return exploreScenario(o, text);
    const ScenarioResult r = runScenarioText(text, std::cout, o.trace, o.lineCapture, o.capture, {},
                                             o.controllers);
    if (!r.ok) reportFailure(o, r);
    return r.ok ? 0 : 1;
}

}  // namespace wqn::front
