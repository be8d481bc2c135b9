// lumadm_fuzz_replay TARGET PATH...: runs each file (a folder: each file in
// it, in name order) through the target once. A crash or sanitizer report
// ends the program, naming the input first.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "fuzz/replay.h"

namespace fs = std::filesystem;

// Resolves the target and every path before running anything, so a wrong name or path returns 2
// with no input run. It returns 0 once every input has gone through, since a failed check aborts
// the process.
int main(int argc, char** argv) {
  using lumadm::fuzz::Targets;
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s TARGET PATH...\ntargets:", argv[0]);
    for (const auto& t : Targets()) std::fprintf(stderr, " %s", t.name.c_str());
    std::fprintf(stderr, "\n");
    return 2;
  }
  const lumadm::fuzz::Target* target = nullptr;
  for (const auto& t : Targets()) {
    if (t.name == argv[1]) target = &t;
  }
  if (target == nullptr) {
    std::fprintf(stderr, "unknown fuzz target \"%s\"\n", argv[1]);
    return 2;
  }
  std::vector<fs::path> inputs;
  for (int i = 2; i < argc; ++i) {
    fs::path p(argv[i]);
    // With an error code passed in, a missing path makes both tests false instead of throwing, and
    // so ends in the message below.
    std::error_code ec;
    if (fs::is_directory(p, ec)) {
      // Subfolders are not entered.
      for (const auto& e : fs::directory_iterator(p)) {
        if (e.is_regular_file()) inputs.push_back(e.path());
      }
    } else if (fs::is_regular_file(p, ec)) {
      inputs.push_back(p);
    } else {
      std::fprintf(stderr, "no such input: %s\n", argv[i]);
      return 2;
    }
  }
  // Folder iteration has no fixed order. Sorting covers the inputs of all arguments together, so
  // the order of the arguments has no effect.
  std::sort(inputs.begin(), inputs.end());
  if (inputs.empty()) {
    std::fprintf(stderr, "no inputs for %s\n", target->name.c_str());
    return 2;
  }
  for (const auto& p : inputs) {
    std::ifstream f(p, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::fprintf(stderr, "%s\n", p.c_str());
    std::fflush(stderr);
    target->run(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  }
  std::printf("%s: %zu inputs replayed\n", target->name.c_str(), inputs.size());
  return 0;
}
