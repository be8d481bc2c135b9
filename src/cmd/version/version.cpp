/*
 * Reports how the executable was built, as plain text, JSON or YAML. CurrentBuild collects the
 * build macros and the platform into a BuildInfo, RenderVersion turns such a value into text
 * without touching the console, and Run joins the two and writes the result to standard output.
 * Keeping the rendering apart lets it be called with made-up build information.
 */
#include "cmd/version/version.h"

#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include <fmt/format.h>

#include "cmd/common/leaf.h"
#include "console/output.h"
#include "version_info.h"

namespace lumadm::cmd {

namespace {

// The branch is picked while compiling, so the text names the architecture the program was built
// for, not the one it finds at run time. The "linux" part is fixed.
std::string Platform() {
#if defined(__x86_64__)
  return "linux/amd64";
#elif defined(__aarch64__)
  return "linux/arm64";
#else
  return "linux/unknown";
#endif
}

// Needs no cluster, so it has none of the connection flags.
struct VersionOptions {
  std::string output;
  bool short_form = false;
  // Kept by Complete because Run takes no parameters but has to refuse stray arguments.
  std::vector<std::string> args;

  void AddFlags(cli::FlagSet& f) {
    f.String("output", 'o', &output, "", "Output format. One of: json|yaml");
    f.Bool("short", 0, &short_form, false, "Print just the version number");
  }
  Result<> Complete(cli::Command&, const std::vector<std::string>& a) {
    args = a;
    return {};
  }
  Result<> Run() {
    if (!args.empty()) return Failf("version takes no arguments, got \"{}\"", args.front());
    console::Write(console::Target::Stdout, TRY(RenderVersion(CurrentBuild(), output, short_form)));
    return {};
  }
};

}  // namespace

BuildInfo CurrentBuild() {
  return BuildInfo{
      .version = LUMADM_VERSION,
      .commit = LUMADM_GIT_COMMIT,
      .build_date = LUMADM_BUILD_DATE,
      .compiler = LUMADM_COMPILER,
      .static_build = LUMADM_STATIC_BUILD,
      .platform = Platform(),
  };
}

Result<std::string> RenderVersion(const BuildInfo& info, const std::string& output, bool short_form) {
  // This check comes before the format is looked at, so --short with -o xml reports the conflict
  // and not the unknown format.
  if (short_form && !output.empty()) return Fail("--short and --output are mutually exclusive");
  if (short_form) return info.version + "\n";
  if (output.empty()) {
    return fmt::format(
        "Version:    {}\nCommit:     {}\nBuild date: {}\nCompiler:   {}\nStatic:     {}\nPlatform:   {}\n",
        info.version, info.commit, info.build_date, info.compiler, info.static_build ? "yes" : "no", info.platform);
  }
  if (output == "json") {
    // ordered_json keeps the keys in the order written here; the plain json type would sort them
    // by name.
    nlohmann::ordered_json j = {{"version", info.version},     {"commit", info.commit},
                                {"buildDate", info.build_date}, {"compiler", info.compiler},
                                {"static", info.static_build},  {"platform", info.platform}};
    return j.dump(2) + "\n";
  }
  if (output == "yaml") {
    YAML::Emitter e;
    e << YAML::BeginMap;
    // Texts are double-quoted so that a commit made of digits alone, such as 1234567, is not read
    // back as a number. The static field stays unquoted to remain a boolean.
    e << YAML::Key << "version" << YAML::Value << YAML::DoubleQuoted << info.version;
    e << YAML::Key << "commit" << YAML::Value << YAML::DoubleQuoted << info.commit;
    e << YAML::Key << "buildDate" << YAML::Value << YAML::DoubleQuoted << info.build_date;
    e << YAML::Key << "compiler" << YAML::Value << YAML::DoubleQuoted << info.compiler;
    e << YAML::Key << "static" << YAML::Value << info.static_build;
    e << YAML::Key << "platform" << YAML::Value << YAML::DoubleQuoted << info.platform;
    e << YAML::EndMap;
    return std::string(e.c_str()) + "\n";
  }
  // The comparison is exact, so "JSON" in capitals ends here too.
  return Failf("--output must be 'json' or 'yaml', not \"{}\"", output);
}

std::unique_ptr<cli::Command> NewVersionCmd(const Streams& streams) {
  LeafSpec spec{
      .use = "version [flags]",
      .short_desc = "print the version of lumadm and how it was built",
      .example = "\n\t# the version, commit, build date, compiler and kind of link\n\tlumadm version\n\n\t"
                 "# the version alone\n\tlumadm version --short\n\n\t"
                 "# for scripts\n\tlumadm version -o json",
      .silence_usage = true,
  };
  return NewLeaf(spec, std::make_shared<VersionOptions>(), streams);
}

}  // namespace lumadm::cmd
