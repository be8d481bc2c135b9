#include "migrate/cluster/survey.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/json.h"

namespace lumadm::migrate {
namespace {

// The views point into the text, which must outlive them. A final line break yields one more,
// empty line: "a\nb\n" gives "a", "b" and "", and empty text gives a single empty line, so the
// result is never empty.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

// Removes one carriage return at most, so that output with CRLF line ends parses like output with
// plain line feeds; other trailing blanks stay part of the value.
std::string_view dropCR(std::string_view s) {
  if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
  return s;
}

std::string_view trimSpace(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  // Text of blanks alone must leave here, because the length computed below needs a first and a
  // last character to exist.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// A whole decimal integer, nothing else around it.
template <typename T>
bool parseInt(std::string_view s, T& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // Checking the end pointer is what refuses "25-beta": from_chars reads 25 and stops at the dash
  // without reporting an error.
  return ec == std::errc() && p == s.data() + s.size();
}

bool parseDouble(std::string_view s, double& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Drops the library's "[json.exception.parse_error.101] " tag.
std::string jsonError(const std::exception& e) {
  std::string_view m = e.what();
  if (m.starts_with('[')) {
    if (size_t close = m.find("] "); close != std::string_view::npos) m.remove_prefix(close + 2);
  }
  return std::string(m);
}

// The endpoint is still empty when a state line follows a header that was an empty line; the
// message then needs some other wording.
std::string_view orUnnamed(std::string_view endpoint) {
  return endpoint.empty() ? std::string_view("the first endpoint") : endpoint;
}

}  // namespace

namespace {

// One endpoint's block: its header and its "KEY:version:value" states.
struct GossipBlock {
  std::string_view endpoint;
  std::vector<std::pair<std::string_view, std::string_view>> states;
  std::string_view State(std::string_view key) const {
    for (const auto& [k, v] : states)
      if (k == key) return v;
    return {};
  }
};

std::vector<GossipBlock> gossipBlocks(std::string_view output) {
  std::vector<GossipBlock> blocks;
  for (std::string_view line : splitLines(output)) {
    line = dropCR(line);
    // Endpoint states are indented (two blanks today, one in older
    // releases); any other line that is not empty starts a block.
    if (!line.starts_with(' ')) {
      if (!line.empty()) blocks.push_back({line, {}});
      continue;
    }
    if (blocks.empty()) continue;
    size_t indent = line.find_first_not_of(' ');
    if (indent == std::string_view::npos) continue;
    std::string_view rest = line.substr(indent);
    size_t c1 = rest.find(':');
    if (c1 == std::string_view::npos) continue;
    size_t c2 = rest.find(':', c1 + 1);
    if (c2 == std::string_view::npos) continue;  // "generation:1", "heartbeat:2"
    blocks.back().states.emplace_back(rest.substr(0, c1), rest.substr(c2 + 1));
  }
  return blocks;
}

// "10.0.0.1:9042" or "[fe80::1]:9042" without the port; a bare address as it is.
std::string withoutPort(std::string_view address_and_port) {
  std::string_view a = address_and_port;
  if (a.starts_with('/')) a.remove_prefix(1);
  if (a.starts_with('[')) {
    size_t close = a.find(']');
    return std::string(close == std::string_view::npos ? a.substr(1) : a.substr(1, close - 1));
  }
  if (std::count(a.begin(), a.end(), ':') == 1) return std::string(a.substr(0, a.find(':')));
  return std::string(a);
}

}  // namespace

Result<GossipInfo> ParseGossipInfo(std::string_view output, std::string_view host_id) {
  if (host_id.empty()) return Fail("unable to parse nodetool gossipinfo output: the local node's host ID is unknown");
  const GossipBlock* local = nullptr;
  std::vector<GossipBlock> blocks = gossipBlocks(output);
  for (const GossipBlock& b : blocks)
    if (b.State("HOST_ID") == host_id) local = &b;
  if (local == nullptr)
    return Failf("unable to parse nodetool gossipinfo output: no endpoint has the local node's host ID {} ({} "
                 "endpoints listed)",
                 host_id, blocks.size());
  GossipInfo info;
  for (const auto& [key, value] : local->states) {
    if (key == "DC") {
      info.datacenter = value;
    } else if (key == "RELEASE_VERSION") {
      if (info.server_type.empty()) {
        info.server_version = value;
        info.server_type = "cassandra";
      }
    } else if (key == "X_11_PADDING" || key == "KELVA_GOSSIP_STATE") {
      nlohmann::json state;
      try {
        state = nlohmann::json::parse(value);
      } catch (const nlohmann::json::exception& e) {
        return Failf("unable to parse nodetool gossipinfo output: {} of {} is not valid JSON: {}", key,
                     orUnnamed(local->endpoint), jsonError(e));
      }
      const auto* version = json::Member(state, "kelva_version");
      if (version == nullptr || !version->is_string()) {
        return Failf("unable to parse nodetool gossipinfo output: {} of {} has no text member \"kelva_version\"",
                     key, orUnnamed(local->endpoint));
      }
      info.server_version = version->get<std::string>();
      info.server_type = "kelva";
    }
  }
  for (std::string_view key : {"NATIVE_TRANSPORT_ADDRESS", "NATIVE_ADDRESS_AND_PORT", "RPC_ADDRESS"}) {
    if (std::string_view v = local->State(key); !v.empty()) {
      info.native_transport_address = withoutPort(v);
      break;
    }
  }
  return info;
}

Result<std::string> ParseClusterName(std::string_view output) {
  auto lines = splitLines(output);
  if (lines.size() < 2) {
    return Fail("unable to parse nodetool describecluster output: no second line with the cluster name");
  }
  std::string_view line = dropCR(lines[1]);
  size_t colon = line.find(':');
  // Trimming allows for the tab or blanks that indent the line; the word before the first colon
  // must then be exactly "Name".
  if (colon == std::string_view::npos || trimSpace(line.substr(0, colon)) != "Name") {
    return Failf("unable to parse nodetool describecluster output: expected \"Name: <cluster>\" on the second "
                 "line, got \"{}\"",
                 line);
  }
  // The name may itself hold colons: it is everything after "Name: ".
  std::string_view name = line.substr(colon + 1);
  // Only the one separating blank goes. Further blanks are kept as part of the name.
  if (name.starts_with(' ')) name.remove_prefix(1);
  if (name.empty()) return Fail("unable to parse nodetool describecluster output: the cluster name is empty");
  return std::string(name);
}

Result<int> ParseJavaSpecVersion(std::string_view output) {
  std::vector<std::string_view> lines = splitLines(output);
  // A final line break ends the last line; it does not start another one.
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  // The value is on the second line, below the name of the bean; lines after it are ignored.
  if (lines.size() < 2) return Fail("failed to parse nodetool sjk output");
  std::string_view second = dropCR(lines[1]);
  double number = 0;
  if (!parseDouble(second, number)) {
    return Failf("failed to parse nodetool sjk output: Java version \"{}\" is not a number", second);
  }
  // The number only tells the old 1.x scheme from the plain one. From 2 on the text is parsed
  // again as an integer, so "11" gives 11 while "11.0" is an error.
  if (number >= 2) {
    int major = 0;
    if (!parseInt(second, major)) {
      return Failf("failed to parse nodetool sjk output: Java version \"{}\" is not a whole number", second);
    }
    return major;
  }
  // Compared as text, not as a floating-point number: "1.8" gives 8 and "1.7" falls through to -1.
  if (trimSpace(second) == "1.8") return 8;
  return -1;
}

// The type is checked before the version is looked at, so a Cassandra cluster gets the message
// about its type whatever its version is.
Result<void> ValidateServerVersion(std::string_view server_type, std::string_view server_version) {
  if (server_type != "kelva") return Fail("only KELVA clusters can be migrated using this tool");
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t dot = server_version.find('.', start);
    // Empty parts are kept, so "6..25" still has three parts and fails below with a message naming
    // the minor version.
    parts.push_back(server_version.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() < 3) return Fail("failed to parse serverVersion");
  const char* what[3] = {"major", "minor", "patch"};
  int64_t v[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    if (!parseInt(parts[i], v[i])) {
      return Failf("failed to parse KELVA {} version: \"{}\" is not a number", what[i], parts[i]);
    }
  }
  // Compared as numbers, so 6.8.100 ranks above 6.8.25. Major and minor must match exactly, which
  // also refuses 6.9.0 and 7.0.0.
  if (v[0] != 6 || v[1] != 8 || v[2] < 25) return Fail("only KELVA 6.8.25 and newer are supported");
  return {};
}

void AssignKubeNodes(std::vector<apis::NodeInfo>& nodes, const std::map<std::string, std::string>& address_map) {
  for (apis::NodeInfo& n : nodes) {
    // A node whose address is not in the map keeps the value it had, so repeated calls with
    // partial maps add up.
    if (auto it = address_map.find(n.address); it != address_map.end()) n.kube_node = it->second;
  }
}

// Collects all nodes without a name before failing, so that one run shows the user the complete
// list.
Result<void> ValidateKubeNodes(const std::vector<apis::NodeInfo>& nodes) {
  std::vector<std::string> missing;
  for (const apis::NodeInfo& n : nodes) {
    if (n.kube_node.empty()) missing.push_back(n.address);
  }
  if (missing.empty()) return {};
  return Failf("kubernetes installation is missing from KELVA nodes: [{}]", fmt::join(missing, " "));
}

}  // namespace lumadm::migrate
