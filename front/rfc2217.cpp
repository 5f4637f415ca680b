// RFC 2217 server session: Telnet parsing, option negotiation and the COM-PORT-OPTION
// commands mapped onto the port.
#include "front/rfc2217.h"

#include <array>

#include "platform/vcomm.h"

namespace wqn::front::rfc2217 {

namespace {

struct CommandInfo {
    Command cmd;
    std::string_view name;
};

constexpr std::array kCommands{
    CommandInfo{Command::Signature, "SIGNATURE"},
    CommandInfo{Command::SetBaudrate, "SET-BAUDRATE"},
    CommandInfo{Command::SetDatasize, "SET-DATASIZE"},
    CommandInfo{Command::SetParity, "SET-PARITY"},
    CommandInfo{Command::SetStopsize, "SET-STOPSIZE"},
    CommandInfo{Command::SetControl, "SET-CONTROL"},
    CommandInfo{Command::NotifyLinestate, "NOTIFY-LINESTATE"},
    CommandInfo{Command::NotifyModemstate, "NOTIFY-MODEMSTATE"},
    CommandInfo{Command::FlowcontrolSuspend, "FLOWCONTROL-SUSPEND"},
    CommandInfo{Command::FlowcontrolResume, "FLOWCONTROL-RESUME"},
    CommandInfo{Command::SetLinestateMask, "SET-LINESTATE-MASK"},
    CommandInfo{Command::SetModemstateMask, "SET-MODEMSTATE-MASK"},
    CommandInfo{Command::PurgeData, "PURGE-DATA"},
};

constexpr std::string_view kSignature = "wqn WQNWDM.SYS COM port";

uint8_t outFlowCode(Flow f) {
    switch (f) {
    case Flow::XonXoff: return control::FlowXonXoff;
    case Flow::Hardware: return control::FlowHardware;
    case Flow::Dsr: return control::FlowDsr;
    default: return control::FlowNone;
    }
}

uint8_t inFlowCode(Flow f) {
    switch (f) {
    case Flow::XonXoff: return control::FlowInXonXoff;
    case Flow::Hardware: return control::FlowInHardware;
    case Flow::Dtr: return control::FlowInDtr;
    default: return control::FlowInNone;
    }
}

uint8_t stopCode(StopBits s) {
    switch (s) {
    case StopBits::Two: return 2;
    case StopBits::OnePointFive: return 3;
    default: return 1;
    }
}

// Line errors of the port (CE_ bits) in the RFC 2217 line-state layout.
uint8_t lineStateFrom(uint32_t errors, uint32_t events) {
    uint8_t ls = 0;
    if (errors & (CE_OVERRUN | CE_RXOVER)) ls |= LS_OVERRUN;
    if (errors & CE_RXPARITY) ls |= LS_PARITY;
    if (errors & CE_FRAME) ls |= LS_FRAMING;
    if ((errors & CE_BREAK) || (events & EV_BREAK)) ls |= LS_BREAK;
    return ls;
}

}  // namespace

std::string_view commandName(uint8_t code) {
    const uint8_t base = code >= kServerOffset ? uint8_t(code - kServerOffset) : code;
    for (const auto& c : kCommands)
        if (uint8_t(c.cmd) == base) return c.name;
    return "?";
}

// ---- Decoder ---------------------------------------------------------------------------

void Decoder::addData(uint8_t b, std::vector<Event>& out) {
    if (out.empty() || out.back().kind != Event::Kind::Data) out.push_back({Event::Kind::Data, 0, 0, {}});
    out.back().bytes.push_back(b);
}

void Decoder::feed(std::span<const uint8_t> in, std::vector<Event>& out) {
    for (uint8_t b : in) {
        switch (state_) {
        case State::Data:
            if (b == IAC) state_ = State::Iac;
            else addData(b, out);
            break;
        case State::Iac:
            state_ = State::Data;
            if (b == IAC) {
                addData(b, out);
            } else if (b == DO || b == DONT || b == WILL || b == WONT) {
                verb_ = b;
                state_ = State::Verb;
            } else if (b == SB) {
                sub_.clear();
                state_ = State::Sub;
            } else {
                out.push_back({Event::Kind::Command, b, 0, {}});
            }
            break;
        case State::Verb:
            out.push_back({Event::Kind::Negotiation, verb_, b, {}});
            state_ = State::Data;
            break;
        case State::Sub:
            if (b == IAC) state_ = State::SubIac;
            else if (sub_.size() < kMaxSubnegotiation) sub_.push_back(b);
            break;
        case State::SubIac:
            if (b == IAC) {
                if (sub_.size() < kMaxSubnegotiation) sub_.push_back(b);
                state_ = State::Sub;
            } else {
                // SE ends the subnegotiation; any other command ends it as well (a client
                // that forgot SE must not swallow the rest of the stream).
                out.push_back({Event::Kind::Subnegotiation, 0, 0, std::move(sub_)});
                sub_.clear();
                state_ = State::Data;
                if (b != SE) {
                    state_ = State::Iac;
                    std::array<uint8_t, 1> again{b};
                    feed(again, out);
                }
            }
            break;
        }
    }
}

// ---- Encoders ----------------------------------------------------------------------------

void escapeData(std::span<const uint8_t> data, std::vector<uint8_t>& out) {
    out.reserve(out.size() + data.size());
    for (uint8_t b : data) {
        out.push_back(b);
        if (b == IAC) out.push_back(IAC);
    }
}

void encodeNegotiation(uint8_t verb, uint8_t option, std::vector<uint8_t>& out) {
    out.insert(out.end(), {IAC, verb, option});
}

void encodeSubnegotiation(uint8_t code, std::span<const uint8_t> payload,
                          std::vector<uint8_t>& out) {
    out.insert(out.end(), {IAC, SB, OPT_COM_PORT, code});
    escapeData(payload, out);
    out.insert(out.end(), {IAC, SE});
}

// ---- Server ------------------------------------------------------------------------------

Server::Server(PortLink& port) : port_(port), self_(std::make_shared<Server*>(this)) {
    // Offer binary and go-ahead suppression both ways, and ask the client for the com port
    // option; answers to our own offers are not answered again.
    for (uint8_t opt : {OPT_BINARY, OPT_SGA}) {
        encodeNegotiation(WILL, opt, out_);
        encodeNegotiation(DO, opt, out_);
    }
    binary_.usAsked = binary_.themAsked = sga_.usAsked = sga_.themAsked = true;
    encodeNegotiation(DO, OPT_COM_PORT, out_);
    comPort_.themAsked = true;
}

Server::~Server() { *self_ = nullptr; }

Server::OptionState* Server::option(uint8_t code) {
    switch (code) {
    case OPT_BINARY: return &binary_;
    case OPT_SGA: return &sga_;
    case OPT_COM_PORT: return &comPort_;
    default: return nullptr;
    }
}

void Server::negotiate(uint8_t verb, uint8_t code) {
    OptionState* o = option(code);
    switch (verb) {
    case WILL:
        if (!o) { encodeNegotiation(DONT, code, out_); break; }
        if (!o->them && !o->themAsked) encodeNegotiation(DO, code, out_);
        o->them = true;
        o->themAsked = false;
        break;
    case WONT:
        if (!o) break;
        if (o->them && !o->themAsked) encodeNegotiation(DONT, code, out_);
        o->them = o->themAsked = false;
        break;
    case DO:
        if (!o) { encodeNegotiation(WONT, code, out_); break; }
        if (!o->us && !o->usAsked) encodeNegotiation(WILL, code, out_);
        o->us = true;
        o->usAsked = false;
        break;
    case DONT:
        if (!o) break;
        if (o->us && !o->usAsked) encodeNegotiation(WONT, code, out_);
        o->us = o->usAsked = false;
        break;
    }
    if (code == OPT_COM_PORT && comPortActive() && !comPortSeen_) onComPortActive();
}

void Server::onComPortActive() {
    comPortSeen_ = true;
    // A client learns the modem lines only from notifications: send the first at once.
    request({RequestKind::ReadModem}, [](Server& s, const PortState& st) { s.sendModemState(st, true); });
}

void Server::fromClient(std::span<const uint8_t> in) {
    std::vector<Event> events;
    decoder_.feed(in, events);
    for (auto& e : events) {
        switch (e.kind) {
        case Event::Kind::Data:
            toPort_.insert(toPort_.end(), e.bytes.begin(), e.bytes.end());
            break;
        case Event::Kind::Negotiation:
            negotiate(e.verb, e.option);
            break;
        case Event::Kind::Subnegotiation:
            subnegotiation(e.bytes);
            break;
        case Event::Kind::Command:
            break;  // NOP, AYT, GA ...: nothing to do for a serial port
        }
    }
    pump();
}

void Server::pump() {
    const size_t n = std::min(port_.writable(), toPort_.size());
    if (n) {
        port_.write(std::span(toPort_).first(n));
        toPort_.erase(toPort_.begin(), toPort_.begin() + ptrdiff_t(n));
    }
    updateFlowToClient();
}

void Server::updateFlowToClient() {
    if (!comPortActive()) return;
    if (!suspendSent_ && toPort_.size() > kTxHigh) {
        suspendSent_ = true;
        encodeSubnegotiation(uint8_t(Command::FlowcontrolSuspend) + kServerOffset, {}, out_);
    } else if (suspendSent_ && toPort_.size() < kTxHigh / 4) {
        suspendSent_ = false;
        encodeSubnegotiation(uint8_t(Command::FlowcontrolResume) + kServerOffset, {}, out_);
    }
}

size_t Server::room() const {
    if (suspended_ || out_.size() >= kOutHigh) return 0;
    return kOutHigh - out_.size();
}

void Server::fromPort(std::span<const uint8_t> data) { escapeData(data, out_); }

void Server::subnegotiation(std::span<const uint8_t> sub) {
    if (sub.size() < 2 || sub[0] != OPT_COM_PORT || sub[1] > uint8_t(Command::PurgeData)) return;
    comPort(Command(sub[1]), sub.subspan(2));
}

void Server::reply(Command cmd, std::span<const uint8_t> value) {
    encodeSubnegotiation(uint8_t(cmd) + kServerOffset, value, out_);
}

void Server::request(const PortRequest& r,
                     std::function<void(Server&, const PortState&)> answer) {
    std::weak_ptr<Server*> weak = self_;
    ++outstanding_;
    port_.submit(r, [weak, answer = std::move(answer)](const PortState& st) {
        auto alive = weak.lock();
        if (!alive || !*alive) return;  // the client went away meanwhile
        Server& s = **alive;
        --s.outstanding_;
        s.last_ = st;
        if (answer) answer(s, st);
    });
}

void Server::comPort(Command cmd, std::span<const uint8_t> v) {
    switch (cmd) {
    case Command::Signature:
        // An empty signature asks for ours; a client's own signature needs no answer.
        if (v.empty())
            reply(cmd, std::span(reinterpret_cast<const uint8_t*>(kSignature.data()), kSignature.size()));
        break;
    case Command::SetBaudrate: {
        if (v.size() < 4) return;
        const uint32_t baud = uint32_t(v[0]) << 24 | uint32_t(v[1]) << 16 | uint32_t(v[2]) << 8 | v[3];
        request({baud ? RequestKind::SetBaud : RequestKind::Query, baud}, [](Server& s, const PortState& st) {
            const uint32_t b = st.line.baud;
            const uint8_t out[4] = {uint8_t(b >> 24), uint8_t(b >> 16), uint8_t(b >> 8), uint8_t(b)};
            s.reply(Command::SetBaudrate, out);
        });
        break;
    }
    case Command::SetDatasize: {
        if (v.empty()) return;
        request({v[0] ? RequestKind::SetDataBits : RequestKind::Query, v[0]},
                [](Server& s, const PortState& st) { s.replyByte(Command::SetDatasize, st.line.dataBits); });
        break;
    }
    case Command::SetParity: {
        if (v.empty()) return;
        const bool set = v[0] >= 1 && v[0] <= 5;
        request({set ? RequestKind::SetParity : RequestKind::Query, uint32_t(set ? v[0] - 1 : 0)},
                [](Server& s, const PortState& st) {
                    s.replyByte(Command::SetParity, uint8_t(uint8_t(st.line.parity) + 1));
                });
        break;
    }
    case Command::SetStopsize: {
        if (v.empty()) return;
        const int sb = v[0] == 1 ? int(StopBits::One) : v[0] == 2 ? int(StopBits::Two)
                     : v[0] == 3 ? int(StopBits::OnePointFive) : -1;
        request({sb >= 0 ? RequestKind::SetStopBits : RequestKind::Query, uint32_t(sb >= 0 ? sb : 0)},
                [](Server& s, const PortState& st) { s.replyByte(Command::SetStopsize, stopCode(st.line.stopBits)); });
        break;
    }
    case Command::SetControl:
        if (!v.empty()) setControl(v[0]);
        break;
    case Command::NotifyLinestate:
        // The client polls: answer with the line state whatever the mask.
        request({RequestKind::Query}, [](Server& s, const PortState& st) {
            s.sendLineState(lineStateFrom(st.errors, 0), true);
        });
        break;
    case Command::NotifyModemstate:
        request({RequestKind::ReadModem}, [](Server& s, const PortState& st) { s.sendModemState(st, true); });
        break;
    case Command::FlowcontrolSuspend:
        suspended_ = true;
        break;
    case Command::FlowcontrolResume:
        suspended_ = false;
        break;
    case Command::SetLinestateMask:
        if (v.empty()) return;
        lineMask_ = v[0];
        replyByte(cmd, lineMask_);
        break;
    case Command::SetModemstateMask:
        if (v.empty()) return;
        modemMask_ = v[0];
        replyByte(cmd, modemMask_);
        break;
    case Command::PurgeData: {
        if (v.empty() || v[0] < 1 || v[0] > 3) return;
        const uint8_t what = v[0];
        if (what & 2) toPort_.clear();  // our own copy of the client's unsent data
        if (what == 3) request({RequestKind::PurgeRx}, nullptr);
        request({what == 1 ? RequestKind::PurgeRx : RequestKind::PurgeTx},
                [what](Server& s, const PortState&) { s.replyByte(Command::PurgeData, what); });
        break;
    }
    }
}

void Server::setControl(uint8_t value) {
    using namespace control;
    auto answer = [](uint8_t (*code)(const PortState&)) {
        return [code](Server& s, const PortState& st) { s.replyByte(Command::SetControl, code(st)); };
    };
    auto outFlow = +[](const PortState& st) { return outFlowCode(st.line.outFlow); };
    auto inFlow = +[](const PortState& st) { return inFlowCode(st.line.inFlow); };
    auto brk = +[](const PortState& st) { return st.brk ? BreakOn : BreakOff; };
    auto dtr = +[](const PortState& st) { return st.dtr ? DtrOn : DtrOff; };
    auto rts = +[](const PortState& st) { return st.rts ? RtsOn : RtsOff; };
    switch (value) {
    case ReqFlow: case FlowDcd:  // DCD flow control is not a thing the port can do
        request({RequestKind::Query}, answer(outFlow));
        break;
    case FlowNone: case FlowXonXoff: case FlowHardware: {
        // Values 1 to 3 mean outbound, or both directions for a server without separate
        // inbound settings; they set both here, inbound 13 to 16 can then differ.
        const Flow f = value == FlowNone ? Flow::None : value == FlowXonXoff ? Flow::XonXoff : Flow::Hardware;
        request({RequestKind::SetInFlow, uint32_t(f)}, nullptr);
        request({RequestKind::SetOutFlow, uint32_t(f)}, answer(outFlow));
        break;
    }
    case FlowDsr:
        request({RequestKind::SetOutFlow, uint32_t(Flow::Dsr)}, answer(outFlow));
        break;
    case ReqBreak: request({RequestKind::Query}, answer(brk)); break;
    case BreakOn: case BreakOff:
        request({RequestKind::SetBreak, value == BreakOn}, answer(brk));
        break;
    case ReqDtr: request({RequestKind::Query}, answer(dtr)); break;
    case DtrOn: case DtrOff:
        request({RequestKind::SetDtr, value == DtrOn}, answer(dtr));
        break;
    case ReqRts: request({RequestKind::Query}, answer(rts)); break;
    case RtsOn: case RtsOff:
        request({RequestKind::SetRts, value == RtsOn}, answer(rts));
        break;
    case ReqFlowIn: request({RequestKind::Query}, answer(inFlow)); break;
    case FlowInNone: case FlowInXonXoff: case FlowInHardware: case FlowInDtr: {
        const Flow f = value == FlowInNone ? Flow::None : value == FlowInXonXoff ? Flow::XonXoff
                     : value == FlowInHardware ? Flow::Hardware : Flow::Dtr;
        request({RequestKind::SetInFlow, uint32_t(f)}, answer(inFlow));
        break;
    }
    default:
        break;  // unknown value: no answer, as for any command the server does not know
    }
}

void Server::sendModemState(const PortState& st, bool force) {
    if (!comPortActive()) return;
    const uint8_t lines = st.modem & 0xF0;
    const uint8_t before = lastModem_ < 0 ? 0 : uint8_t(lastModem_);
    uint8_t deltas = 0;
    const uint8_t changed = lines ^ before;
    if (changed & MS_CTS) deltas |= MS_DELTA_CTS;
    if (changed & MS_DSR) deltas |= MS_DELTA_DSR;
    if ((before & MS_RI) && !(lines & MS_RI)) deltas |= MS_RI_TRAIL;
    if (changed & MS_CD) deltas |= MS_DELTA_CD;
    const uint8_t state = uint8_t(lines | deltas) & modemMask_;
    if (force || (lines != before && state)) replyByte(Command::NotifyModemstate, state);
    lastModem_ = lines;
}

void Server::sendLineState(uint8_t state, bool force) {
    if (!comPortActive()) return;
    const uint8_t masked = state & lineMask_;
    if (force) replyByte(Command::NotifyLinestate, state);
    else if (masked) replyByte(Command::NotifyLinestate, masked);
}

void Server::portEvent(const PortState& st, uint32_t events) {
    last_ = st;
    sendModemState(st, false);
    const uint8_t ls = lineStateFrom(st.errors, events);
    if (ls) sendLineState(ls, false);
}

}  // namespace wqn::front::rfc2217
