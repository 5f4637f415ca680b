// The converter's serial line: timing by its settings, the FIFOs and their back-pressure,
// the CTS handshake, modem lines across cables and status reports, mismatched settings.
#include "rig.h"

#include <numeric>

namespace wqn::device::test {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes pattern(size_t n, uint8_t mask = 0xFF) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>((i * 37 + 11) & mask);
    return b;
}

std::vector<uint8_t> readAll(StreamEnd& s) {
    Bytes b(s.readable());
    s.read(b);
    return b;
}

TEST(ConverterLine, CharactersLeaveAtTheLineRateWithoutDrift) {
    struct Case {
        uint8_t baudCode, lcr;
        const char* format;
        uint64_t charsInOneSecond; // characters that start within [0, 1 s]
    };
    const Case cases[] = {
        {12, 0x03, "115200 8N1", 11521}, // 10 bits: 11.52 per ms
        {8, 0x1E, "9600 7E2", 873},      // 11 bits
        {3, 0x04, "1200 5N1.5", 161},    // 7.5 bits
        {1, 0x07, "300 8N2", 28},        // 11 bits
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        Rig r;
        StreamEnd far;
        connectStream(r.dev, far);
        r.setLine(c.baudCode, c.lcr);
        EXPECT_EQ(toString(r.dev.lineFormat()), c.format);
        EXPECT_EQ(toString(far.format()), c.format); // a stream end follows the sender
        Bytes data = pattern(12000, static_cast<uint8_t>((1u << r.dev.lineFormat().dataBits) - 1));
        size_t offered = r.offer(data);
        run({&r}, 1000, [&] { offered += r.offer(std::span(data).subspan(offered)); });
        EXPECT_EQ(r.dev.counters().txChars, c.charsInOneSecond);
        Bytes got = readAll(far);
        ASSERT_GE(got.size(), c.charsInOneSecond - 1);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
        EXPECT_EQ(far.counters().framingErrors + far.counters().parityErrors, 0u);
    }
}

TEST(ConverterLine, FullTransmitFifoNaksBulkOutUntilAPacketFits) {
    Rig r({.txFifoSize = 256});
    r.setLine(8); // 9600 8N1: about one character per ms
    Bytes data = pattern(320);
    EXPECT_EQ(r.offer(data), 256u);
    EXPECT_EQ(r.outPacket(std::span(data).subspan(256, 64)), Handshake::Nak);
    run({&r}, 60);
    EXPECT_FALSE(r.bus.woke(0x03)); // 57 characters gone: no room for 64 yet
    EXPECT_EQ(r.outPacket(std::span(data).subspan(256, 64)), Handshake::Nak);
    run({&r}, 10);
    EXPECT_TRUE(r.bus.woke(0x03));
    EXPECT_EQ(r.outPacket(std::span(data).subspan(256, 64)), Handshake::Ack);
    EXPECT_EQ(r.dev.counters().bulkOutBytes, 320u);
}

TEST(ConverterLine, CtsHandshakeHoldsTheFifoButNotImmediateCharacters) {
    Rig r;
    plugLoopback(r.dev); // RTS to CTS
    r.setLine(12, 0x03, 0x09); // DTR, no RTS: CTS off
    EXPECT_EQ(r.vendorOut(12, 1), Handshake::Ack);
    Bytes data = pattern(10);
    r.offer(data);
    run({&r}, 20);
    EXPECT_EQ(r.dev.counters().txChars, 0u);
    EXPECT_EQ(r.dev.txFifoLevel(), 10u);

    r.vendorOut(8, 0x13); // sent ahead of the FIFO, whatever the handshake
    run({&r}, 2);
    EXPECT_EQ(r.dev.counters().txChars, 1u);

    r.vendorOut(10, 0x0B); // RTS on: CTS on
    run({&r}, 5, [&] { r.drainIn(); });
    EXPECT_EQ(r.dev.counters().txChars, 11u);
    Bytes expected{0x13};
    expected.insert(expected.end(), data.begin(), data.end());
    EXPECT_EQ(r.received, expected);

    r.vendorOut(10, 0x09); // CTS off again: the handshake holds, switching it off releases
    r.offer(data);
    run({&r}, 3);
    EXPECT_EQ(r.dev.counters().txChars, 11u);
    r.vendorOut(12, 0);
    run({&r}, 3);
    EXPECT_EQ(r.dev.counters().txChars, 21u);
}

