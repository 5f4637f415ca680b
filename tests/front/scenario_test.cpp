// Scenario files: each failing step is named by its line, and the run still ends cleanly.
#include <gtest/gtest.h>

#include <sstream>

#include "front/scenario.h"

namespace wqn::front {
namespace {

TEST(Scenario, AFailingStepNamesItsLineAndWhy) {
    struct Case {
        const char* text;
        int line;
        const char* why;
    };
    const Case cases[] = {
        {"plug A cable=loopback\nopen A\nfly A\n", 3, "unknown step 'fly'"},
        {"# comment\n\nplug A cable=loopback expect=COM4\n", 3, "expected COM4, got COM3"},
        {"plug A cable=loopback\nopen A\nset A 9600 8N1\nexpect-line A 9600 7E1\n", 4, "line is 9600 8N1"},
        {"plug A cable=loopback\nopen A\nwrite A \"abc\n", 3, "unterminated string"},
        {"plug A cable=loopback\nopen A\nwrite A hex:0\n", 3, "two digits"},
        {"plug A\nopen A\nset A 9600 8N1\nexpect-modem A CTS\n", 4, "modem status"},
        {"open B\n", 1, "no converter B"},
        {"plug A cable=loopback\nopen A\nset A 9600 8N1\nwrite A \"x\"\nexpect A \"y\" timeout=100\n", 5,
         "expected \"y\""},
        {"plug A cable=loopback\nopen A\nset A 2000000 8N1\n", 3, "refused with error -12"},
        {"plug A\nwait 5 minutes\n", 2, "wait takes"},
        // Numbers too large for what they count are refused, not cut to fit.
        {"plug A cable=loopback\nopen A\nwrite A pattern:99999999999\n", 3, "pattern length must be at most"},
        {"plug A vid=0x16A2F\n", 1, "vid must be at most 65535"},
        {"plug A\nopen A\nset A 4294967296 8N1\n", 3, "baud must be at most"},
        {"plug A\nopen A\nread A -1\n", 3, "count must be a number"},
    };
    for (const auto& c : cases) {
        std::ostringstream log;
        const ScenarioResult r = runScenarioText(c.text, log);
        EXPECT_FALSE(r.ok) << c.text;
        EXPECT_EQ(r.failedLine, c.line) << c.text << log.str();
        EXPECT_NE(r.message.find(c.why), std::string::npos) << r.message;
    }
}

TEST(Scenario, PassingRunEndsWithNothingLeaked) {
    std::ostringstream log;
    const ScenarioResult r = runScenarioText(
        "plug A\nplug B\ncable A null-modem B\nopen A\nopen B\nset A 115200 8N1\nset B 115200 8N1\n"
        "write A pattern:2000\nexpect B pattern:2000\nescape B CLRDTR\nwait 20ms\nexpect-modem A !DSR CTS\n",
        log);
    EXPECT_TRUE(r.ok) << r.message << "\n" << log.str();
    EXPECT_NE(log.str().find("nothing leaked"), std::string::npos);
}

}  // namespace
}  // namespace wqn::front
