// RFC 2217 (Telnet Com Port Control Option) for the server side.
//
// Decoder turns the client's byte stream into data and Telnet commands; the encode helpers
// build the server's bytes. Server is one client session: it negotiates the options, maps
// each COM-PORT-OPTION command onto a PortLink request and answers with the command's
// server code (command + 100) carrying the value now in effect, so a refused setting is
// answered with the old one. Data is treated as binary in both directions; only IAC is
// escaped (doubled).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "front/port_link.h"

namespace wqn::front::rfc2217 {

// Telnet commands and options.
constexpr uint8_t IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240;
constexpr uint8_t OPT_BINARY = 0, OPT_ECHO = 1, OPT_SGA = 3, OPT_COM_PORT = 44;

// COM-PORT-OPTION commands, client to server; the server's answer is the code plus 100.
enum class Command : uint8_t {
    Signature = 0, SetBaudrate = 1, SetDatasize = 2, SetParity = 3, SetStopsize = 4,
    SetControl = 5, NotifyLinestate = 6, NotifyModemstate = 7, FlowcontrolSuspend = 8,
    FlowcontrolResume = 9, SetLinestateMask = 10, SetModemstateMask = 11, PurgeData = 12,
};
constexpr uint8_t kServerOffset = 100;

// Name of a command (client or server code), for traces; "?" when unknown.
std::string_view commandName(uint8_t code);

// SET-CONTROL values.
namespace control {
constexpr uint8_t ReqFlow = 0, FlowNone = 1, FlowXonXoff = 2, FlowHardware = 3;
constexpr uint8_t ReqBreak = 4, BreakOn = 5, BreakOff = 6;
constexpr uint8_t ReqDtr = 7, DtrOn = 8, DtrOff = 9, ReqRts = 10, RtsOn = 11, RtsOff = 12;
constexpr uint8_t ReqFlowIn = 13, FlowInNone = 14, FlowInXonXoff = 15, FlowInHardware = 16;
constexpr uint8_t FlowDcd = 17, FlowInDtr = 18, FlowDsr = 19;
}  // namespace control

// Line state (NOTIFY-LINESTATE) and modem state (NOTIFY-MODEMSTATE) bits.
constexpr uint8_t LS_DATA_READY = 0x01, LS_OVERRUN = 0x02, LS_PARITY = 0x04, LS_FRAMING = 0x08,
                  LS_BREAK = 0x10, LS_THRE = 0x20, LS_TEMT = 0x40, LS_TIMEOUT = 0x80;
constexpr uint8_t MS_DELTA_CTS = 0x01, MS_DELTA_DSR = 0x02, MS_RI_TRAIL = 0x04,
                  MS_DELTA_CD = 0x08, MS_CTS = 0x10, MS_DSR = 0x20, MS_RI = 0x40, MS_CD = 0x80;

// One item of the client's stream.
struct Event {
    enum class Kind : uint8_t { Data, Negotiation, Subnegotiation, Command } kind;
    uint8_t verb = 0;             // Negotiation: DO/DONT/WILL/WONT; Command: the command byte
    uint8_t option = 0;           // Negotiation: the option
    std::vector<uint8_t> bytes;   // Data: the bytes; Subnegotiation: between SB and SE, unescaped
};

// Byte-at-a-time Telnet parser; keeps its state across feed() calls, so a command split
// between two reads is decoded whole. A subnegotiation longer than kMaxSubnegotiation is
// cut there (the rest is dropped) so a client cannot make it grow without bound.
class Decoder {
public:
    static constexpr size_t kMaxSubnegotiation = 64;
    // Appends the events found in `in` to `out` (adjacent data merged into one event).
    void feed(std::span<const uint8_t> in, std::vector<Event>& out);

private:
    enum class State : uint8_t { Data, Iac, Verb, Sub, SubIac } state_ = State::Data;
    uint8_t verb_ = 0;
    std::vector<uint8_t> sub_;
    void addData(uint8_t b, std::vector<Event>& out);
};

// Encoders: each appends to `out`.
void escapeData(std::span<const uint8_t> data, std::vector<uint8_t>& out);
void encodeNegotiation(uint8_t verb, uint8_t option, std::vector<uint8_t>& out);
void encodeSubnegotiation(uint8_t code, std::span<const uint8_t> payload,
                          std::vector<uint8_t>& out);

// One client session on one port. Drive it with fromClient() (socket bytes), fromPort() and
// portEvent() (the port's side), and send output() to the client. Requests it queued on the
// port are answered when they complete, even if they complete after other input.
class Server {
public:
    // `port` must outlive the server. The greeting (our option offers) is put in output().
    explicit Server(PortLink& port);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    void fromClient(std::span<const uint8_t> in);
    // Bytes received on the port; escaped into output(). At most room().
    void fromPort(std::span<const uint8_t> data);
    void portEvent(const PortState& state, uint32_t events);
    // Moves buffered client data into the port as far as it takes it; call when it may.
    void pump();

    // Bytes for the client; the owner removes what it sent (output().erase(...)).
    std::vector<uint8_t>& output() { return out_; }
    // How much port data the session takes now: 0 while the client suspended the flow or
    // the output is backed up.
    size_t room() const;
    // Client data not yet taken by the port.
    size_t pendingToPort() const { return toPort_.size(); }
    // Whether the owner should read more from the client: not while the port has not
    // taken kTxHigh bytes of the client's data, nor while commands wait for the port or answers wait for
    // a client that does not read them (a client that only sends commands is held there).
    bool takesInput() const {
        return toPort_.size() < kTxHigh && outstanding_ < kMaxOutstanding && out_.size() < kOutLimit;
    }
    bool comPortActive() const { return comPort_.us || comPort_.them; }

    static constexpr size_t kOutHigh = 64 * 1024;
    static constexpr size_t kTxHigh = 16 * 1024;
    static constexpr size_t kMaxOutstanding = 64;     // requests queued on the port
    static constexpr size_t kOutLimit = 4 * kOutHigh; // above what escaped port data can fill

private:
    // One option in each direction: `us` we perform it, `them` the client does; `*Asked`
    // we offered or asked and wait for the answer (so an answer is never answered again).
    struct OptionState { bool us = false, them = false, usAsked = false, themAsked = false; };
    OptionState* option(uint8_t code);
    void negotiate(uint8_t verb, uint8_t option);
    void subnegotiation(std::span<const uint8_t> sub);
    void comPort(Command cmd, std::span<const uint8_t> value);
    void setControl(uint8_t value);
    void request(const PortRequest& r, std::function<void(Server&, const PortState&)> answer);
    void reply(Command cmd, std::span<const uint8_t> value);
    void replyByte(Command cmd, uint8_t value) { reply(cmd, std::span(&value, 1)); }
    void sendModemState(const PortState& s, bool force);
    void sendLineState(uint8_t state, bool force);
    void onComPortActive();
    void updateFlowToClient();

    PortLink& port_;
    Decoder decoder_;
    std::vector<uint8_t> out_;
    std::vector<uint8_t> toPort_;
    OptionState binary_, sga_, comPort_;
    bool comPortSeen_ = false;    // the first activation of the option has been handled
    bool suspended_ = false;      // the client asked us to hold port data
    bool suspendSent_ = false;    // we asked the client to hold its data
    uint8_t modemMask_ = 0xFF, lineMask_ = 0;
    int lastModem_ = -1;          // modem lines (high nibble) last reported
    size_t outstanding_ = 0;      // requests submitted and not yet completed
    PortState last_{};
    std::shared_ptr<Server*> self_;  // lets late completions find out the session is gone
};

}  // namespace wqn::front::rfc2217
