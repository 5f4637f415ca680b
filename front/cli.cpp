// The wqn command line: subcommands and their options with CLI11.
#include <CLI/CLI.hpp>

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <map>

#include "front/commands.h"
#include "front/line_capture.h"

namespace wqn::front {

namespace {

// A file we are to write: its directory must exist and be writable.
std::string writableFile(const std::string& path) {
    // CLI11 reads the returned string as the verdict: empty means accepted, anything else is the
    // error text shown to the user.
    const std::filesystem::path p(path);
    // A bare name such as "out.vcd" has an empty parent path, which is no directory; "." makes the
    // check look at the working directory.
    const std::filesystem::path dir = p.has_parent_path() ? p.parent_path() : std::filesystem::path(".");
    // With an error_code the filesystem calls return false instead of throwing, so a path that
    // cannot be examined ends in one of the messages below.
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) return "directory " + dir.string() + " does not exist";
    if (std::filesystem::is_directory(p, ec)) return path + " is a directory";
    // An existing file is judged by its own write permission, since it will be overwritten; a new
    // one by its directory's, since an entry must be created there. Nothing is created or opened
    // here.
    if (std::filesystem::exists(p, ec) ? ::access(p.c_str(), W_OK) != 0 : ::access(dir.c_str(), W_OK) != 0)
        return "cannot write " + path;
    return {};
}

// The second argument is the description CLI11 shows for the option's value in the help.
const CLI::Validator WritableFile(writableFile, "FILE");
// Here the path itself must already be a directory, because files are to be made inside it; it is
// not created when absent.
const CLI::Validator WritableDir(
    [](const std::string& path) -> std::string {
        std::error_code ec;
        if (!std::filesystem::is_directory(path, ec)) return "directory " + path + " does not exist";
        if (::access(path.c_str(), W_OK) != 0) return "cannot write in " + path;
        return {};
    },
    "DIR");

// --line-capture and --line-capture-limit on a subcommand.
void addLineCapture(CLI::App& cmd, LineCaptureOptions& o) {
    // CLI11 keeps a reference to o.file and writes it during the parse, so o must outlive
    // app.parse. The callers pass members of structs that are locals of runCommandLine.
    cmd.add_option("--line-capture", o.file, "Write each converter's serial line (TX, RX, RTS, CTS, DTR, DSR, DCD, RI) "
                                             "to FILE as a Value Change Dump, when wqn ends")
        ->check(WritableFile);
    // The callback runs only when the option is given; otherwise o.limit keeps the default of its
    // struct. The lambda holds o by reference and runs after this function has returned, under the
    // same lifetime rule as the file option.
    cmd.add_option_function<std::string>(
           "--line-capture-limit",
           [&o](const std::string& v) {
               const auto n = parseSize(v);
               // Text that parseSize rejects and sizes below the minimum end alike: 4095 is
               // refused, 4096 accepted. ValidationError is a ParseError, so it reaches the user
               // through the handler around app.parse.
               if (!n || *n < 4096) throw CLI::ValidationError("--line-capture-limit", "a size of at least 4096 bytes (4096, 64K, 100M, 1G), not " + v);
               o.limit = *n;
           },
           "Stop the line capture cleanly at this size (default 256M)")
        ->type_name("SIZE");
}

}  // namespace

