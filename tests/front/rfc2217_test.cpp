// The RFC 2217 session against a port that answers at once or later, as the machine does.
#include <gtest/gtest.h>

#include "front/rfc2217.h"
#include "platform/vcomm.h"
#include "tests/front/fake_port.h"

namespace wqn::front::rfc2217 {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes sub(uint8_t code, Bytes payload) {
    Bytes out;
    encodeSubnegotiation(code, payload, out);
    return out;
}

struct Session : ::testing::Test {
    FakePort port;
    Server server{port};
    Bytes take() {
        port.flush();
        Bytes out = std::move(server.output());
        server.output().clear();
        return out;
    }
    void send(const Bytes& b) { server.fromClient(b); }
    // Client side of the negotiation as pyserial does it.
    void negotiate() {
        take();
        send({IAC, DO, OPT_ECHO, IAC, WILL, OPT_SGA, IAC, DO, OPT_SGA, IAC, DO, OPT_COM_PORT,
              IAC, WILL, OPT_COM_PORT, IAC, WILL, OPT_BINARY, IAC, DO, OPT_BINARY});
    }
};

TEST(Rfc2217Codec, DecodesDataCommandsAndSplitSubnegotiations) {
    Decoder d;
    std::vector<Event> ev;
    const Bytes stream = {'a', IAC, IAC, 'b', IAC, WILL, OPT_COM_PORT, IAC, SB, OPT_COM_PORT, 1,
                          0, 0, IAC, IAC, 0, IAC, SE, IAC, 241 /* NOP */, 'c'};
    // Fed one byte at a time: state survives every split.
    for (uint8_t b : stream) d.feed(std::span(&b, 1), ev);
    ASSERT_EQ(ev.size(), 5u);
    EXPECT_EQ(ev[0].bytes, (Bytes{'a', 0xFF, 'b'}));
    EXPECT_EQ(ev[1].kind, Event::Kind::Negotiation);
    EXPECT_EQ(ev[1].verb, WILL);
    EXPECT_EQ(ev[1].option, OPT_COM_PORT);
    EXPECT_EQ(ev[2].kind, Event::Kind::Subnegotiation);
    EXPECT_EQ(ev[2].bytes, (Bytes{OPT_COM_PORT, 1, 0, 0, 0xFF, 0}));
    EXPECT_EQ(ev[3].kind, Event::Kind::Command);
    EXPECT_EQ(ev[4].bytes, Bytes{'c'});
}

TEST(Rfc2217Codec, BoundsSubnegotiationAndEscapesIac) {
    Decoder d;
    std::vector<Event> ev;
    Bytes stream = {IAC, SB};
    stream.insert(stream.end(), 1000, 7);
    stream.insert(stream.end(), {IAC, SE});
    d.feed(stream, ev);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].bytes.size(), Decoder::kMaxSubnegotiation);

    Bytes out;
    escapeData(Bytes{1, 0xFF, 0xFF, 2}, out);
    EXPECT_EQ(out, (Bytes{1, 0xFF, 0xFF, 0xFF, 0xFF, 2}));
    out.clear();
    encodeSubnegotiation(101, Bytes{0, 0, 0xFF, 0}, out);
    EXPECT_EQ(out, (Bytes{IAC, SB, 44, 101, 0, 0, 0xFF, 0xFF, 0, IAC, SE}));
    EXPECT_EQ(commandName(105), "SET-CONTROL");
}

TEST_F(Session, NegotiatesOnceAndSendsModemStateWhenComPortIsAgreed) {
    port.state.modem = 0x30;  // CTS and DSR
    negotiate();
    const Bytes out = take();
    // ECHO refused; SGA, COM-PORT answered once; BINARY (already offered) not answered again.
    Bytes expect = {IAC, WONT, OPT_ECHO, IAC, WILL, OPT_COM_PORT};
    auto ms = sub(107, {0x30 | MS_DELTA_CTS | MS_DELTA_DSR});
    expect.insert(expect.end(), ms.begin(), ms.end());
    EXPECT_EQ(out, expect);
    EXPECT_TRUE(server.comPortActive());
    // A repeated request of an agreed option is not answered (no negotiation loop).
    send({IAC, DO, OPT_BINARY, IAC, WILL, OPT_SGA});
    EXPECT_TRUE(take().empty());
}

