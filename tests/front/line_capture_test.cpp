// Line captures of scenarios: the dump is in time order, each wire is the same seen from both
// of its ends, control lines cross the cable as it wires them, and the size limit leaves a
// whole dump.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "front/scenario.h"

namespace wqn::front {
namespace {

struct Change {
    uint64_t t;
    char level;
    bool operator==(const Change&) const = default;
};

struct Dump {
    std::map<std::string, std::vector<Change>> wires;  // by name, $dumpvars first
    bool ordered = true;
    bool complete = false;  // header, $dumpvars and whole lines to the end
};

Dump readDump(const std::filesystem::path& file) {
    std::ifstream f(file);
    std::stringstream ss;
    ss << f.rdbuf();
    const std::string text = ss.str();
    Dump d;
    std::map<std::string, std::string> names;  // id -> name
    std::istringstream in(text);
    std::string line;
    uint64_t t = 0;
    bool body = false;
    while (std::getline(in, line)) {
        std::istringstream w(line);
        std::string a, b, c, id, name;
        if (line.rfind("$var", 0) == 0) {
            w >> a >> b >> c >> id >> name;
            names[id] = name;
            d.wires[name];
        } else if (line == "$enddefinitions $end") {
            body = true;
        } else if (body && !line.empty() && line[0] == '#') {
            const uint64_t next = std::stoull(line.substr(1));
            d.ordered &= next >= t;
            t = next;
        } else if (body && (line[0] == '0' || line[0] == '1')) {
            d.wires[names.at(line.substr(1))].push_back({t, line[0]});
        }
    }
    d.complete = body && !text.empty() && text.back() == '\n';
    return d;
}

class LineCaptureTest : public ::testing::Test {
protected:
    std::filesystem::path file = std::filesystem::temp_directory_path() / ("wqn-line-" + std::to_string(::getpid()) + ".vcd");
    void TearDown() override { std::filesystem::remove(file); }

    std::string run(const std::string& text, uint64_t limit = 256ull << 20) {
        std::ostringstream log;
        const ScenarioResult r = runScenarioText(text, log, false, LineCaptureOptions{file, limit});
        EXPECT_TRUE(r.ok) << log.str();
        return log.str();
    }
};

TEST_F(LineCaptureTest, EachWireIsTheSameFromBothEndsAndControlLinesCrossTheCable) {
    run("plug A\nplug B\ncable A null-modem B\nopen A\nopen B\nset A 9600 7E2\nset B 19200 8N1\n"
        "write A \"hello\"\nwrite B \"world\"\nwait 20ms\nescape A SETBREAK\nwait 5ms\nescape A CLRBREAK\n"
        "escape B CLRDTR\nwait 10ms\n");
    const Dump d = readDump(file);
    ASSERT_TRUE(d.complete);
    EXPECT_TRUE(d.ordered);
    for (const char* pin : {"TX", "RX", "RTS", "CTS", "DTR", "DSR", "DCD", "RI"}) {
        EXPECT_TRUE(d.wires.count(std::string("A_") + pin)) << pin;
        EXPECT_TRUE(d.wires.count(std::string("B_") + pin)) << pin;
    }
    // Start bits, data, parity, stop bits and the break: dozens of edges, the same at both ends.
    EXPECT_GT(d.wires.at("A_TX").size(), 20u);
    EXPECT_EQ(d.wires.at("A_TX"), d.wires.at("B_RX"));
    EXPECT_EQ(d.wires.at("B_TX"), d.wires.at("A_RX"));
    // The break holds A's TX low for 5 ms: the longest low stretch on the wire.
    uint64_t longestLow = 0;
    const auto& tx = d.wires.at("A_TX");
    for (size_t i = 0; i + 1 < tx.size(); ++i)
        if (tx[i].level == '0') longestLow = std::max(longestLow, tx[i + 1].t - tx[i].t);
    EXPECT_GE(longestLow, 49'000u);  // in 100 ns ticks
    EXPECT_LT(longestLow, 80'000u);  // the escapes take a request each
    // B's DTR drop reaches A's DSR and DCD at the same moment; RTS stays on, so does A's CTS.
    const auto& dtr = d.wires.at("B_DTR");
    ASSERT_FALSE(dtr.empty());
    EXPECT_EQ(dtr.back().level, '0');
    // (The end of the scenario unplugs everything; compare the first drop after the open.)
    const auto firstOffAfterOn = [&](const char* name) {
        const auto& w = d.wires.at(name);
        bool on = false;
        for (const Change& c : w) {
            if (c.level == '1') on = true;
            else if (on) return c.t;
        }
        return uint64_t(0);
    };
    EXPECT_EQ(firstOffAfterOn("B_DTR"), firstOffAfterOn("A_DSR"));
    EXPECT_EQ(firstOffAfterOn("B_DTR"), firstOffAfterOn("A_DCD"));
    EXPECT_GT(firstOffAfterOn("A_CTS"), firstOffAfterOn("A_DSR"));  // only at the end
}

TEST_F(LineCaptureTest, TheLimitLeavesAWholeDumpAndSaysWhere) {
    const std::string log = run("plug A cable=loopback\nopen A\nset A 115200 8N1\nwrite A pattern:4000\nwait 500ms\n", 8192);
    EXPECT_NE(log.find("stopped at the limit of 8192 bytes"), std::string::npos) << log;
    EXPECT_LE(std::filesystem::file_size(file), 8192u);
    const Dump d = readDump(file);
    EXPECT_TRUE(d.complete);
    EXPECT_TRUE(d.ordered);
    EXPECT_GT(d.wires.at("A_TX").size(), 100u);
    // Whatever was cut, both ends of the wire were cut at the same moment.
    EXPECT_EQ(d.wires.at("A_TX"), d.wires.at("A_RX"));
}

TEST_F(LineCaptureTest, AConverterPluggedLaterIsInTheDumpUnderItsOwnName) {
    run("plug A cable=loopback\nopen A\nset A 9600 8N1\nwrite A \"x\"\nexpect A \"x\"\nclose A\nunplug A\n"
        "plug A serial=OTHER cable=loopback\nopen A\nset A 9600 8N1\nwrite A \"y\"\nexpect A \"y\"\n");
    const Dump d = readDump(file);
    EXPECT_TRUE(d.ordered);
    ASSERT_TRUE(d.wires.count("A2_TX"));
    EXPECT_FALSE(d.wires.at("A2_TX").empty());
    EXPECT_FALSE(d.wires.at("A_TX").empty());
    // Its wires start with the dump (as they were when it was made) and change only later.
    const auto& a2 = d.wires.at("A2_TX");
    ASSERT_GE(a2.size(), 2u);
    EXPECT_EQ(a2[0].t, 0u);
    EXPECT_GT(a2[1].t, d.wires.at("A_TX").back().t);
}

}  // namespace
}  // namespace wqn::front
