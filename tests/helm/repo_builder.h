// A chart repository folder for the helm tests: our stand-in charts
// (tests/helm/charts) packaged with the helm under test, and an index
// carrying their digests.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "helm/repo.h"
#include "util/process.h"

namespace lumadm {

// One chart repository folder: archives packaged with the helm under test and
// an index carrying their digests.
struct RepoBuilder {
  std::filesystem::path dir;
  std::string helm;
  std::vector<std::string> entries;

  // Packages `chart` as `version`; returns the archive's path.
  std::filesystem::path Add(const std::string& chart, const std::string& version, const std::string& digest_override = "") {
    util::ProcessSpec spec{.argv = {helm, "package", (std::filesystem::path(LUMADM_SOURCE_DIR) / "tests/helm/charts" / chart).string(), "--version",
                                    version, "-d", dir.string()}};
    spec.err = util::Stream::Capture;
    spec.env = {"HOME=" + dir.parent_path().string()};
    auto r = util::RunProcess(spec);
    EXPECT_TRUE(r && r->ok()) << chart << " " << version << ": " << (r ? r->err : r.error().message);
    std::filesystem::path archive = dir / (chart + "-" + version + ".tgz");
    std::string digest = digest_override.empty() ? helm::Sha256Hex(ReadArchive(archive)) : digest_override;
    entries.push_back(fmt::format("  - name: {}\n    version: {}\n    urls: [{}]\n    digest: {}\n", chart, version,
                                  archive.filename().string(), digest));
    return archive;
  }
  void WriteIndex(const std::string& chart) {
    std::string text = "apiVersion: v1\nentries:\n  " + chart + ":\n";
    for (const auto& e : entries) text += e;
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "index.yaml", std::ios::binary) << text;
  }
  static std::string ReadArchive(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

}  // namespace lumadm
