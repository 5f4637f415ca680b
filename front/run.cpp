// wqn run: COM ports of the emulated machine for host programs, in real time.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "device/cables.h"
#include "front/com_front.h"
#include "front/commands.h"
#include "front/control.h"
#include "front/far_pty.h"
#include "front/io.h"
#include "front/port_agent.h"
#include "front/rig.h"
#include "host/files.h"
#include "host/machine.h"

namespace wqn::front {

namespace {

// How far the machine may run ahead of the host's clock: an idle run wakes about once a lead
// instead of at every frame and poll of the machine.
constexpr kernel::Nanos kLead = 8 * kernel::kMs;

const char* parityName(device::Parity p)
{
    switch (p) {
    case device::Parity::Odd: return "O";
    case device::Parity::Even: return "E";
    case device::Parity::Mark: return "M";
    case device::Parity::Space: return "S";
    default: return "N";
    }
}

const char* stopName(device::StopBits s)
{
    return s == device::StopBits::Two ? "2" : s == device::StopBits::OneAndHalf ? "1.5"
                                                                                : "1";
}

// The converters' line state as JSON, keyed by COM name.
nlohmann::json statusOf(Rig& rig)
{
    nlohmann::json j = nlohmann::json::object();
    for (size_t i = 0; i < rig.converterCount(); ++i) {
        const device::Converter& c = rig.converter(i);
        const device::LineFormat f = c.lineFormat();
        const auto& n = c.counters();
        j[rig.comName(i).empty() ? fmt::format("converter{}", i + 1) : rig.comName(i)] = {
            {"baud", f.baud},
            {"data_bits", f.dataBits},
            {"parity", parityName(f.parity)},
            {"stop_bits", stopName(f.stopBits)},
            {"dtr", c.outputs().dtr},
            {"rts", c.outputs().rts},
            {"break", c.uart().breakOn()},
            {"tx_chars", n.txChars},
            {"rx_chars", n.rxChars},
            {"breaks_sent", n.breaksSent},
            {"overruns", n.overruns},
        };
    }
    return j;
}

// SIGINT and SIGTERM are blocked and read through the descriptor returned, which the machine
// watches; SIGPIPE is ignored.
Fd blockSignals()
{
    sigset_t sigs;
    sigemptyset(&sigs);
    sigaddset(&sigs, SIGINT);
    sigaddset(&sigs, SIGTERM);
    sigprocmask(SIG_BLOCK, &sigs, nullptr);
    Fd fd(::signalfd(-1, &sigs, SFD_NONBLOCK | SFD_CLOEXEC));
    if (!fd) throw std::system_error(errno, std::generic_category(), "signalfd");
    ::signal(SIGPIPE, SIG_IGN);
    return fd;
}

RigOptions rigOptions(const RunOptions& o)
{
    RigOptions ro = rigOptionsFor(o);
    ro.clock = kernel::ClockMode::Real;
    ro.registryFile = o.registry;
    return ro;
}

// The far end of a --cable pty converter: its stream, the pty that plays it, and the watch
// that moves bytes when the pty's descriptor or the stream has something. The stream's
// activity arrives in the middle of the converter's line work, so the service runs as a job
// of its own after it (once, however many calls came). Members go in reverse: the watch
// before the pty it watches, the pty before its stream.
class FarEnd {
public:
    FarEnd(kernel::Scheduler& sched, device::Converter& converter)
        : pty_(stream_), watch_(sched, pty_.fd(), [this](uint32_t) { service(); })
    {
        device::connectStream(converter, stream_);
        stream_.onActivity = [this, &sched] {
            if (queued_) return;
            queued_ = true;
            sched.soon([this] { service(); });
        };
        service();
    }
    ~FarEnd() { stream_.onActivity = nullptr; }
    FarEnd(const FarEnd&) = delete;
    FarEnd& operator=(const FarEnd&) = delete;

    device::StreamEnd& stream() { return stream_; }
    const FarPty& pty() const { return pty_; }

private:
    void service()
    {
        queued_ = false;
        pty_.service();
        watch_.set(pty_.wantsRead(), pty_.wantsWrite());
    }

