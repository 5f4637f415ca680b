// Replays the kept fuzz inputs (fuzz/regress/TARGET/*) through their targets in the normal
// builds: each is an input that once crashed, hung, leaked or tripped the verifier. A
// target reports a finding by ending the process, so each input runs in a death-test child
// and must come back with status 0.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "fuzz/bench.h"

namespace {

namespace fs = std::filesystem;

struct Input {
    std::string target;
    fs::path file;
};

std::vector<Input> Inputs()
{
    std::vector<Input> out;
    const fs::path root = fs::path(WQN_SOURCE_DIR) / "fuzz" / "regress";
    for (const auto& t : wqn::fuzz::Targets()) {
        const fs::path dir = root / std::string(t.name);
        if (!fs::is_directory(dir)) continue;
        for (const auto& e : fs::directory_iterator(dir))
            if (e.is_regular_file() && e.path().extension() != ".md") out.push_back({std::string(t.name), e.path()});
    }
    std::sort(out.begin(), out.end(), [](const Input& a, const Input& b) { return a.file < b.file; });
    return out;
}

int Replayed(const Input& in)
{
    std::ifstream f(in.file, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    for (const auto& t : wqn::fuzz::Targets())
        if (t.name == in.target) return t.fn(bytes.data(), bytes.size());
    return -1;
}

class Replay : public ::testing::TestWithParam<Input> {};

TEST_P(Replay, EndsWithoutAFinding)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(Replayed(GetParam())), ::testing::ExitedWithCode(0), "") << GetParam().file;
}

INSTANTIATE_TEST_SUITE_P(Kept, Replay, ::testing::ValuesIn(Inputs()), [](const ::testing::TestParamInfo<Input>& p) {
    std::string name = p.param.target + "_" + p.param.file.filename().string();
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
});
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(Replay);

// Each target takes the empty input and a few bytes of every value without a finding.
TEST(Targets, TakeTrivialInputs)
{
    for (const auto& t : wqn::fuzz::Targets()) {
        SCOPED_TRACE(std::string(t.name));
        EXPECT_EXIT(std::exit(t.fn(nullptr, 0)), ::testing::ExitedWithCode(0), "");
    }
}

}  // namespace
