// tshark for the capture tests: whether it is installed, and its text for a capture file.
//
//   if (!HaveTshark())
//       GTEST_SKIP() << "tshark not installed";
//   TsharkOutput out = RunTshark(file, "-V");
#pragma once

#include <filesystem>
#include <string>

namespace wqn::testing {

bool HaveTshark();

// tshark's output (stdout and stderr together) and pclose's status (-1 when it did not start).
struct TsharkOutput {
    int status = -1;
    std::string text;
};

// Runs `tshark -r FILE OPTIONS`; options is one or more tshark options, e.g. "-V" or "-x".
TsharkOutput RunTshark(const std::filesystem::path& file, const std::string& options);

}  // namespace wqn::testing