    device::StreamEnd stream_;
    FarPty pty_;
    Watch watch_;
    bool queued_ = false;
};

// The ports a run serves: each converter's holder and its pty / RFC 2217 front. The fronts
// go before the holders they serve.
struct Ports {
    std::vector<std::unique_ptr<PortAgent>> agents;
    std::vector<std::unique_ptr<ComFront>> fronts;
};

// One `wqn run` on a booted machine, built step by step in member order and taken down in
// reverse: the ports first (before the machine shuts down), then the control socket, then
// the far ends of the cables, which outlive the machine's last unplugging.
class RunSession {
public:
    RunSession(const RunOptions& o, Rig& rig, Fd signals)
        : o_(o), rig_(rig), sched_(rig.scheduler()), signalFd_(std::move(signals)),
          signals_(sched_, signalFd_.get(), [this](uint32_t) {
              signalfd_siginfo si;
              while (::read(signalFd_.get(), &si, sizeof si) == ssize_t(sizeof si)) quit_ = true;
          })
    {
        // The signals are heard from here on, while the converters come up as well.
        signals_.set(true, false);
    }

    int run()
    {
        cable();
        plug();
        open();
        announce();
        serve();
        if (!fileError_.empty()) {
            std::cerr << "wqn run: " << fileError_ << "\n";
            std::cerr.flush();
        }
        return stop();
    }

private:
    // A file that can no longer be written ends the run at once, with exit status 1.
    bool checkFiles()
    {
        if (fileError_.empty() && !rig_.captureError().empty()) fileError_ = rig_.captureError();
        if (!fileError_.empty()) quit_ = true;
        return quit_;
    }

    // Cables before plugging in.
    void cable()
    {
        for (unsigned i = 0; i < o_.converters; ++i) rig_.addConverter();
        for (unsigned i = 0; i < o_.converters; ++i) {
            switch (o_.cable) {
            case CableKind::Loopback: device::plugLoopback(rig_.converter(i)); break;
            case CableKind::NullModem:
                if (i % 2 == 1) device::connectNullModem(rig_.converter(i - 1), rig_.converter(i));
                break;
            case CableKind::Pty: farEnds_.push_back(std::make_unique<FarEnd>(sched_, rig_.converter(i))); break;
            }
        }
    }

    void plug()
    {
        const std::vector<unsigned> at = rig_.spread(o_.converters);
        for (unsigned i = 0; i < o_.converters && !checkFiles(); ++i) {
            auto name = rig_.plug(
                i, 10 * kernel::kSec, [&] { return checkFiles(); }, at[i]);
            if (quit_) break;
            if (!name) throw std::runtime_error(fmt::format("converter {} got no COM port", i + 1));
            names_.push_back(*name);
        }
    }

    // A holder for every port, then its front once it is open, then the control socket.
    void open()
    {
        Ports& p = ports_.emplace();
        for (const std::string& name : names_) {
            p.agents.push_back(std::make_unique<PortAgent>(sched_, rig_.vcomm(), name));
            p.agents.back()->start();
        }
        rig_.machine().RunUntil([&] {
            if (checkFiles()) return true;
            for (auto& a : p.agents)
                if (!a->opened() && !a->finished()) return false;
            return true;
        },
                                10 * kernel::kSec);
        for (size_t i = 0; i < p.agents.size() && !quit_; ++i) {
            PortAgent& a = *p.agents[i];
            if (!a.opened())
                throw std::runtime_error(fmt::format("cannot open {} (error {})", names_[i], a.openError()));
            ComFrontOptions fo;
            fo.pty = o_.pty;
            fo.linkDir = o_.linkDir;
            if (o_.rfc2217) fo.rfc2217Port = *o_.rfc2217 == 0 ? 0 : *o_.rfc2217 + i;
            p.fronts.push_back(std::make_unique<ComFront>(sched_, a, fo));
            a.attach(p.fronts.back().get());
        }
        std::vector<ControlPort> controlPorts(p.fronts.size());
        for (size_t i = 0; i < p.fronts.size(); ++i) {
            if (p.fronts[i]->pty()) controlPorts[i].pty = p.fronts[i]->pty()->slavePath();
            controlPorts[i].tcp = p.fronts[i]->tcpPort();
            if (i < farEnds_.size()) controlPorts[i].farStream = &farEnds_[i]->stream();
        }
        control_.emplace(sched_, rig_, std::move(controlPorts), o_.control);
    }