TEST(ConverterLine, ReceivedBytesGoOutInPacketsOfAtMost64AfterTheLatency) {
    Rig r({.rxLatencyNs = 2 * kMs});
    plugLoopback(r.dev);
    r.setLine();
    Bytes ten = pattern(10);
    r.offer(ten);
    r.tick(); // all ten back by 0.87 ms
    EXPECT_EQ(r.dev.rxFifoLevel(), 10u);
    r.drainIn();
    EXPECT_TRUE(r.received.empty()); // NAK: younger than the latency
    r.tick();
    r.tick();
    EXPECT_TRUE(r.bus.woke(0x82));
    r.drainIn();
    EXPECT_EQ(r.received, ten);
    EXPECT_EQ(r.packets, std::vector<size_t>{10});

    r.received.clear();
    r.packets.clear();
    Bytes more = pattern(200);
    size_t offered = r.offer(more);
    run({&r}, 10, [&] { offered += r.offer(std::span(more).subspan(offered)); });
    r.drainIn();
    run({&r}, 20, [&] { r.drainIn(); });
    EXPECT_EQ(r.received, more);
    EXPECT_EQ(r.packets.front(), 64u);
    EXPECT_LE(*std::max_element(r.packets.begin(), r.packets.end()), 64u);
}

TEST(ConverterLine, SmallerBulkInEndpointGivesSmallerPackets) {
    DescriptorSet set = DescriptorSet::standard();
    set.interfaces[0].endpoints[1].wMaxPacketSize = 16;
    Rig r({.descriptors = set});
    plugLoopback(r.dev);
    r.setLine();
    r.offer(pattern(40));
    run({&r}, 5);
    r.drainIn();
    EXPECT_EQ(r.packets, (std::vector<size_t>{16, 16, 8}));
}

TEST(ConverterLine, FullReceiveFifoOverrunsAndCountsIt) {
    Rig r({.rxFifoSize = 256});
    plugLoopback(r.dev);
    r.setLine();
    Bytes data = pattern(600);
    size_t offered = r.offer(data);
    run({&r}, 60, [&] { offered += r.offer(std::span(data).subspan(offered)); });
    const LineCounters& c = r.dev.counters();
    EXPECT_EQ(c.txChars, 600u);
    EXPECT_EQ(r.dev.rxFifoLevel(), 256u);
    EXPECT_EQ(c.rxChars, 256u);
    EXPECT_EQ(c.overruns, 600u - 256u);
    r.drainIn(); // the first 256 survive intact
    EXPECT_EQ(r.received, Bytes(data.begin(), data.begin() + 256));
}

TEST(ConverterModemLines, NullModemAndLoopbackWiring) {
    Rig a, b;
    connectNullModem(a.dev, b.dev);
    EXPECT_EQ(b.statusReport(), std::nullopt); // nothing changed: NAK
    a.vendorOut(10, 0x0B);
    EXPECT_EQ(b.dev.uart().inputs(), (ModemInputs{.cts = true, .dsr = true, .ri = false, .dcd = true}));
    EXPECT_TRUE(b.bus.woke(0x81));
    EXPECT_EQ(b.statusReport(), (Bytes{0xBB, 0x00})); // CTS DSR DCD, each changed
    EXPECT_EQ(b.statusReport(), std::nullopt);
    EXPECT_EQ(b.vendorIn(2), 0xB0); // the report was a read: change bits gone

    a.vendorOut(10, 0x0A); // DTR off
    EXPECT_EQ(b.vendorIn(2), 0x1A);
    EXPECT_EQ(b.vendorIn(2), 0x10); // reading cleared the change bits
    EXPECT_EQ(b.statusReport(), (Bytes{0x10, 0x00}));
    EXPECT_EQ(a.dev.uart().inputs(), ModemInputs{}); // B drives nothing

    unplugCable(a.dev);
    EXPECT_EQ(b.statusReport(), (Bytes{0x01, 0x00})); // CTS dropped with the cable

    b.dev.injectStatusReport({0xFF, 0x01}); // a report no converter should send, on demand
    EXPECT_EQ(b.statusReport(), (Bytes{0xFF, 0x01}));
    EXPECT_EQ(b.statusReport(), std::nullopt);

    Rig l;
    plugLoopback(l.dev);
    l.vendorOut(10, 0x09); // DTR only
    EXPECT_EQ(l.dev.uart().inputs(), (ModemInputs{.cts = false, .dsr = true, .ri = false, .dcd = true}));
    EXPECT_EQ(l.statusReport(), (Bytes{0xAA, 0x00}));
}

