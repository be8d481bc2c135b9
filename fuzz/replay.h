// Replays fuzz corpora through the targets without a fuzzing engine, so a
// normal build can check that every input once found still passes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace lumadm::fuzz {

struct Target {
  std::string name;
  int (*run)(const uint8_t* data, size_t size);
};

// Every target linked into the replay program.
const std::vector<Target>& Targets();

}  // namespace lumadm::fuzz