    // The port lines go out once every port is served, so a failure prints none of them.
    void announce()
    {
        if (quit_) return;
        const auto& fronts = ports_->fronts;
        for (size_t i = 0; i < fronts.size(); ++i) {
            std::string line = fronts[i]->describe();
            if (i < farEnds_.size()) line += " far-end " + farEnds_[i]->pty().slavePath();
            fmt::print("{}\n", line);
        }
        fmt::print("control {}\n", control_->path().string());
        fmt::print("ready\n");
        std::fflush(stdout);
    }

    // Runs until a signal or a file error, serving the control socket between turns.
    void serve()
    {
        if (!quit_) writeStatus();
        while (!checkFiles()) {
            rig_.machine().RunUntil([&] { return checkFiles() || control_->pending(); }, 20 * kernel::kMs);
            control_->serve();
            writeStatus();
        }
    }

    // The status file is replaced whole each time the state changes; a reader never sees a
    // part of it. It is not flushed to the disk each time: it describes this run only.
    void writeStatus()
    {
        if (o_.statusFile.empty() || !fileError_.empty()) return;
        const auto j = statusOf(rig_);
        std::string s = j.dump();
        if (s == lastStatus_) return;
        lastStatus_ = std::move(s);
        try {
            files::replace(o_.statusFile, j.dump(2) + "\n", files::Sync::None);
        } catch (const std::runtime_error& e) {
            fileError_ = e.what();
        }
    }

    // Orderly end: ports closed by their holders, converters unplugged, driver unloaded.
    int stop()
    {
        fmt::print("stopping\n");
        const bool closed = closePorts();
        const auto stops = rig_.shutdown();
        if (!closed) fmt::print("a port did not close cleanly\n");
        for (const auto& s : stops)
            fmt::print("leak or violation: {} {} at {}\n", kernel::StopKindName(s.kind), s.object, s.site);
        if (stops.empty()) fmt::print("no leaks\n");
        if (!rig_.lineCaptureNote().empty()) fmt::print("{}\n", rig_.lineCaptureNote());
        std::fflush(stdout);
        if (!rig_.saveError().empty()) std::cerr << "wqn run: " << rig_.saveError() << "\n";
        return closed && stops.empty() && fileError_.empty() && rig_.saveError().empty() ? 0 : 1;
    }

    // Every holder closes its port at once; true if all did so cleanly within 5 s. The
    // ports are gone afterwards.
    bool closePorts()
    {
        auto& agents = ports_->agents;
        for (auto& a : agents) a->stop();
        rig_.machine().RunUntil([&] {
            for (auto& a : agents)
                if (!a->finished()) return false;
            return true;
        },
                                5 * kernel::kSec);
        bool closed = true;
        for (auto& a : agents) closed &= a->finished() && a->closedCleanly();
        ports_.reset();
        return closed;
    }

    const RunOptions& o_;
    Rig& rig_;
    kernel::Scheduler& sched_;
    bool quit_ = false;
    std::string fileError_;
    std::string lastStatus_;
    Fd signalFd_;
    Watch signals_;
    std::vector<std::unique_ptr<FarEnd>> farEnds_;
    std::vector<std::string> names_;
    std::optional<ControlServer> control_;
    std::optional<Ports> ports_;
};

}  // namespace

int runRun(const RunOptions& o)
{
    Fd signals = blockSignals();
    // A status file that cannot be a regular file is refused before anything starts.
    if (!o.statusFile.empty()) files::writeTarget(o.statusFile);
    Rig rig(rigOptions(o));
    rig.scheduler().setLead(kLead);
    RunSession session(o, rig, std::move(signals));
    return session.run();
}

}  // namespace wqn::front