TEST_F(Session, SettingsAreAnsweredWithTheValueInEffect) {
    negotiate();
    take();
    struct Case { Bytes request; Bytes answer; };
    const Case cases[] = {
        {sub(1, {0, 1, 0xC2, 0}), sub(101, {0, 1, 0xC2, 0})},         // 115200
        {sub(1, {0, 0x0F, 0x42, 0x40}), sub(101, {0, 1, 0xC2, 0})},   // 1000000 refused
        {sub(1, {0, 0, 0, 0}), sub(101, {0, 1, 0xC2, 0})},            // query
        {sub(2, {7}), sub(102, {7})},
        {sub(3, {3}), sub(103, {3})},                                 // even
        {sub(3, {9}), sub(103, {3})},                                 // invalid: current
        {sub(4, {2}), sub(104, {2})},
        {sub(4, {3}), sub(104, {3})},                                 // 1.5
        {sub(5, {control::DtrOff}), sub(105, {control::DtrOff})},
        {sub(5, {control::ReqDtr}), sub(105, {control::DtrOff})},
        {sub(5, {control::RtsOff}), sub(105, {control::RtsOff})},
        {sub(5, {control::BreakOn}), sub(105, {control::BreakOn})},
        {sub(5, {control::ReqBreak}), sub(105, {control::BreakOn})},
        {sub(5, {control::FlowHardware}), sub(105, {control::FlowHardware})},
        {sub(5, {control::ReqFlowIn}), sub(105, {control::FlowInHardware})},
        {sub(5, {control::FlowInNone}), sub(105, {control::FlowInNone})},
        {sub(5, {control::FlowDcd}), sub(105, {control::FlowHardware})},
        {sub(10, {0xFF}), sub(110, {0xFF})},
        {sub(11, {0x10}), sub(111, {0x10})},
        {sub(12, {3}), sub(112, {3})},
    };
    for (const auto& c : cases) {
        send(c.request);
        EXPECT_EQ(take(), c.answer) << "request code " << int(c.request[3]) << " value " << int(c.request[4]);
    }
    EXPECT_EQ(port.state.line.dataBits, 7);
    EXPECT_EQ(port.state.line.parity, Parity::Even);
    EXPECT_FALSE(port.state.dtr);
}

TEST_F(Session, DataBothWaysWithBackPressureAndFlowControl) {
    negotiate();
    take();
    port.capacity = 4;
    send({'x', IAC, IAC, 'y', 'z', 'w', 'v'});
    EXPECT_EQ(port.written, (Bytes{'x', 0xFF, 'y', 'z'}));
    EXPECT_EQ(server.pendingToPort(), 2u);
    port.capacity = 100;
    server.pump();
    EXPECT_EQ(port.written.size(), 6u);

    // The client's FLOWCONTROL-SUSPEND stops the session taking port data.
    EXPECT_GT(server.room(), 0u);
    send(sub(8, {}));
    EXPECT_EQ(server.room(), 0u);
    send(sub(9, {}));
    server.fromPort(Bytes{0xFF, 1});
    EXPECT_EQ(take(), (Bytes{0xFF, 0xFF, 1}));

    // A backlog toward the port makes us ask the client to suspend, then resume.
    port.capacity = port.written.size();
    send(Bytes(Server::kTxHigh + 1, 'q'));
    EXPECT_EQ(take(), sub(108, {}));
    port.capacity = 1 << 20;
    server.pump();
    EXPECT_EQ(take(), sub(109, {}));

    // Purging the transmit side drops our backlog too.
    port.capacity = port.written.size();
    send(Bytes(10, 'r'));
    send(sub(12, {2}));
    EXPECT_EQ(server.pendingToPort(), 0u);
    EXPECT_EQ(take(), sub(112, {2}));
    EXPECT_EQ(port.requests.back().kind, RequestKind::PurgeTx);
}

TEST_F(Session, AClientThatOnlySendsCommandsIsNotReadWithoutBound) {
    negotiate();
    take();
    // Commands the port has not answered yet hold the client's input back.
    Bytes polls;
    for (size_t i = 0; i < Server::kMaxOutstanding; ++i) {
        const Bytes one = sub(7, {});
        polls.insert(polls.end(), one.begin(), one.end());
    }
    send(polls);
    EXPECT_FALSE(server.takesInput());
    port.flush();
    EXPECT_TRUE(server.takesInput());
    // So do answers the client does not read.
    while (server.output().size() < Server::kOutLimit) {
        send(sub(7, {}));
        port.flush();
    }
    EXPECT_FALSE(server.takesInput());
    take();
    EXPECT_TRUE(server.takesInput());
}

TEST_F(Session, ModemAndLineNotificationsFollowMasks) {
    negotiate();
    take();
    PortState st = port.state;
    st.modem = 0x10;  // CTS went up
    server.portEvent(st, EV_CTS);
    EXPECT_EQ(take(), sub(107, {0x10 | MS_DELTA_CTS}));
    server.portEvent(st, 0);  // nothing changed: nothing sent
    EXPECT_TRUE(take().empty());
    send(sub(11, {MS_CD}));
    take();
    st.modem = 0x00;
    server.portEvent(st, EV_CTS);  // CTS change is masked out
    EXPECT_TRUE(take().empty());
    // Line state is off by default; with a mask, a framing error is reported.
    st.errors = CE_FRAME;
    server.portEvent(st, EV_ERR);
    EXPECT_TRUE(take().empty());
    send(sub(10, {LS_FRAMING}));
    take();
    server.portEvent(st, EV_ERR);
    EXPECT_EQ(take(), sub(106, {LS_FRAMING}));
}

TEST(Rfc2217Server, LateCompletionAfterSessionEndsIsIgnored) {
    FakePort port;
    {
        Server s(port);
        s.fromClient(sub(1, {0, 0, 0x25, 0x80}));
    }
    port.flush();  // must not touch the destroyed session
    EXPECT_EQ(port.state.line.baud, 9600u);
}

}  // namespace
}  // namespace wqn::front::rfc2217
