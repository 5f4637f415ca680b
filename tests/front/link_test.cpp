// Links in the link directory belong to the run that holds their lock file: a run killed
// with SIGKILL leaves its link and lock file behind, and the next run takes both back even
// when its own pty got the number of the one that went; a live run's link is refused.
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include <gtest/gtest.h>

#include "front/pty.h"
#include "tests/front/fake_port.h"

namespace wqn::front {
namespace {

namespace fs = std::filesystem;

class LinkDir : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("wqn-links-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // A child process that makes COM3 in the directory, says so through a pipe, then waits
    // for its end: SIGKILL, or a byte on the second pipe.
    pid_t startChild(int& release) {
        int ready[2], go[2];
        EXPECT_EQ(::pipe(ready), 0);
        EXPECT_EQ(::pipe(go), 0);
        pid_t pid = ::fork();
        if (pid == 0) {
            ::close(ready[0]);
            ::close(go[1]);
            FakePort port;
            {
                Pty pty(port, "COM3", dir_);
                char c = 1;
                [[maybe_unused]] auto n = ::write(ready[1], &c, 1);
                [[maybe_unused]] auto m = ::read(go[0], &c, 1);
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(go[0]);
        char c = 0;
        EXPECT_EQ(::read(ready[0], &c, 1), 1);
        ::close(ready[0]);
        release = go[1];
        return pid;
    }

    fs::path dir_;
    FakePort port_;
};

TEST_F(LinkDir, ARestartAfterKillTakesTheLinkBack) {
    int release = -1;
    const pid_t pid = startChild(release);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(release);
    ASSERT_TRUE(fs::is_symlink(dir_ / "COM3")) << "the killed run leaves its link";
    // The new pty very likely reuses the freed number, so the old link points at it.
    Pty pty(port_, "COM3", dir_);
    EXPECT_EQ(fs::read_symlink(dir_ / "COM3"), pty.slavePath());
}

TEST_F(LinkDir, ALiveRunsLinkIsRefusedAndGoesWithIt) {
    int release = -1;
    const pid_t pid = startChild(release);
    try {
        Pty pty(port_, "COM3", dir_);
        ADD_FAILURE() << "a live run's link was taken";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("is in use (by process " + std::to_string(pid) + ")"), std::string::npos)
            << e.what();
    }
    EXPECT_TRUE(fs::is_symlink(dir_ / "COM3"));
    char c = 1;
    ASSERT_EQ(::write(release, &c, 1), 1);
    ::waitpid(pid, nullptr, 0);
    ::close(release);
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "COM3"))) << "a run that ends removes its link";
    EXPECT_FALSE(fs::exists(dir_ / ".COM3.lock")) << "and its lock file";
    Pty pty(port_, "COM3", dir_);
    EXPECT_EQ(fs::read_symlink(dir_ / "COM3"), pty.slavePath());
}

TEST_F(LinkDir, AnotherProgramsLinkToALiveTerminalIsLeftAlone) {
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    const fs::path theirs = ::ttyname(slave);
    fs::create_symlink(theirs, dir_ / "COM3");
    EXPECT_THROW(Pty(port_, "COM3", dir_), std::runtime_error);
    EXPECT_EQ(fs::read_symlink(dir_ / "COM3"), theirs);
    EXPECT_FALSE(fs::exists(dir_ / ".COM3.lock"));
    ::close(master);
    ::close(slave);
    // Once its terminal is gone the link is stale and is replaced. The number of the pty
    // just closed may go to any other program at once (tests run side by side), so the
    // link is pointed at a terminal that cannot come back.
    fs::remove(dir_ / "COM3");
    fs::create_symlink(dir_ / "pts-gone", dir_ / "COM3");
    Pty pty(port_, "COM3", dir_);
    EXPECT_EQ(fs::read_symlink(dir_ / "COM3"), pty.slavePath());
}

}  // namespace
}  // namespace wqn::front
