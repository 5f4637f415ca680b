// The pty back end: a COM port as a host pseudo-terminal.
//
// The master side is kept in raw mode and in packet mode, with EXTPROC set on the slave so
// that every termios change a program makes on the slave (stty, pyserial, picocom) is
// signalled on the master; it is read back and becomes a SetLine request. A program that
// clears EXTPROC (minicom, screen and sz do) silences those signals: while it is clear the
// settings are read again before each block of data and every kSettingsPoll. One SetLine
// is with the port at a time; changes made meanwhile are merged into the next one, so only
// the newest setting waits.
//
// What a program writes is read from the master at once into a buffer of kInMax bytes, so
// the kernel holds next to nothing: a flush of the slave's output discards what the kernel
// still holds, and a pty's tcdrain cannot wait for the converter. That flush therefore
// sends what was written, as after tcdrain on a serial line (sz drains and flushes before
// it exits). tcflush of the slave's input becomes a receive purge (one at a time; a flush
// made while one waits is covered by it). We keep a slave descriptor open ourselves, so the
// master never hangs up between two programs and settings persist. The slave gets the mode
// and group of a serial device: 0660, group dialout where it exists.
#pragma once

#include <termios.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "front/link_owner.h"
#include "front/port_link.h"

namespace wqn::front {

// termios <-> line settings. Rates without a Bxxx constant read as 0 (refused by the port).
LineSettings lineFromTermios(const termios& t);
uint32_t baudFromSpeed(speed_t s);
speed_t speedFromBaud(uint32_t baud);  // B0 when there is no constant

class Pty : public BackEnd {
public:
    // Opens a pty for `link`; with `linkDir`, creates linkDir/portName pointing at the
    // slave, owned through a lock file beside it (front/link_owner.h): a link a live run
    // owns is refused, one an ended run left (kill -9 too) is taken over. Throws
    // std::system_error on failure, std::runtime_error "... is in use" for a live link.
    Pty(PortLink& link, const std::string& portName,
        const std::optional<std::filesystem::path>& linkDir = std::nullopt);
    ~Pty() override;
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    int fd() const { return master_; }
    const std::string& slavePath() const { return slavePath_; }
    const std::optional<std::filesystem::path>& linkPath() const { return link_; }

    // Interest in the master: reading while the input buffer has room, writing while bytes
    // wait.
    bool wantsRead() const { return pendingIn_.size() < kInMax; }
    bool wantsWrite() const { return !out_.empty(); }
    // epoll events on the master; never blocks.
    void onEvents(uint32_t events);
    // Moves held input into the port when it has room again; call when it may.
    void pump();
    // Reads the slave's settings and sends them to the port if they changed.
    void checkSettings();
    // Whether termios changes go unsignalled (a program cleared EXTPROC): the owner then
    // calls checkSettings() every kSettingsPoll.
    bool settingsNeedPolling() const { return !extproc_; }
    // Sends the slave's settings again whatever was sent before (the port was used by
    // someone else meanwhile).
    void reassertSettings();

    // BackEnd
    size_t room() const override;
    void deliver(std::span<const uint8_t> data) override;
    void lineEvent(const PortState&, uint32_t) override {}  // a pty carries no modem lines

    static constexpr size_t kOutMax = 16 * 1024;
    static constexpr size_t kInMax = 64 * 1024;
    static constexpr uint64_t kSettingsPollMs = 20;

private:
    void makeLink(const std::filesystem::path& p);
    void readMaster();
    void writeMaster();
    // The port refused the settings (a rate the converter cannot run): the termios say
    // again the rate the line runs at, which a program reading them back then sees.
    void showLineInEffect(const LineSettings& line);
    void sendLine(LineSettings l);
    void purgeRx();

    PortLink& port_;
    int master_ = -1;
    int slave_ = -1;
    std::string slavePath_;
    std::optional<std::filesystem::path> link_;
    std::unique_ptr<LinkOwner> owner_;  // released after the link is removed
    std::vector<uint8_t> out_;        // bytes for the slave not yet written
    std::vector<uint8_t> pendingIn_;  // bytes from the slave the port has not taken yet
    std::optional<LineSettings> sent_;   // the newest settings handed to the port
    std::optional<LineSettings> next_;   // newer settings waiting for the one in flight
    bool lineInFlight_ = false;
    bool purgeInFlight_ = false;
    bool extproc_ = true;
    std::shared_ptr<Pty*> self_ = std::make_shared<Pty*>(this);  // for requests still out when it goes
};

}  // namespace wqn::front
