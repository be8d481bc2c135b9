// What lumadm reads of `nodetool info`.
#pragma once

#include <string>

namespace lumadm::migrate::exec {

// The host ID in `nodetool info` output: the text after "ID :" (the blank
// after the colon dropped); empty when there is no such line.
std::string ParseHostID(const std::string& info_output);

}  // namespace lumadm::migrate::exec