TEST(ConverterModemLines, RingTrailingEdgeAndPowerLoss) {
    Rig r;
    StreamEnd far;
    connectStream(r.dev, far);
    EXPECT_EQ(r.statusReport(), (Bytes{0xBB, 0x00})); // a ready terminal: DTR and RTS on
    far.setOutputs({true, true, true});
    EXPECT_EQ(r.statusReport(), (Bytes{0xF0, 0x00})); // RI on: no change bit for a rising ring
    far.setOutputs({true, true, false});
    EXPECT_EQ(r.statusReport(), (Bytes{0xB4, 0x00})); // trailing edge

    r.setLine();
    EXPECT_EQ(far.peerLines(), (ControlLines{true, true, false}));
    r.dev.detached(); // unplugged from USB: the outputs drop
    EXPECT_EQ(far.peerLines(), ControlLines{});
}

TEST(ConverterLine, SameSettingsAtBothEndsCarryEveryFormatIntact) {
    struct Case {
        uint8_t baudCode, lcr;
        const char* format;
    };
    const Case cases[] = {
        {1, 0x04, "300 5N1.5"}, {3, 0x09, "1200 6O1"},  {8, 0x1E, "9600 7E2"},
        {11, 0x2B, "57600 8M1"}, {12, 0x3B, "115200 8S1"}, {10, 0x07, "38400 8N2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        Rig a, b;
        connectNullModem(a.dev, b.dev);
        a.setLine(c.baudCode, c.lcr);
        b.setLine(c.baudCode, c.lcr);
        ASSERT_EQ(toString(b.dev.lineFormat()), c.format);
        Bytes data = pattern(32, static_cast<uint8_t>((1u << a.dev.lineFormat().dataBits) - 1));
        a.offer(data);
        run({&a, &b}, 1200, [&] { b.drainIn(); });
        EXPECT_EQ(b.received, data);
        EXPECT_EQ(b.dev.counters().framingErrors + b.dev.counters().parityErrors, 0u);
    }
}

TEST(ConverterLine, MismatchedSettingsCorruptBytesAndCountErrors) {
    struct Case {
        const char* what;
        uint8_t codeA, lcrA, codeB, lcrB;
        bool framing, parity;
    };
    const Case cases[] = {
        {"9600 sent, 19200 received", 8, 0x03, 9, 0x03, true, false},
        {"19200 sent, 9600 received", 9, 0x03, 8, 0x03, true, false},
        {"8N1 sent, 8E1 received", 12, 0x03, 12, 0x1B, true, true},
        {"8O1 sent, 8E1 received", 12, 0x0B, 12, 0x1B, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig a, b;
        connectNullModem(a.dev, b.dev);
        a.setLine(c.codeA, c.lcrA);
        b.setLine(c.codeB, c.lcrB);
        Bytes data = pattern(100);
        a.offer(data);
        run({&a, &b}, 200, [&] { b.drainIn(); });
        const LineCounters& n = b.dev.counters();
        EXPECT_EQ(n.framingErrors > 0, c.framing) << n.framingErrors;
        EXPECT_EQ(n.parityErrors > 0, c.parity) << n.parityErrors;
        if (c.framing) {
            EXPECT_NE(b.received, data);
        } else { // same timing, wrong parity sense: every byte flagged, every value kept
            EXPECT_EQ(b.received, data);
            EXPECT_EQ(n.parityErrors, 100u);
        }
    }
}

// 0x55 at 9600 read by a receiver at 19200: it samples every 52 us from the fall of the
// start bit, so each sent bit is read twice, off by half a bit: 0 1 1 0 0 1 1 0 = 0x66, and
// the stop sample falls on data bit 3 (a space).
TEST(ConverterLine, ReceiverSamplesTheMiddleOfItsOwnBits) {
    Rig r;
    StreamEnd far({.format = LineFormat{19200, 8, Parity::None, StopBits::One}});
    connectStream(r.dev, far);
    r.setLine(8);
    r.offer(Bytes{0x55});
    run({&r}, 5);
    Bytes got = readAll(far);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0], 0x66);
    EXPECT_GE(far.counters().framingErrors, 1u);
}

TEST(ConverterLine, BreakIsSeenAtTheFarEndAndHoldsTheFifo) {
    Rig a, b;
    connectNullModem(a.dev, b.dev);
    a.setLine();
    b.setLine();
    a.vendorOut(7, 0x43);
    Bytes data = pattern(5);
    a.offer(data);
    run({&a, &b}, 10, [&] { b.drainIn(); });
    EXPECT_EQ(a.dev.counters().txChars, 0u);
    EXPECT_EQ(b.dev.counters().breaksDetected, 1u);
    a.vendorOut(7, 0x03);
    run({&a, &b}, 5, [&] { b.drainIn(); });
    EXPECT_EQ(b.received, data);
    EXPECT_EQ(a.dev.counters().breaksSent, 1u);
    EXPECT_EQ(b.dev.counters().breaksDetected, 1u);
    EXPECT_EQ(b.dev.counters().framingErrors, 0u);

    StreamEnd far; // a stream end sees the break as a line state
    connectStream(a.dev, far);
    a.vendorOut(7, 0x43);
    EXPECT_TRUE(far.peerBreak());
}

