/*
 * Checks the version output at two levels. The first test renders a fixed BuildInfo in every
 * format and compares the result; the second runs the whole command tree through cli::Execute and
 * looks at the exit status, the error text and the captured console output.
 */
#include "cmd/version/version.h"

#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "cli/execute.h"
#include "cmd/root.h"
#include "console/testing.h"

namespace lumadm::cmd {
namespace {

// Fixed values keep the expected texts independent of how the test program itself was built.
const BuildInfo kInfo{
    .version = "v1.2.3-4-gabcdef0-dirty",
    .commit = "abcdef0123456789abcdef0123456789abcdef01",
    .build_date = "2026-01-02T03:04:05Z",
    .compiler = "g++ 12.2.0",
    .static_build = true,
    .platform = "linux/amd64",
};

TEST(RenderVersion, Formats) {
  EXPECT_EQ(*RenderVersion(kInfo, "", false),
            "Version:    v1.2.3-4-gabcdef0-dirty\n"
            "Commit:     abcdef0123456789abcdef0123456789abcdef01\n"
            "Build date: 2026-01-02T03:04:05Z\n"
            "Compiler:   g++ 12.2.0\n"
            "Static:     yes\n"
            "Platform:   linux/amd64\n");
  EXPECT_EQ(*RenderVersion(kInfo, "", true), "v1.2.3-4-gabcdef0-dirty\n");

  // Both machine formats carry the same typed fields.
  auto check = [](const std::string& format, const nlohmann::json& got) {
    // Comparing parsed values ignores spacing and key order but still tells the boolean true from
    // the text "true".
    EXPECT_EQ(got, nlohmann::json::parse(R"({"version":"v1.2.3-4-gabcdef0-dirty",
      "commit":"abcdef0123456789abcdef0123456789abcdef01","buildDate":"2026-01-02T03:04:05Z",
      "compiler":"g++ 12.2.0","static":true,"platform":"linux/amd64"})"))
        << format;
  };
  check("json", nlohmann::json::parse(*RenderVersion(kInfo, "json", false)));
  YAML::Node y = YAML::Load(*RenderVersion(kInfo, "yaml", false));
  // The YAML document is rebuilt as JSON so that one check serves both formats.
  nlohmann::json from_yaml;
  for (auto it : y) {
    auto key = it.first.as<std::string>();
    if (key == "static") {
      from_yaml[key] = it.second.as<bool>();
    } else {
      // Quoted, so a version or commit of digits alone stays a text.
      EXPECT_EQ(it.second.Tag(), "!") << key;
      from_yaml[key] = it.second.as<std::string>();
    }
  }
  check("yaml", from_yaml);
}

TEST(VersionCommand, RunsAndRefusesBadFlags) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"version", "--short"}, 0, ""},
      {{"version", "-o", "xml"}, 1, "Error: --output must be 'json' or 'yaml', not \"xml\"\n"},
      {{"version", "--short", "-o", "json"}, 1, "Error: --short and --output are mutually exclusive\n"},
      {{"version", "extra"}, 1, "Error: version takes no arguments, got \"extra\"\n"},
  };
  // Each case gets its own command tree, since parsed flags stay in the options objects and
  // --short would otherwise carry over into the next case.
  for (const auto& c : cases) {
    console::ScopedCapture capture;
    auto root = NewRootCmd(Streams{});
    std::ostringstream out, err;
    EXPECT_EQ(cli::Execute(*root, c.args, out, err), c.status) << c.args.back();
    EXPECT_EQ(err.str(), c.err) << c.args.back();
    if (c.status == 0) {
      // The version goes through console::Write, so it shows up in the capture and not in the out
      // stream given to Execute.
      EXPECT_EQ(capture.Out(), CurrentBuild().version + "\n");
    }
  }
}

}  // namespace
}  // namespace lumadm::cmd
