// The pty back end: what a program does on the slave reaches the port, and back.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "front/pty.h"
#include "tests/front/fake_port.h"

namespace wqn::front {
namespace {

struct PtyFixture : ::testing::Test {
    FakePort port;
    std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                ("wqn-pty-" + std::to_string(getpid()));
    std::optional<Pty> pty;
    int slave = -1;
    void SetUp() override {
        std::filesystem::create_directories(dir);
        pty.emplace(port, "COM3", dir);
        slave = ::open(pty->slavePath().c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(slave, 0);
    }
    void TearDown() override {
        ::close(slave);
        pty.reset();
        std::filesystem::remove_all(dir);
    }
    // Lets the master see what the slave did.
    void service() {
        pollfd p{pty->fd(), POLLIN, 0};
        while (pty->wantsRead() && ::poll(&p, 1, 50) > 0 && (p.revents & POLLIN)) pty->onEvents(EPOLLIN);
        port.flush();
    }
};

TEST_F(PtyFixture, LinkPointsAtSlaveNeverTakesALiveOneAndGoesAway) {
    const auto link = dir / "COM3";
    EXPECT_EQ(std::filesystem::read_symlink(link), pty->slavePath());
    // A second run on the same directory finds the live link and leaves it alone.
    try {
        Pty other(port, "COM3", dir);
        ADD_FAILURE() << "a live link was taken over";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("in use"), std::string::npos) << e.what();
    }
    EXPECT_EQ(std::filesystem::read_symlink(link), pty->slavePath());
    pty.reset();
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
    // A link whose pty is gone is stale and replaced; a link replaced behind our back is
    // not ours to remove.
    std::filesystem::create_symlink(dir / "gone", link);
    pty.emplace(port, "COM3", dir);
    EXPECT_EQ(std::filesystem::read_symlink(link), pty->slavePath());
    std::filesystem::remove(link);
    std::filesystem::create_symlink(dir / "someone-else", link);
    pty.reset();
    EXPECT_EQ(std::filesystem::read_symlink(link), dir / "someone-else");
    std::filesystem::remove(link);
    pty.emplace(port, "COM3", dir);  // for TearDown
}

TEST_F(PtyFixture, TermiosChangeBecomesOneSetLine) {
    termios t{};
    ASSERT_EQ(tcgetattr(slave, &t), 0);
    cfsetospeed(&t, B9600);
    cfsetispeed(&t, B9600);
    // Linux ptys force 8 data bits without parity; the rest of the settings come through.
    t.c_cflag = (t.c_cflag & ~CSIZE) | CS7 | PARENB | CSTOPB | CRTSCTS;
    ASSERT_EQ(tcsetattr(slave, TCSANOW, &t), 0);
    service();
    ASSERT_EQ(port.requests.size(), 1u);
    EXPECT_EQ(port.requests[0].kind, RequestKind::SetLine);
    const LineSettings& l = port.requests[0].line;
    EXPECT_EQ(l.baud, 9600u);
    EXPECT_EQ(l.dataBits, 8);
    EXPECT_EQ(l.parity, Parity::None);
    EXPECT_EQ(l.stopBits, StopBits::Two);
    EXPECT_EQ(l.outFlow, Flow::Hardware);
    // The same settings again change nothing.
    tcsetattr(slave, TCSANOW, &t);
    service();
    EXPECT_EQ(port.requests.size(), 1u);
}

TEST_F(PtyFixture, FlushesBecomePurges) {
    tcflush(slave, TCIFLUSH);
    service();
    ASSERT_EQ(port.requests.size(), 1u);
    EXPECT_EQ(port.requests[0].kind, RequestKind::PurgeRx);
    // Written, drained and then flushed both ways (what sz does before it exits): the pty's
    // tcdrain cannot wait for the converter, so the bytes must still be sent, not purged.
    ASSERT_EQ(::write(slave, "OO", 2), 2);
    tcdrain(slave);
    service();
    tcflush(slave, TCIOFLUSH);
    service();
    EXPECT_EQ(port.written, std::vector<uint8_t>({'O', 'O'}));
    ASSERT_EQ(port.requests.size(), 2u);
    EXPECT_EQ(port.requests[1].kind, RequestKind::PurgeRx);
}

TEST_F(PtyFixture, BytesBothWaysWithBackPressure) {
    const uint8_t msg[] = {0x00, 0xFF, 'a', 0x11, 0x13, '\n'};
    port.capacity = 3;
    ASSERT_EQ(::write(slave, msg, sizeof msg), ssize_t(sizeof msg));
    service();
    EXPECT_EQ(port.written.size(), 3u);  // holds the rest until the port takes it
    port.capacity = 100;
    pty->pump();
    EXPECT_EQ(port.written, std::vector<uint8_t>(msg, msg + sizeof msg));

    pty->deliver(std::span(msg, sizeof msg));
    uint8_t back[16];
    EXPECT_EQ(::read(slave, back, sizeof back), ssize_t(sizeof msg));
    EXPECT_EQ(std::vector<uint8_t>(back, back + sizeof msg), std::vector<uint8_t>(msg, msg + sizeof msg));
}

// Written while the port took nothing, drained and flushed: the kernel throws away what it
// still holds for the master, so the pty must have taken it all (up to its bound) already.
TEST_F(PtyFixture, BytesWrittenBeforeAnOutputFlushAreAllSent) {
    port.capacity = 0;
    std::vector<uint8_t> data(40 * 1024);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 13 + (i >> 9));
    fcntl(slave, F_SETFL, fcntl(slave, F_GETFL) | O_NONBLOCK);
    size_t sent = 0;
    for (int round = 0; round < 200 && sent < data.size(); ++round) {
        const ssize_t n = ::write(slave, data.data() + sent, data.size() - sent);
        if (n > 0) sent += size_t(n);
        service();
    }
    ASSERT_EQ(sent, data.size()) << "the pty stopped taking what the program wrote";
    tcdrain(slave);
    tcflush(slave, TCOFLUSH);
    service();
    port.capacity = 1 << 20;
    pty->pump();
    EXPECT_EQ(port.written, data);
    // The buffer has a bound: beyond it the program's writes wait in the kernel.
    port.written.clear();
    port.capacity = 0;
    std::vector<uint8_t> more(Pty::kInMax + 64 * 1024, 0x5A);
    sent = 0;
    for (int round = 0; round < 200; ++round) {
        const ssize_t n = ::write(slave, more.data() + sent, more.size() - sent);
        if (n > 0) sent += size_t(n);
        service();
    }
    EXPECT_LT(sent, more.size());
    EXPECT_FALSE(pty->wantsRead());
}

// Many changes while the port is slow: one SetLine with the port at a time, and only the
// newest of the changes made meanwhile follows it.
TEST_F(PtyFixture, SettingsChangesWhileOneIsWithThePortAreMerged) {
    termios t{};
    ASSERT_EQ(tcgetattr(slave, &t), 0);
    const speed_t speeds[] = {B1200, B2400, B4800, B19200};
    for (int i = 0; i < 200; ++i) {
        cfsetospeed(&t, speeds[i % 4]);
        cfsetispeed(&t, speeds[i % 4]);
        ASSERT_EQ(tcsetattr(slave, TCSANOW, &t), 0);
        pollfd p{pty->fd(), POLLIN, 0};
        while (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) pty->onEvents(EPOLLIN);
    }
    cfsetospeed(&t, B57600);
    cfsetispeed(&t, B57600);
    ASSERT_EQ(tcsetattr(slave, TCSANOW, &t), 0);
    pollfd p{pty->fd(), POLLIN, 0};
    while (::poll(&p, 1, 50) > 0 && (p.revents & POLLIN)) pty->onEvents(EPOLLIN);
    EXPECT_EQ(port.pending.size(), 1u);  // the first, still with the port
    port.flush();                        // its completion sends the newest
    ASSERT_EQ(port.requests.size(), 2u);
    EXPECT_EQ(port.requests.back().line.baud, 57600u);
    port.flush();
    EXPECT_EQ(port.requests.size(), 2u);
    // Flushes of the input while a purge waits are covered by it.
    for (int i = 0; i < 50; ++i) {
        tcflush(slave, TCIFLUSH);
        while (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) pty->onEvents(EPOLLIN);
    }
    EXPECT_EQ(port.pending.size(), 1u);
    EXPECT_EQ(port.requests.back().kind, RequestKind::PurgeRx);
}

// Programs that drop privileges to the dialout group open the pty as a serial device.
TEST_F(PtyFixture, SlaveHasTheModeAndGroupOfASerialDevice) {
    struct stat st{};
    ASSERT_EQ(::stat(pty->slavePath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    if (const group* g = getgrnam("dialout"); g && geteuid() == 0) {
        EXPECT_EQ(st.st_gid, g->gr_gid);
    }
}

TEST(PtyMapping, TermiosFlagsAndSpeeds) {
    termios t{};
    cfmakeraw(&t);
    t.c_cflag |= PARENB | PARODD | CMSPAR | CRTSCTS;
    cfsetospeed(&t, B115200);
    const LineSettings l = lineFromTermios(t);
    EXPECT_EQ(l.baud, 115200u);
    EXPECT_EQ(l.parity, Parity::Mark);
    EXPECT_EQ(l.outFlow, Flow::Hardware);
    EXPECT_EQ(speedFromBaud(57600), speed_t(B57600));
    EXPECT_EQ(speedFromBaud(12345), speed_t(B0));
    EXPECT_EQ(baudFromSpeed(B0), 0u);
}

}  // namespace
}  // namespace wqn::front
