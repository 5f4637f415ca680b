// Scenario files: each failing step is named by its line, and the run still ends cleanly.
#include <gtest/gtest.h>

#include <sstream>

#include "front/report.h"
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
        // Queues larger than the machine's pool are refused cleanly, as on the real machine.
        {"plug A cable=loopback\nopen A rx=4294967295\n", 2, "SetupComm failed"},
        {"plug A cable=loopback\nopen A rx=1073741824\n", 2, "SetupComm failed"},
        // Hubs: what is named must be there, and a hub port must exist and be free.
        {"plug A hub=H\n", 1, "no hub H"},
        {"plug A port=2\n", 1, "port= needs hub="},
        {"plug-hub H ports=5\n", 1, "4 or 7 ports"},
        {"plug-hub H ports=4\nplug A hub=H port=5\n", 2, "port must be at most 4"},
        {"plug-hub H ports=4\nplug A hub=H port=2\nplug B hub=H port=2\n", 3, "port 2 of hub H is in use"},
        {"plug-hub H\nplug-hub H\n", 2, "plugged in already"},
        {"unplug-hub H\n", 1, "hub H is not plugged in"},
        {"plug-hub H\nplug-hub I\nplug-hub J\nplug-hub K\nplug-hub L\n", 5, "did not come up"},
    };
    for (const auto& c : cases) {
        std::ostringstream log;
        const ScenarioResult r = runScenarioText(c.text, log);
        EXPECT_FALSE(r.ok) << c.text;
        EXPECT_EQ(r.failedLine, c.line) << c.text << log.str();
        EXPECT_NE(r.message.find(c.why), std::string::npos) << r.message;
    }
}

TEST(Scenario, UnknownKeysAndValuesAreRefusedAtTheirLine) {
    struct Case {
        const char* text;
        int line;
        const char* why;
    };
    const Case cases[] = {
        {"plug A cable=loopback expct=COM9\n", 1, "unknown key 'expct'"},
        {"plug A cable=loopback\nopen A\nset A 9600 8N1\nwrite A \"x\"\nexpect A \"x\" timout=5\n", 5,
         "unknown key 'timout'"},
        {"plug A cable=loopback\nopen A\nset A 9600 8N1 dtr=of\n", 3, "dtr must be on or off, not 'of'"},
        {"plug A cable=loopback\nopen A\nset A 9600 8N1 rts=0\n", 3, "rts must be on or off"},
        {"plug A\nexpect-outputs A dtr=of\n", 2, "dtr must be on or off"},
        {"plug A\nexpect-outputs A cts=on\n", 2, "unknown key 'cts'"},
        {"plug A cable=loopback\nopen A expect=failed\n", 2, "expect must be fail"},
        {"plug A cable=loopback\nopen A\nclose A expect=ok\n", 3, "expect must be fail"},
        {"plug A expect=COMX\n", 1, "expect must be COMn or none"},
        {"plug A cable=loopback cable=loopback\n", 1, "given twice"},
        {"plug A cable=loopback\nopen A\nwrite A \"x\" slow=1\n", 3, "write takes no keys"},
        {"plug A\nfault A stall status cnt=1\n", 2, "unknown key 'cnt'"},
        {"plug A\nwait 10ms 20ms\n", 2, "wait takes"},
        {"plug A\nunplug A now\n", 2, "unplug A"},
    };
    for (const auto& c : cases) {
        std::ostringstream log;
        const ScenarioResult r = runScenarioText(c.text, log);
        EXPECT_FALSE(r.ok) << c.text;
        EXPECT_EQ(r.failedLine, c.line) << c.text << log.str();
        EXPECT_NE(r.message.find(c.why), std::string::npos) << c.text << r.message;
    }
    // The values listed are taken: DTR really goes off and on again.
    std::ostringstream log;
    const ScenarioResult r = runScenarioText(
        "plug A cable=loopback expect=COM3\nopen A\nset A 9600 8N1 dtr=off rts=on\nwait 20ms\n"
        "expect-outputs A dtr=off rts=on\nset A 9600 8N1 dtr=on\nwait 20ms\nexpect-outputs A dtr=on\n",
        log);
    EXPECT_TRUE(r.ok) << r.message << "\n" << log.str();
}

TEST(Scenario, AFailingStepStillReportsTheTeardown) {
    // The teardown's findings come after the failure, through the same report as at the end
    // of a passing run.
    std::ostringstream log;
    const ScenarioResult r = runScenarioText("plug A cable=loopback\nopen A\nfault A ignore-cancel data-in\n"
                                             "expect A \"never\" timeout=50\n",
                                             log);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.failedLine, 4);
    const std::string text = log.str();
    const size_t failed = text.find("FAILED at line 4");
    ASSERT_NE(failed, std::string::npos) << text;
    EXPECT_NE(text.find("end: ports closed, converters unplugged, driver unloaded, nothing leaked", failed),
              std::string::npos)
        << text;
    EXPECT_TRUE(r.teardown.empty());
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

TEST(Scenario, EventNamesPrintedAreNamesTaken)
{
    // A failed look prints the events seen; those names, given back to the step, are taken
    // and found set.
    const std::string steps =
        "plug A cable=loopback\nopen A\nset A 9600 8N1\nescape A CLRRTS\nwrite A \"x\"\n"
        "expect A \"x\"\nwait 20ms\n";
    std::ostringstream log;
    ScenarioResult r = runScenarioText(steps + "expect-events A !RXCHAR\n", log);
    ASSERT_FALSE(r.ok);
    const std::string prefix = "events were ";
    ASSERT_EQ(r.message.rfind(prefix, 0), 0u) << r.message;
    const std::string seen = r.message.substr(prefix.size());
    EXPECT_NE(seen.find("CTS"), std::string::npos) << seen;
    r = runScenarioText(steps + "expect-events A " + seen + "\n", log);
    EXPECT_TRUE(r.ok) << r.message;
    // Every name a report can print is taken by the step: a name not seen fails as not seen.
    for (const BitName& b : eventBits()) {
        r = runScenarioText("plug A cable=loopback\nopen A\nexpect-events A " + std::string(b.name) + "\n", log);
        if (!r.ok) {
            EXPECT_EQ(r.message.find("unknown"), std::string::npos) << b.name << ": " << r.message;
        }
    }
}

}  // namespace
}  // namespace wqn::front
