// wqn run: COM ports of the emulated machine for host programs, in real time.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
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

const char* parityName(device::Parity p) {
    switch (p) {
    case device::Parity::Odd: return "O";
    case device::Parity::Even: return "E";
    case device::Parity::Mark: return "M";
    case device::Parity::Space: return "S";
    default: return "N";
    }
}

const char* stopName(device::StopBits s) {
    return s == device::StopBits::Two ? "2" : s == device::StopBits::OneAndHalf ? "1.5" : "1";
}

// The converters' line state as JSON, keyed by COM name.
nlohmann::json statusOf(Rig& rig) {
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

}  // namespace

int runRun(const RunOptions& o) {
    // SIGINT and SIGTERM end the run through a descriptor the machine watches.
    sigset_t sigs;
    sigemptyset(&sigs);
    sigaddset(&sigs, SIGINT);
    sigaddset(&sigs, SIGTERM);
    sigprocmask(SIG_BLOCK, &sigs, nullptr);
    Fd sigFd(::signalfd(-1, &sigs, SFD_NONBLOCK | SFD_CLOEXEC));
    if (!sigFd) throw std::system_error(errno, std::generic_category(), "signalfd");
    ::signal(SIGPIPE, SIG_IGN);

    // A status file that cannot be a regular file is refused before anything starts.
    if (!o.statusFile.empty()) files::writeTarget(o.statusFile);
    RigOptions ro;
    ro.clock = kernel::ClockMode::Real;
    ro.registryFile = o.registry;
    ro.capture = o.capture;
    ro.trace = o.trace;
    ro.lineCapture = o.lineCapture.file;
    ro.lineCaptureLimit = o.lineCapture.limit;
    ro.controllers = o.controllers.value_or(defaultControllers(o.converters));
    Rig rig(ro);
    auto& sched = rig.scheduler();
    sched.setLead(kLead);

    // The signals are heard from here on, while the converters come up as well.
    bool quit = false;
    Watch sigWatch(sched, sigFd.get(), [&](uint32_t) {
        signalfd_siginfo si;
        while (::read(sigFd.get(), &si, sizeof si) == ssize_t(sizeof si)) quit = true;
    });
    sigWatch.set(true, false);
    // A file that can no longer be written ends the run at once, with exit status 1.
    std::string fileError;
    auto checkFiles = [&] {
        if (fileError.empty() && !rig.captureError().empty()) fileError = rig.captureError();
        if (!fileError.empty()) quit = true;
        return quit;
    };

    // Cables before plugging in.
    std::vector<std::unique_ptr<device::StreamEnd>> streams;
    std::vector<std::unique_ptr<FarPty>> farPtys;
    for (unsigned i = 0; i < o.converters; ++i) rig.addConverter();
    for (unsigned i = 0; i < o.converters; ++i) {
        switch (o.cable) {
        case CableKind::Loopback: device::plugLoopback(rig.converter(i)); break;
        case CableKind::NullModem:
            if (i % 2 == 1) device::connectNullModem(rig.converter(i - 1), rig.converter(i));
            break;
        case CableKind::Pty: {
            streams.push_back(std::make_unique<device::StreamEnd>());
            device::connectStream(rig.converter(i), *streams.back());
            farPtys.push_back(std::make_unique<FarPty>(*streams.back()));
            break;
        }
        }
    }
    // Each far-end pty moves bytes when its descriptor or its stream has something.
    // The stream's activity arrives in the middle of the converter's line work, so the
    // service runs as a job of its own after it (once, however many calls came).
    struct FarLink {
        FarPty* pty;
        std::unique_ptr<Watch> watch;
        bool queued = false;
        void service() {
            queued = false;
            pty->service();
            watch->set(pty->wantsRead(), pty->wantsWrite());
        }
    };
    std::vector<std::unique_ptr<FarLink>> farLinks;
    for (size_t i = 0; i < farPtys.size(); ++i) {
        auto link = std::make_unique<FarLink>();
        FarLink* l = link.get();
        l->pty = farPtys[i].get();
        l->watch = std::make_unique<Watch>(sched, l->pty->fd(), [l](uint32_t) { l->service(); });
        streams[i]->onActivity = [l, &sched] {
            if (l->queued) return;
            l->queued = true;
            sched.soon([l] { l->service(); });
        };
        l->service();
        farLinks.push_back(std::move(link));
    }

    std::vector<std::string> names;
    const std::vector<unsigned> at = rig.spread(o.converters);
    for (unsigned i = 0; i < o.converters && !checkFiles(); ++i) {
        auto name = rig.plug(i, 10 * kernel::kSec, [&] { return checkFiles(); }, at[i]);
        if (quit) break;
        if (!name) throw std::runtime_error(fmt::format("converter {} got no COM port", i + 1));
        names.push_back(*name);
    }

    std::vector<std::unique_ptr<PortAgent>> agents;
    std::vector<std::unique_ptr<ComFront>> fronts;
    for (size_t i = 0; i < names.size(); ++i) {
        agents.push_back(std::make_unique<PortAgent>(sched, rig.vcomm(), names[i]));
        agents.back()->start();
    }
    rig.machine().RunUntil([&] {
        if (checkFiles()) return true;
        for (auto& a : agents)
            if (!a->opened() && !a->finished()) return false;
        return true;
    }, 10 * kernel::kSec);
    for (size_t i = 0; i < agents.size() && !quit; ++i) {
        if (!agents[i]->opened()) throw std::runtime_error(fmt::format("cannot open {} (error {})", names[i], agents[i]->openError()));
        ComFrontOptions fo;
        fo.pty = o.pty;
        fo.linkDir = o.linkDir;
        if (o.rfc2217) fo.rfc2217Port = *o.rfc2217 == 0 ? 0 : *o.rfc2217 + i;
        fronts.push_back(std::make_unique<ComFront>(sched, *agents[i], fo));
        agents[i]->attach(fronts.back().get());
    }
    std::vector<ControlPort> controlPorts(fronts.size());
    for (size_t i = 0; i < fronts.size(); ++i) {
        if (fronts[i]->pty()) controlPorts[i].pty = fronts[i]->pty()->slavePath();
        controlPorts[i].tcp = fronts[i]->tcpPort();
        if (i < streams.size()) controlPorts[i].farStream = streams[i].get();
    }
    ControlServer control(sched, rig, std::move(controlPorts), o.control);
    // The port lines go out once every port is served, so a failure prints none of them.
    if (!quit) {
        for (size_t i = 0; i < fronts.size(); ++i) {
            std::string line = fronts[i]->describe();
            if (i < farPtys.size()) line += " far-end " + farPtys[i]->slavePath();
            fmt::print("{}\n", line);
        }
        fmt::print("control {}\n", control.path().string());
        fmt::print("ready\n");
        std::fflush(stdout);
    }

    // The status file is replaced whole each time the state changes; a reader never sees a
    // part of it. It is not flushed to the disk each time: it describes this run only.
    std::string lastStatus;
    auto status = [&] {
        if (o.statusFile.empty() || !fileError.empty()) return;
        const auto j = statusOf(rig);
        std::string s = j.dump();
        if (s == lastStatus) return;
        lastStatus = std::move(s);
        try {
            files::replace(o.statusFile, j.dump(2) + "\n", files::Sync::None);
        } catch (const std::runtime_error& e) {
            fileError = e.what();
        }
    };
    if (!quit) status();
    while (!checkFiles()) {
        rig.machine().RunUntil([&] { return checkFiles() || control.pending(); }, 20 * kernel::kMs);
        control.serve();
        status();
    }
    if (!fileError.empty()) {
        std::cerr << "wqn run: " << fileError << "\n";
        std::cerr.flush();
    }

    // Orderly end: ports closed by their holders, converters unplugged, driver unloaded.
    fmt::print("stopping\n");
    for (auto& a : agents) a->stop();
    rig.machine().RunUntil([&] {
        for (auto& a : agents)
            if (!a->finished()) return false;
        return true;
    }, 5 * kernel::kSec);
    bool closed = true;
    for (auto& a : agents) closed &= a->finished() && a->closedCleanly();
    fronts.clear();
    agents.clear();
    for (unsigned i = 0; i < o.converters; ++i) rig.unplug(i);
    for (auto& s : streams) s->onActivity = nullptr;
    farLinks.clear();
    const auto stops = rig.shutdown();
    if (!closed) fmt::print("a port did not close cleanly\n");
    for (const auto& s : stops) fmt::print("leak or violation: {} {} at {}\n", kernel::StopKindName(s.kind), s.object, s.site);
    if (stops.empty()) fmt::print("no leaks\n");
    if (!rig.lineCaptureNote().empty()) fmt::print("{}\n", rig.lineCaptureNote());
    std::fflush(stdout);
    if (!rig.saveError().empty()) std::cerr << "wqn run: " << rig.saveError() << "\n";
    return closed && stops.empty() && fileError.empty() && rig.saveError().empty() ? 0 : 1;
}

}  // namespace wqn::front