TEST(ConverterLine, ImmediateCharacterGoesAheadOfTheFifo) {
    Rig r;
    StreamEnd far;
    connectStream(r.dev, far);
    r.setLine(8);
    r.offer(Bytes(64, 'a'));
    r.tick();
    r.vendorOut(8, 'X');
    run({&r}, 80);
    Bytes got = readAll(far);
    ASSERT_EQ(got.size(), 65u);
    EXPECT_EQ(std::find(got.begin(), got.end(), 'X') - got.begin(), 1); // behind the one already started
}

TEST(ConverterLine, StreamEndSendsWithBackPressureAndFixedSettings) {
    Rig r;
    StreamEnd far({.format = LineFormat{115200, 8, Parity::None, StopBits::One}, .sendLimit = 100});
    connectStream(r.dev, far);
    r.setLine();
    Bytes data = pattern(150);
    size_t written = far.write(data);
    EXPECT_EQ(written, 100u);
    EXPECT_EQ(far.writable(), 0u);
    run({&r}, 20, [&] {
        r.drainIn();
        written += far.write(std::span(data).subspan(written));
    });
    EXPECT_EQ(r.received, data);
    EXPECT_EQ(far.counters().sent, r.dev.counters().rxChars);

    // The converter switched to 57600: the fixed-speed far end now receives garbage.
    r.setLine(11);
    r.offer(pattern(20));
    run({&r}, 40);
    EXPECT_GT(far.counters().framingErrors, 0u);
}

} // namespace
} // namespace wqn::device::test

namespace wqn::device::test {
namespace {

TEST(ConverterLine, IdleOnlyWhileTheLineNeedsNoTime) {
    Rig r;
    plugLoopback(r.dev);
    r.setLine();
    EXPECT_TRUE(r.dev.idle());
    r.offer(pattern(20));
    EXPECT_FALSE(r.dev.idle()); // bytes to send
    r.tick();
    r.tick();
    EXPECT_FALSE(r.dev.idle()); // received bytes waiting out the latency
    r.tick();
    EXPECT_TRUE(r.dev.idle()); // only the host can move things now
    r.drainIn();
    EXPECT_EQ(r.received.size(), 20u);

    StreamEnd far; // a far end with bytes to send keeps the frames going, and starts them
    connectStream(r.dev, far);
    r.bus.wakes.clear();
    far.write(pattern(5));
    EXPECT_FALSE(r.bus.wakes.empty());
    EXPECT_FALSE(r.dev.idle());
    run({&r}, 4);
    EXPECT_TRUE(r.dev.idle());
    EXPECT_EQ(r.dev.rxFifoLevel(), 5u);

    // While the bus paused its frames, time went on: bytes written now start at the next
    // frame, not in the past (which would burst them into the receive FIFO).
    r.drainIn();
    const uint64_t before = r.dev.counters().rxChars;
    r.now += 1000 * kMs;
    far.write(pattern(600));
    r.tick();
    EXPECT_LE(r.dev.counters().rxChars - before, 1u);
    run({&r}, 20, [&] { r.drainIn(); });
    EXPECT_EQ(r.dev.counters().overruns, 0u);
}

} // namespace
} // namespace wqn::device::test

namespace wqn::device::test {
namespace {

// A stream end that cannot keep up drops its RTS; with the CTS handshake on the converter
// waits, and nothing is lost.
TEST(ConverterLine, StreamEndFlowControlHoldsAConverterWithHandshake) {
    Rig r;
    StreamEnd far({.format = std::nullopt, .receiveLimit = 64, .rtsFlowControl = true});
    connectStream(r.dev, far);
    r.setLine();
    r.vendorOut(12, 1);
    Bytes data = pattern(200);
    size_t offered = r.offer(data);
    run({&r}, 30, [&] { offered += r.offer(std::span(data).subspan(offered)); });
    EXPECT_FALSE(far.outputs().rts);
    EXPECT_FALSE(r.dev.uart().inputs().cts);
    EXPECT_LT(r.dev.counters().txChars, 200u);
    Bytes got;
    run({&r}, 60, [&] {
        offered += r.offer(std::span(data).subspan(offered));
        Bytes part = readAll(far);
        got.insert(got.end(), part.begin(), part.end());
    });
    EXPECT_EQ(got, data);
    EXPECT_EQ(far.counters().lost, 0u);
}

} // namespace
} // namespace wqn::device::test
