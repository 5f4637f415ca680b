// The wqn subcommands and their options, as the command line fills them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace wqn::front {

enum class CableKind { Loopback, NullModem, Pty };

// --line-capture FILE and --line-capture-limit SIZE, shared by demo, run and scenario.
struct LineCaptureOptions {
    std::filesystem::path file;       // empty: none
    uint64_t limit = 256ull << 20;    // bytes
};

struct DemoOptions {
    unsigned converters = 2;       // null-modem pairs of them
    std::optional<unsigned> controllers;  // USB host controllers; default: defaultControllers()
    uint64_t bytes = 1 << 20;      // each way
    uint32_t baud = 115200;
    bool corruptForTest = false;   // flips one received byte so the check must fail
    std::optional<bool> progress;  // bars (true) or lines (false); default: bars on a terminal
    std::filesystem::path capture;
    LineCaptureOptions lineCapture;
    bool trace = false;
};

struct RunOptions {
    unsigned converters = 1;
    std::optional<unsigned> controllers;  // USB host controllers; default: defaultControllers()
    CableKind cable = CableKind::Loopback;
    std::optional<std::filesystem::path> linkDir;
    std::optional<unsigned> rfc2217;   // first TCP port; 0 picks free ones
    bool pty = true;
    std::filesystem::path registry;
    std::filesystem::path capture;
    std::filesystem::path statusFile;  // converter line state, rewritten as it changes
    std::filesystem::path control;     // control socket; empty: one in a private directory
    LineCaptureOptions lineCapture;
    bool trace = false;
};

// wqn ctl: one request to a running `wqn run`.
struct CtlOptions {
    std::filesystem::path control;  // empty: $WQN_CONTROL, else the one run found
    std::string verb;               // status, watch, plug, unplug, cable, fault, clear-faults
    std::string port;
    bool json = false;              // watch: the raw event lines
    std::string cable;              // cable, plug --cable
    std::string peer;               // cable PORT null-modem PEER
    std::string kind, endpoint;     // fault
    std::optional<unsigned> count, skip, request;
    std::string serial, expect;     // plug
    std::optional<unsigned> vid, pid, packet;
};

struct ScenarioOptions {
    std::filesystem::path file;
    LineCaptureOptions lineCapture;
    unsigned controllers = 2;
    bool trace = false;
    std::filesystem::path capture;
    unsigned explore = 0;          // explored schedules to run (0: none)
    std::optional<uint64_t> seed;  // the first seed explored, or the one schedule to replay
};

// Each returns the process exit code: 0 success, 1 failure; setup errors throw
// std::runtime_error with a one-line message.
int runDemo(const DemoOptions& options);
int runRun(const RunOptions& options);
int runScenario(const ScenarioOptions& options);
int runCtl(const CtlOptions& options);

// Parses the command line and runs the subcommand: exit code 0 on success, 1 when the run
// failed, 2 for a usage error (message on stderr in one line).
int runCommandLine(int argc, char** argv);

}  // namespace wqn::front
