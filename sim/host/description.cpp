/*
 * Turns a JSON cluster description into a Description, and stops at the first value of the wrong
 * type or range with an error that names its key. LoadDescription reads and parses the file, then
 * hands the tree to ParseDescription, which overwrites the defaults of a fresh Description, so an
 * absent key keeps its default. Text, Mode and ParseData are the shared readers; TRY passes their
 * errors straight up, so a caller gets a full result or none. Unknown keys are ignored.
 */
#include "sim/host/description.h"

#include <fstream>
#include <sstream>

namespace lumadm::simhost {

namespace {

// Only an absent key yields the fallback. A key that is present as null or a number is an error,
// so null does not mean "unset".
Result<std::string> Text(const nlohmann::json& j, const char* key, std::string fallback) {
  if (!j.contains(key)) return fallback;
  if (!j[key].is_string()) return Failf("\"{}\" must be text", key);
  return j[key].get<std::string>();
}

// Returns -1 for an absent key, which ApplyDataLayout takes as "leave the mode alone". A JSON
// number becomes empty text here and is refused with the other bad values.
Result<int> Mode(const nlohmann::json& j, const char* key) {
  if (!j.contains(key)) return -1;
  const std::string text = j[key].is_string() ? j[key].get<std::string>() : "";
  // Five octal digits at most: the largest, 77777, is 32767, so stoi below can neither throw nor
  // overflow. "2750" gives 1512.
  if (text.empty() || text.size() > 5 || text.find_first_not_of("01234567") != std::string::npos) {
    return Failf("\"data\": \"{}\" must be an octal mode such as \"0640\"", key);
  }
  return static_cast<int>(std::stoi(text, nullptr, 8));
}

Result<DataLayout> ParseData(const nlohmann::json& j) {
  if (!j.is_object()) return Fail("\"data\" must be an object");
  DataLayout d;
  if (j.contains("group")) {
    // Negative ids are refused because -1 already marks an unset group.
    if (!j["group"].is_number_integer() || j["group"].get<int64_t>() < 0) {
      return Fail("\"data\": \"group\" must be a group id");
    }
    d.group = j["group"].get<int64_t>();
  }
  d.file_mode = TRY(Mode(j, "file_mode"));
  d.dir_mode = TRY(Mode(j, "dir_mode"));
  if (j.contains("links")) {
    if (!j["links"].is_object()) return Fail("\"data\": \"links\" must map paths to targets");
    for (const auto& [path, target] : j["links"].items()) {
      // The path is later joined to var/lib/cassandra, and an absolute one or one with ".." could
      // leave that folder. The test is for the two dots anywhere, so a name like "a..b" is refused
      // as well. The target may point anywhere.
      if (!target.is_string() || path.empty() || path.starts_with("/") || path.find("..") != std::string::npos) {
        return Failf("\"data\": link \"{}\" must be a relative path under var/lib/cassandra with a text target", path);
      }
      d.links[path] = target.get<std::string>();
    }
  }
  return d;
}

}  // namespace

Result<Description> ParseDescription(const nlohmann::json& j) {
  if (!j.is_object()) return Fail("the cluster description must be a JSON object");
  Description d;
  // The field's own default is passed as the fallback, so the defaults live in the struct alone.
  d.cluster_name = TRY(Text(j, "cluster_name", d.cluster_name));
  d.server_type = TRY(Text(j, "server_type", d.server_type));
  d.server_version = TRY(Text(j, "server_version", d.server_version));
  d.release_version = TRY(Text(j, "release_version", d.release_version));
  d.java_version = TRY(Text(j, "java_version", d.java_version));
  if (j.contains("num_tokens")) {
    if (!j["num_tokens"].is_number_integer() || j["num_tokens"].get<int>() < 1) {
      return Fail("\"num_tokens\" must be a positive integer");
    }
    d.num_tokens = j["num_tokens"].get<int>();
  }
  if (j.contains("native_port")) {
    if (!j["native_port"].is_number_integer() || j["native_port"].get<int>() < 1 || j["native_port"].get<int>() > 65535) {
      return Fail("\"native_port\" must be a port number");
    }
    d.native_port = j["native_port"].get<int>();
  }
  if (j.contains("credentials")) {
    const auto& c = j["credentials"];
    if (!c.is_object()) return Fail("\"credentials\" must be an object");
    d.username = TRY(Text(c, "username", ""));
    d.password = TRY(Text(c, "password", ""));
    d.jmx_username = TRY(Text(c, "jmx_username", ""));
    d.jmx_password = TRY(Text(c, "jmx_password", ""));
  }
  // TokenOf divides by the number of nodes, so an empty list has to stop here.
  if (!j.contains("nodes") || !j["nodes"].is_array() || j["nodes"].empty()) {
    return Fail("\"nodes\" must be a non-empty list");
  }
  for (const auto& n : j["nodes"]) {
    if (!n.is_object()) return Fail("every entry of \"nodes\" must be an object");
    SimNode node;
    node.address = TRY(Text(n, "address", ""));
    node.datacenter = TRY(Text(n, "datacenter", "dc1"));
    node.rack = TRY(Text(n, "rack", "rack1"));
    node.host_id = TRY(Text(n, "host_id", ""));
    node.state = TRY(Text(n, "state", node.state));
    node.load = TRY(Text(n, "load", node.load));
    if (node.address.empty()) return Fail("every node needs an \"address\"");
    if (node.host_id.empty()) return Failf("node {} needs a \"host_id\"", node.address);
    // Up and StatusLetters read both characters without a length check and rely on this test. Up
    // takes any first letter other than D as running.
    if (node.state.size() != 2) return Failf("node {}: \"state\" must be two letters such as UN or DN", node.address);
    if (n.contains("data")) {
      // TRY is not used here, so that the node's address can be put in front of the message.
      auto data = ParseData(n["data"]);
      if (!data) return FailWrap(fmt::format("node {}", node.address), data.error());
      // Stays unset when the node has no "data"; CreateHost then falls back to the cluster's
      // layout.
      node.data = *data;
    }
    d.nodes.push_back(std::move(node));
  }
  if (j.contains("cassandra_yaml")) {
    if (!j["cassandra_yaml"].is_object()) return Fail("\"cassandra_yaml\" must be an object");
    d.cassandra_yaml = j["cassandra_yaml"];
  }
  if (j.contains("jvm_server_options")) {
    if (!j["jvm_server_options"].is_array()) return Fail("\"jvm_server_options\" must be a list of text");
    for (const auto& l : j["jvm_server_options"]) {
      if (!l.is_string()) return Fail("\"jvm_server_options\" must be a list of text");
      d.jvm_server_options.push_back(l.get<std::string>());
    }
  }
  if (j.contains("data")) d.data = TRY(ParseData(j["data"]));
  if (j.contains("faults")) {
    if (!j["faults"].is_object()) return Fail("\"faults\" must be an object");
    for (const auto& [k, v] : j["faults"].items()) {
      if (!v.is_object()) return Failf("fault \"{}\" must be an object", k);
      // A fault that gives only texts keeps the exit status 1 from the struct.
      Fault f;
      if (v.contains("exit")) {
        if (!v["exit"].is_number_integer()) return Failf("fault \"{}\": \"exit\" must be an integer", k);
        f.exit = v["exit"].get<int>();
      }
      f.out = TRY(Text(v, "stdout", ""));
      f.err = TRY(Text(v, "stderr", ""));
      d.faults[k] = f;
    }
  }
  return d;
}

Result<Description> LoadDescription(const std::string& path) {
  std::ifstream in(path);
  if (!in) return Failf("unable to read the cluster description {}", path);
  std::stringstream ss;
  ss << in.rdbuf();
  // With exceptions turned off, bad JSON comes back as a discarded value, which the next line
  // tests.
  auto j = nlohmann::json::parse(ss.str(), nullptr, false);
  if (j.is_discarded()) return Failf("the cluster description {} is not valid JSON", path);
  auto d = ParseDescription(j);
  if (!d) return FailWrap(fmt::format("cluster description {}", path), d.error());
  return d;
}

}  // namespace lumadm::simhost