// Works in two stages: the parse fills one options struct per subcommand, then the second try
// block checks what spans several options and calls the chosen command. Bad usage returns 2, an
// exception out of a command returns 1, and otherwise the command's own result is the exit code.
int runCommandLine(int argc, char** argv) {
    CLI::App app{"wqn: the WQNWDM.SYS driver on an emulated Windows 98 machine, with emulated "
                 "USB-to-serial converters as COM ports for host programs"};
    app.name("wqn");
    // Exactly one subcommand is accepted; the dispatch at the end relies on this when it falls
    // through to scenario.
    app.require_subcommand(1);
    app.set_help_all_flag("--help-all", "Help for every subcommand");

    // The options below are bound to these fields by reference, so each struct must stay in scope
    // until its command has run.
    DemoOptions demo;
    auto* demoCmd = app.add_subcommand(
        "demo", "Two converters on a null-modem cable move data both ways at once (virtual time); "
                "exit 0 only if every byte arrived intact and nothing leaked");
    // Range accepts odd numbers too; the pairing is checked after the parse.
    demoCmd->add_option("--converters", demo.converters, "Converters, in null-modem pairs")
        ->capture_default_str()->check(CLI::Range(2u, 32u));
    // No default is printed from the field, since the number depends on how many converters there
    // are.
    demoCmd->add_option("--controllers", demo.controllers,
                        "USB host controllers of two root ports each (default: one for every 8 converters, at least 2)")
        ->check(CLI::Range(1u, 16u));
    // The upper bound is 64 << 20, that is 67108864 bytes; both bounds are uint64_t so that the
    // check compares in the type of the larger value.
    demoCmd->add_option("--bytes", demo.bytes, "Bytes each way")->capture_default_str()->check(CLI::Range(uint64_t(1), uint64_t(64) << 20));
    demoCmd->add_option("--baud", demo.baud, "Line rate, 8N1")->capture_default_str()->check(CLI::Range(2u, 115200u));
    demoCmd->add_option("--capture", demo.capture, "Write the USB traffic to FILE (USBPcap)")->check(WritableFile);
    addLineCapture(*demoCmd, demo.lineCapture);
    demoCmd->add_flag("--trace", demo.trace, "Show the driver's kernel debugger output");
    // Two flags feed one setting with three states: bars, lines, or neither, which leaves
    // demo.progress as its struct set it.
    bool bars = false, lines = false;
    demoCmd->add_flag("--progress-bars", bars, "Progress bars even when not on a terminal");
    demoCmd->add_flag("--progress-lines", lines, "Plain progress lines even on a terminal")->excludes("--progress-bars");
    demoCmd->add_flag("--corrupt-for-test", demo.corruptForTest)->group("");  // hidden

    RunOptions run;
    auto* runCmd = app.add_subcommand(
        "run", "COM ports on the host in real time, as ptys and RFC 2217 servers, until SIGINT or SIGTERM");
    runCmd->add_option("--converters", run.converters, "Converters to plug in (behind hubs when the root ports run out)")
        ->capture_default_str()->check(CLI::Range(1u, 32u));
    runCmd->add_option("--controllers", run.controllers,
                       "USB host controllers of two root ports each (default: one for every 8 converters, at least 2)")
        ->check(CLI::Range(1u, 16u));
    // Kept as text so that IsMember can check it; it becomes a CableKind after the parse.
    std::string cable = "loopback";
    runCmd->add_option("--cable", cable, "Far end of each converter: loopback plug, null-modem cable "
                                         "pairing converters, or a host pty another program plays")
        ->capture_default_str()->check(CLI::IsMember({"loopback", "null-modem", "pty"}));
    runCmd->add_option("--link-dir", run.linkDir, "Make DIR/COM3 ... symlinks to the ptys")->check(WritableDir);
    runCmd->add_option("--rfc2217", run.rfc2217, "Serve COM ports over RFC 2217 on 127.0.0.1:PORT, PORT+1 ... (0: free ports)")
        ->check(CLI::Range(0u, 65535u));
    // The flag is negative while run.pty is positive; it is inverted at dispatch.
    bool noPty = false;
    runCmd->add_flag("--no-pty", noPty, "Do not expose the ports as ptys (needs --rfc2217)");
    runCmd->add_option("--registry", run.registry, "Keep the machine's registry in FILE (COM numbers stay)")->check(WritableFile);
    runCmd->add_option("--capture", run.capture, "Write the USB traffic to FILE (USBPcap)")->check(WritableFile);
    runCmd->add_option("--control", run.control, "Listen for wqn ctl on this Unix socket (default: in a private "
                                                 "directory; its path is printed with the port lines)")->check(WritableFile);
    runCmd->add_option("--status-file", run.statusFile, "Keep each converter's line state in FILE (JSON)")->check(WritableFile);
    addLineCapture(*runCmd, run.lineCapture);
    runCmd->add_flag("--trace", run.trace, "Show the driver's kernel debugger output");

    CtlOptions ctl;
    auto* ctlCmd = app.add_subcommand("ctl", "Drive a running wqn run through its control socket: show its ports, "
                                             "watch its events, plug and unplug converters, change cables, inject faults");
    ctlCmd->add_option("--control", ctl.control, "The run's control socket (default: $WQN_CONTROL, else the one "
                                                 "running wqn run of this user)");
    ctlCmd->require_subcommand(1);
    struct CtlVerb {
        const char* name;
        const char* help;
    };
    // These names are also the keys used with ctlVerbs below. A verb renamed here but not there
    // would make operator[] insert a null pointer, which the next call would dereference.
    const CtlVerb verbs[] = {
        {"status", "A table of the ports: COM name, pty, RFC 2217 address, line settings, modem lines, bytes each way, line errors, USB state"},
        {"watch", "Print the run's events as they come, one line each, until it ends"},
        {"unplug", "Pull converter PORT out of the USB port"},
        {"plug", "Plug converter PORT back in"},
        {"cable", "Change the cable of converter PORT: loopback, none, pty (its far-end pty), null-modem PEER"},
        {"fault", "Make the bus fail converter PORT's pipe ENDPOINT (status, data-in, data-out, control) with KIND (stall, error, ignore-cancel, remove)"},
        {"clear-faults", "Take back the faults still waiting on converter PORT"},
    };
    // The App objects belong to ctlCmd; the map only borrows pointers, to add options to a verb
    // and later to find which one was parsed.
    std::map<std::string, CLI::App*> ctlVerbs;
    for (const CtlVerb& v : verbs) {
        auto* cmd = ctlCmd->add_subcommand(v.name, v.help);
        ctlVerbs[v.name] = cmd;
        // These two concern the whole run, so they take no port. The conversion to std::string
        // makes this a comparison of text, not of pointers.
        if (std::string(v.name) != "status" && std::string(v.name) != "watch")
            cmd->add_option("port", ctl.port, "COM name (COM3) or converter number (1)")->required();
    }
    ctlVerbs["watch"]->add_flag("--json", ctl.json, "The raw JSON lines of the events");
    // The plug and cable verbs both write ctl.cable; they cannot collide, since just one verb is
    // parsed.
    ctlVerbs["plug"]->add_option("--cable", ctl.cable, "Plug this cable in first")
        ->check(CLI::IsMember({"loopback", "none", "pty", "null-modem"}));
    ctlVerbs["plug"]->add_option("--serial", ctl.serial, "Come back as another device with this serial number");
    ctlVerbs["plug"]->add_option("--vid", ctl.vid, "... with this vendor ID")->check(CLI::Range(0u, 0xFFFFu));
    ctlVerbs["plug"]->add_option("--pid", ctl.pid, "... with this product ID")->check(CLI::Range(0u, 0xFFFFu));
    ctlVerbs["plug"]->add_option("--packet", ctl.packet, "... with bulk packets of this size")->check(CLI::Range(0u, 0x7FFu));
    ctlVerbs["plug"]->add_option("--expect", ctl.expect, "Fail unless it gets this COM name (or none)");
    // Positionals fill in the order they were added, and port was added in the loop above: "cable
    // COM3 null-modem COM4" gives port, kind and peer in turn.
    ctlVerbs["cable"]->add_option("kind", ctl.cable, "loopback, none, pty or null-modem")->required()
        ->check(CLI::IsMember({"loopback", "none", "pty", "null-modem"}));
    // Optional for the parser, because only one kind of cable needs it; the dispatch checks the
    // combination.
    ctlVerbs["cable"]->add_option("peer", ctl.peer, "The converter at the other end of a null-modem cable");
    ctlVerbs["fault"]->add_option("kind", ctl.kind, "stall, error, ignore-cancel or remove")->required()
        ->check(CLI::IsMember({"stall", "error", "ignore-cancel", "remove"}));
    ctlVerbs["fault"]->add_option("endpoint", ctl.endpoint, "status, data-in, data-out or control")->required()
        ->check(CLI::IsMember({"status", "data-in", "data-out", "control"}));
    ctlVerbs["fault"]->add_option("--count", ctl.count, "Transfers that fail (default 1)");
    ctlVerbs["fault"]->add_option("--skip", ctl.skip, "Transfers that pass first (default 0)");
    ctlVerbs["fault"]->add_option("--request", ctl.request, "Control pipe only: just this vendor request")->check(CLI::Range(0u, 255u));

    ScenarioOptions scenario;
    auto* scenarioCmd = app.add_subcommand("scenario", "Run a scenario file step by step in virtual time");
    scenarioCmd->add_option("file", scenario.file, "Scenario file")->required()->check(CLI::ExistingFile);
    addLineCapture(*scenarioCmd, scenario.lineCapture);
    scenarioCmd->add_flag("--trace", scenario.trace, "Show the driver's kernel debugger output");
    scenarioCmd->add_option("--capture", scenario.capture, "Write the USB traffic to FILE (USBPcap)")->check(WritableFile);
    scenarioCmd->add_option("--explore", scenario.explore,
                            "Run the scenario under N explored schedules (interrupts taken at other points); "
                            "a failure names the seed that replays it")
        ->check(CLI::Range(1u, 1000000u));
    scenarioCmd->add_option("--seed", scenario.seed, "Replay the explored schedule of seed S (with --explore: the first seed)");
    scenarioCmd->add_option("--controllers", scenario.controllers, "USB host controllers of two root ports each")
        ->capture_default_str()->check(CLI::Range(1u, 16u));

    try {
        // Both help classes derive from ParseError, so their handlers must come first, or a
        // request for help would be reported as a usage error.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::string what = e.what();
        // Without a subcommand CLI11 only says that one is required, even when the first
        // word was a misspelt one or an unknown option: name that word instead.
        if (dynamic_cast<const CLI::RequiredError*>(&e) && app.get_subcommands().empty() && argc > 1) {
            // The empty list of parsed subcommands tells this case from a required option missing
            // inside a subcommand, which keeps CLI11's own message. "wqn dmeo" becomes "unknown
            // subcommand dmeo".
            const std::string first = argv[1];
            what = first.starts_with('-') ? "unknown option " + first
                                          : "unknown subcommand " + first;
        }
        // The same for wqn ctl and its verbs.
        if (dynamic_cast<const CLI::RequiredError*>(&e) && ctlCmd->parsed() && ctlCmd->get_subcommands().empty()) {
            std::string word;
            // Looks for the first word after ctl that is neither --control nor its value. In "wqn
            // ctl --control sock stauts" the option is at index 2, its value at 3 is stepped over,
            // and the word found is "stauts". If ctl is the last word, the loop finds nothing and
            // word stays empty.
            for (int k = 1; k + 1 < argc && word.empty(); ++k) {
                if (std::string(argv[k]) != "ctl") continue;
                for (int m = k + 1; m < argc && word.empty(); ++m) {
                    const std::string a = argv[m];
                    // The value stands in a separate argument here, so it is skipped too;
                    // otherwise the socket path would be named as the unknown verb.
                    if (a == "--control") ++m;
                    else if (!a.starts_with("--control=")) word = a;
                }
            }
            what = word.empty() ? "ctl needs a verb: status, watch, plug, unplug, cable, fault, clear-faults"
                   : word.starts_with('-') ? "unknown option " + word + " of wqn ctl"
                                           : "unknown ctl verb " + word + " (status, watch, plug, unplug, cable, fault, clear-faults)";
            // Returns from here rather than falling through, so that the hint points to the help
            // of ctl and not to that of wqn.
            std::cerr << "wqn: " << what << " (see wqn ctl --help)\n";
            return 2;
        }
        std::cerr << "wqn: " << what << " (see wqn --help)\n";
        return 2;
    }

    try {
        // An App converts to true when it was parsed, so these tests select the one subcommand
        // given.
        if (*ctlCmd) {
            // The parse has already insisted on exactly one verb, so one entry of the map matches.
            for (const auto& [name, cmd] : ctlVerbs)
                if (*cmd) ctl.verb = name;
            // True when just one of the two holds: null-modem without a peer, or another cable
            // with one. Null-modem with a peer gives true != true and passes, as does loopback
            // without one.
            if (ctl.verb == "cable" && (ctl.cable == "null-modem") != !ctl.peer.empty()) {
                std::cerr << "wqn ctl cable: a null-modem cable needs the PEER converter, the others none\n";
                return 2;
            }
            return runCtl(ctl);
        }
        if (*demoCmd) {
            if (demo.converters % 2 != 0) {
                std::cerr << "wqn demo: --converters makes null-modem pairs; it must be even\n";
                return 2;
            }
            // The parser refuses both flags together, so the order of these two lines does not
            // matter.
            if (bars) demo.progress = true;
            if (lines) demo.progress = false;
            return runDemo(demo);
        }
        if (*runCmd) {
            run.pty = !noPty;
            // Tests whether --rfc2217 was given, not its value: port 0 counts as given and is
            // enough to reach the COM ports.
            if (!run.pty && !run.rfc2217) {
                std::cerr << "wqn run: --no-pty without --rfc2217 leaves the COM ports unreachable\n";
                return 2;
            }
            // IsMember has limited the text to three words, so whatever is left after two
            // comparisons is loopback.
            run.cable = cable == "null-modem" ? CableKind::NullModem : cable == "pty" ? CableKind::Pty : CableKind::Loopback;
            if (run.cable == CableKind::NullModem && run.converters % 2 != 0) {
                std::cerr << "wqn run: --cable null-modem pairs converters; --converters must be even\n";
                return 2;
            }
            // The ports are consecutive, so the last one is the first plus the count minus one:
            // 65530 with 6 converters ends at 65535 and passes, with 7 it would need 65536. Zero
            // is exempt, as free ports are then picked.
            if (run.rfc2217 && *run.rfc2217 != 0 && *run.rfc2217 + run.converters - 1 > 65535) {
                std::cerr << "wqn run: --rfc2217 " << *run.rfc2217 << " leaves no room for " << run.converters << " ports\n";
                return 2;
            }
            return runRun(run);
        }
        // The only subcommand left once the three above are ruled out.
        return runScenario(scenario);
    } catch (const std::exception& e) {
        // Names the subcommand that threw, testing in turn with scenario as the remainder, as the
        // dispatch does.
        std::cerr << "wqn " << (*demoCmd ? "demo" : *runCmd ? "run" : *ctlCmd ? "ctl" : "scenario") << ": " << e.what() << "\n";
        return 1;
    }
}

}  // namespace wqn::front
