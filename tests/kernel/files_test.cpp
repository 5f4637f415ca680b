// The registry file and the host files beside it: a save replaces the file whole or leaves
// the old one whole (a failing write, a full file system, the process killed mid-save), and
// only regular files of a bounded size are read.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "host/files.h"
#include "host/kernel/registry.h"

namespace fs = std::filesystem;
using wqn::kernel::Registry;

namespace {

class FilesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = fs::temp_directory_path() / ("wqn-files-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    static std::string slurp(const fs::path& p)
    {
        std::ifstream f(p, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    // Files in the directory other than `keep` (a temporary file left behind).
    std::vector<std::string> strays(const std::string& keep) const
    {
        std::vector<std::string> out;
        for (auto& e : fs::directory_iterator(dir_))
            if (e.path().filename() != keep)
                out.push_back(e.path().filename().string());
        return out;
    }
    // A registry of about `bytes` bytes of JSON, its values marked with `mark`.
    static Registry bigRegistry(size_t bytes, uint8_t mark)
    {
        Registry r;
        r.setString("Enum\\USB\\VID_6A2F&PID_4410\\1", "PortNumber", "3");
        std::vector<uint8_t> blob(4096, mark);
        for (size_t i = 0; i * 4096 * 4 < bytes; ++i)
            r.setBinary("Pad\\" + std::to_string(i), "Blob", blob);
        return r;
    }
    // Runs fn in a child process; its exit code (or 128 + signal).
    template <class F>
    static int inChild(F&& fn)
    {
        pid_t pid = ::fork();
        if (pid == 0) {
            int rc = 1;
            try {
                rc = fn();
            } catch (...) {
                rc = 3;
            }
            ::_exit(rc);
        }
        int st = 0;
        ::waitpid(pid, &st, 0);
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }

    fs::path dir_;
};

TEST_F(FilesTest, AFailingWriteLeavesTheOldRegistryWholeAndSaysWhy)
{
    const fs::path file = dir_ / "registry.json";
    Registry old;
    old.setString("Enum\\USB\\VID_6A2F&PID_4410\\1", "PortNumber", "7");
    old.save(file);
    const std::string before = slurp(file);

    // A file size limit makes the write fail part-way, as a full disk does.
    const Registry big = bigRegistry(256 * 1024, 0x5A);
    const int rc = inChild([&] {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit lim{64 * 1024, 64 * 1024};
        ::setrlimit(RLIMIT_FSIZE, &lim);
        try {
            big.save(file);
        } catch (const std::runtime_error& e) {
            const std::string what = e.what();
            return what.find("cannot write " + file.string()) == 0 && what.find('\n') == std::string::npos ? 0 : 4;
        }
        return 5;  // reported as saved
    });
    EXPECT_EQ(rc, 0) << "the save must fail with a one-line error naming the file";
    EXPECT_EQ(slurp(file), before);
    EXPECT_TRUE(strays("registry.json").empty()) << "temporary file left: " << strays("registry.json")[0];
    Registry back;
    back.load(file);
    EXPECT_EQ(back.getString("Enum\\USB\\VID_6A2F&PID_4410\\1", "PortNumber"), "7");
}

TEST_F(FilesTest, AProcessKilledDuringALargeSaveLeavesOneWholeRegistry)
{
    const fs::path file = dir_ / "registry.json";
    const Registry a = bigRegistry(4 << 20, 'a');
    a.save(file);
    const std::string before = slurp(file);
    const Registry b = bigRegistry(4 << 20, 'b');
    // Killed at different moments of the save: the file is always the old one or the new
    // one, whole.
    for (int attempt = 0; attempt < 6; ++attempt) {
        pid_t pid = ::fork();
        if (pid == 0) {
            for (;;) b.save(file);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + 37 * attempt));
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        Registry back;
        ASSERT_NO_THROW(back.load(file)) << "attempt " << attempt;
        const auto* v = back.get("Pad\\0", "Blob");
        ASSERT_NE(v, nullptr);
        EXPECT_TRUE(v->data.front() == 'a' || v->data.front() == 'b');
        EXPECT_EQ(back.keys().size(), a.keys().size());
        a.save(file);
        EXPECT_EQ(slurp(file), before);
    }
}

TEST_F(FilesTest, ASaveOnAFullFileSystemLeavesTheOldRegistryWhole)
{
    // A small tmpfs of the test's own, mounted in a mount namespace of a child process; the
    // test is skipped where the machine allows no mount.
    const fs::path file = dir_ / "registry.json";
    const int rc = inChild([&] {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=256k") != 0)
            return 77;
        Registry old;
        old.setString("Enum\\USB\\VID_6A2F&PID_4410\\1", "PortNumber", "7");
        old.save(file);
        const std::string before = slurp(file);
        // Fill what is left.
        {
            std::ofstream fill(dir_ / "fill", std::ios::binary);
            std::string block(4096, 'x');
            while (fill.write(block.data(), std::streamsize(block.size())) && fill.flush()) {}
        }
        try {
            bigRegistry(64 * 1024, 1).save(file);
            return 5;
        } catch (const std::runtime_error& e) {
            if (std::string(e.what()).find("No space left") == std::string::npos) return 6;
        }
        if (slurp(file) != before) return 7;
        for (auto& e : fs::directory_iterator(dir_))
            if (e.path().filename() != "registry.json" && e.path().filename() != "fill") return 8;
        return 0;
    });
    if (rc == 77) GTEST_SKIP() << "no tmpfs mount allowed here";
    EXPECT_EQ(rc, 0);
}

TEST_F(FilesTest, OnlyRegularFilesOfABoundedSizeAreRead)
{
    const fs::path fifo = dir_ / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path huge = dir_ / "huge.json";
    { std::ofstream(huge) << "{}"; }
    fs::resize_file(huge, Registry::kMaxFileBytes + 1);  // sparse
    struct Case {
        fs::path path;
        const char* says;
    } cases[] = {
        {fifo, "is not a regular file"},  // would block an ordinary open for ever
        {"/dev/zero", "is not a regular file"},
        {dir_, "is not a regular file"},
        {huge, "is larger than"},
        {dir_ / "missing", "cannot read"},
    };
    for (const auto& c : cases) {
        Registry r;
        try {
            r.load(c.path);
            ADD_FAILURE() << c.path << " was loaded";
        } catch (const std::runtime_error& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find(c.says), std::string::npos) << c.path << ": " << what;
            EXPECT_EQ(what.find('\n'), std::string::npos) << what;
        }
    }
}

TEST_F(FilesTest, AWriteGoesThroughALinkAndRefusesWhatIsNoRegularFile)
{
    // A link (to an existing file, to one not made yet, through a relative chain) is kept
    // and its target replaced.
    const fs::path target = dir_ / "real.json";
    { std::ofstream(target) << "old"; }
    ::chmod(target.c_str(), 0640);
    fs::create_symlink("real.json", dir_ / "link1");
    fs::create_symlink(dir_ / "link1", dir_ / "link2");
    fs::create_symlink(dir_ / "later.json", dir_ / "dangling");
    wqn::files::replace(dir_ / "link2", "new", wqn::files::Sync::None);
    wqn::files::replace(dir_ / "dangling", "made", wqn::files::Sync::Durable);
    EXPECT_TRUE(fs::is_symlink(dir_ / "link1"));
    EXPECT_TRUE(fs::is_symlink(dir_ / "link2"));
    EXPECT_TRUE(fs::is_symlink(dir_ / "dangling"));
    EXPECT_EQ(slurp(target), "new");
    EXPECT_EQ(slurp(dir_ / "later.json"), "made");
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms(0640)) << "the old file's mode is kept";

    const fs::path fifo = dir_ / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink(fifo, dir_ / "to-fifo");
    for (const fs::path& p : {fifo, dir_ / "to-fifo", dir_}) {
        try {
            wqn::files::replace(p, "x", wqn::files::Sync::None);
            ADD_FAILURE() << p << " was written";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("is not a regular file"), std::string::npos) << e.what();
        }
    }
    EXPECT_TRUE(fs::is_fifo(fifo));
}

} // namespace
