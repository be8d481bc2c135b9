/*
 * Turns the text of nodetool "status" into node entries. parseNodetoolOutput learns the column
 * layout from the first header line, then reads the lines that hold a host ID. parseRing walks the
 * same text again to add datacenter and state, and DatacenterNodes joins both results by index to
 * keep one datacenter. That join needs both parsers to pick the same lines in the same order, so
 * their host ID patterns must stay alike. The two Retrieve functions run the tool and hand its
 * output to these parsers.
 */
#include "migrate/exec/status.h"

#include <algorithm>

#include <map>

#include <re2/re2.h>

namespace lumadm::migrate::exec {

namespace {

// The views point into text, which must outlive them. A line break at the end yields one more,
// empty line.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsSpace(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !IsSpace(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Long lines are cut in error messages; the tool's full output is not ours to echo.
std::string Shorten(std::string_view s) {
  constexpr size_t kMax = 120;
  if (s.size() <= kMax) return std::string(s);
  return std::string(s.substr(0, kMax)) + "...";
}

}  // namespace

Result<std::vector<apis::NodeInfo>> parseNodetoolOutput(std::string_view output) {
  static const RE2 header_re(R"(^--\s.*$)");
  static const RE2 host_id_re(R"(([0-9a-fA-F]+-){4}([0-9a-fA-F]+))");
  static const RE2 whole_host_id_re(R"([0-9a-fA-F]+(-[0-9a-fA-F]+){4})");

  auto lines = Lines(output);
  const std::string_view* header = nullptr;
  for (const auto& line : lines) {
    if (RE2::PartialMatch(line, header_re)) {
      header = &line;
      break;
    }
  }
  if (header == nullptr) {
    return Fail("unable to parse nodetool status output: no header line beginning with \"--\" was found");
  }
  auto header_fields = Fields(*header);
  if (header_fields.size() < 4) {
    return Failf("unable to parse nodetool status output: the header line \"{}\" has fewer than four fields",
                 Shorten(*header));
  }
  // With "Tokens" as the fourth header field, a node line ends in host ID and rack; otherwise it
  // ends in host ID, token and rack.
  const bool has_tokens = header_fields[3] == "Tokens";
  // Fields behind the host ID: the rack, and in a single-token listing the token before it.
  const size_t after_host_id = has_tokens ? 1 : 2;

  std::vector<apis::NodeInfo> nodes;
  std::map<std::string, int, std::less<>> per_rack;
  for (const auto& line : lines) {
    // Headings and legend lines hold no host ID and are skipped. A listing with a header but no
    // node line gives an empty result, not an error.
    if (!RE2::PartialMatch(line, host_id_re)) continue;
    auto f = Fields(line);
    if (f.size() < 3) {
      return Failf("unable to parse nodetool status output: the line \"{}\" has fewer than three fields",
                   Shorten(line));
    }
    apis::NodeInfo n;
    n.address = std::string(f[1]);
    // "UN address 1.2 GB 256 33% ID rack1" has eight fields, so in a listing with tokens the host
    // ID is at 8 - 1 - 1 = 6. The check for three fields keeps the index from going below zero: 3
    // - 1 - 2 = 0.
    size_t host_idx = f.size() - 1 - after_host_id;
    n.host_id = std::string(f[host_idx]);
    n.rack = std::string(f.back());
    // An empty rack name leaves one field fewer: the host ID then sits where
    // the rack would be, or just before the token.
    if (!RE2::FullMatch(f[host_idx], whole_host_id_re) && RE2::FullMatch(f[host_idx + 1], whole_host_id_re)) {
      // Without its rack, the same line has seven fields: index 5 holds "33%" and index 6 the host
      // ID.
      n.host_id = std::string(f[host_idx + 1]);
      n.rack.clear();
    }
    // A rack's counter starts at zero when first used: racks r1, r1, r2 get the ordinals 0, 1, 0.
    n.ordinal = std::to_string(per_rack[n.rack]++);
    nodes.push_back(std::move(n));
  }
  return nodes;
}

Result<std::vector<RingMember>> parseRing(std::string_view output) {
  // The same lines, in the same order, as the node entries.
  auto nodes = TRY(parseNodetoolOutput(output));
  static const RE2 host_id_re(R"(([0-9a-fA-F]+-){4}([0-9a-fA-F]+))");
  std::vector<RingMember> ring;
  std::string datacenter;
  // Index of the node entry that belongs to the next node line; it advances only when a line is
  // added to the ring.
  size_t next = 0;
  for (const auto& line : Lines(output)) {
    std::string_view t = line;
    while (!t.empty() && IsSpace(t.front())) t.remove_prefix(1);
    if (t.starts_with("Datacenter:")) {
      auto f = Fields(t.substr(std::string_view("Datacenter:").size()));
      datacenter.clear();
      // Joins the words of the name again with single spaces, so a name holding blanks is kept
      // whole.
      for (size_t i = 0; i < f.size(); ++i) datacenter += (i ? " " : "") + std::string(f[i]);
      continue;
    }
    if (!RE2::PartialMatch(line, host_id_re) || next >= nodes.size()) continue;
    auto f = Fields(line);
    ring.push_back({datacenter, std::string(f[0]), nodes[next].address, nodes[next].host_id});
    ++next;
  }
  return ring;
}

Result<std::vector<apis::NodeInfo>> DatacenterNodes(std::string_view output, std::string_view datacenter) {
  auto nodes = TRY(parseNodetoolOutput(output));
  auto ring = TRY(parseRing(output));
  std::vector<apis::NodeInfo> kept;
  std::map<std::string, int, std::less<>> per_rack;
  std::vector<std::string> seen;
  for (size_t i = 0; i < nodes.size() && i < ring.size(); ++i) {
    // Noted before the filter, so the error below can name the datacenters that were found
    // instead.
    if (std::find(seen.begin(), seen.end(), ring[i].datacenter) == seen.end()) seen.push_back(ring[i].datacenter);
    if (ring[i].datacenter != datacenter) continue;
    apis::NodeInfo n = std::move(nodes[i]);
    // Replaces the ordinal counted over the whole listing. If another datacenter's r1 node is
    // listed first, the first r1 node kept here arrives with 1 and leaves with 0.
    n.ordinal = std::to_string(per_rack[n.rack]++);
    kept.push_back(std::move(n));
  }
  if (kept.empty()) {
    std::string listed;
    for (const auto& dc : seen) listed += (listed.empty() ? "" : ", ") + ("\"" + dc + "\"");
    return Failf("nodetool status lists no node of this node's datacenter \"{}\" (it lists {})", datacenter,
                 listed.empty() ? "none" : listed);
  }
  return kept;
}

Result<std::vector<apis::NodeInfo>> RetrieveDatacenterNodes(const std::string& nodetool_path, ToolCredentials creds,
                                                            std::string_view datacenter) {
  auto out = TRY(ExecNodetool(nodetool_path, "status", {}, std::move(creds)));
  return DatacenterNodes(out, datacenter);
}

Result<std::vector<apis::NodeInfo>> RetrieveStatusFromNodetool(const std::string& nodetool_path,
                                                               ToolCredentials creds) {
  auto out = TRY(ExecNodetool(nodetool_path, "status", {}, std::move(creds)));
  return parseNodetoolOutput(out);
}

}  // namespace lumadm::migrate::exec
