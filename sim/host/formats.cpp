/*
 * Turns a cluster description and the current node state into the text that nodetool, sjk and
 * cqlsh print. The functions only read their arguments and return a string, so the caller fetches
 * the state first and prints the result. Up decides for the listings whether a node counts as
 * running, and shared helpers for tokens, schema id and address order keep one node's values the
 * same from listing to listing. Node indices refer to the description, so reordering its nodes
 * changes tokens and generations.
 */
#include "sim/host/formats.h"

#include <arpa/inet.h>

#include <algorithm>
#include <functional>
#include <vector>

#include <fmt/format.h>

namespace lumadm::simhost {

namespace {

// The shared state wins over the description: a node described as DN that has since been started
// counts as up. A node without an entry falls back to the first letter of its described state,
// which must therefore not be empty.
bool Up(const ClusterState& s, const SimNode& n) {
  auto it = s.find(n.address);
  return it == s.end() ? n.state.front() != 'D' : it->second.running;
}

// Only the first letter follows the live state; the second is copied from the description. A node
// described as DN that runs now gives UN, and one described as UJ that was stopped gives DJ.
std::string StatusLetters(const ClusterState& s, const SimNode& n) {
  return std::string(1, Up(s, n) ? 'U' : 'D') + n.state.substr(1, 1);
}

// Evenly spread single tokens over the Murmur3 range, one per node in description order.
std::string TokenOf(const Description& d, size_t index) {
  // The sum needs 128 bits: 2^64 fits no 64-bit type, and with one node the span is exactly that.
  // For three nodes the span is 6148914691236517205, which gives -9223372036854775808,
  // -3074457345618258603 and 3074457345618258602. The node list must not be empty, or this divides
  // by zero.
  __int128 span = (static_cast<__int128>(1) << 64) / static_cast<__int128>(d.nodes.size());
  __int128 token = -(static_cast<__int128>(1) << 63) + span * static_cast<__int128>(index);
  return fmt::format("{}", static_cast<int64_t>(token));
}

// Rows padded column by column, two blanks apart; the last column is not padded.
std::string Table(const std::vector<std::vector<std::string>>& rows) {
  std::vector<size_t> width;
  for (const auto& r : rows) {
    if (width.size() < r.size()) width.resize(r.size(), 0);
    for (size_t i = 0; i < r.size(); ++i) width[i] = std::max(width[i], r[i].size());
  }
  std::string out;
  for (const auto& r : rows) {
    std::string line;
    for (size_t i = 0; i < r.size(); ++i) {
      line += r[i];
      if (i + 1 < r.size()) line += std::string(width[i] - r[i].size() + 2, ' ');
    }
    out += line + "\n";
  }
  return out;
}

std::vector<std::string> Datacenters(const Description& d) {
  std::vector<std::string> dcs;
  for (const auto& n : d.nodes) {
    if (std::find(dcs.begin(), dcs.end(), n.datacenter) == dcs.end()) dcs.push_back(n.datacenter);
  }
  return dcs;
}

std::string SchemaVersion(const Description& d) {
  // The id is derived from the cluster name alone, so the nodes of one cluster agree on it in both
  // gossipinfo and describecluster. The pieces have 8, 4, 4, 4 and 12 hex digits, the shape of a
  // UUID, with the fixed 3 and 8 in the version and variant places.
  size_t h = std::hash<std::string>{}(d.cluster_name);
  return fmt::format("{:08x}-{:04x}-3{:03x}-8{:03x}-{:012x}", static_cast<uint32_t>(h), (h >> 32) & 0xffff,
                     (h >> 48) & 0xfff, (h >> 20) & 0xfff, h & 0xffffffffffffULL);
}

// Sorts addresses as the tool does: by their bytes, IPv4 before IPv6.
std::string AddressKey(const std::string& address) {
  unsigned char bytes[16] = {};
  if (inet_pton(AF_INET, address.c_str(), bytes) == 1) return std::string("4") + std::string(reinterpret_cast<char*>(bytes), 4);
  if (inet_pton(AF_INET6, address.c_str(), bytes) == 1) return std::string("6") + std::string(reinterpret_cast<char*>(bytes), 16);
  return "9" + address;
}

// Node indices of one datacenter (all when `dc` is null) in address order.
std::vector<size_t> InAddressOrder(const Description& d, const std::string* dc) {
  std::vector<size_t> order;
  // Indices are returned, not nodes, because TokenOf and the gossip generation depend on the place
  // in the description.
  for (size_t i = 0; i < d.nodes.size(); ++i)
    if (dc == nullptr || d.nodes[i].datacenter == *dc) order.push_back(i);
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return AddressKey(d.nodes[a].address) < AddressKey(d.nodes[b].address); });
  return order;
}

}  // namespace

std::string StatusText(const Description& d, const ClusterState& s) {
  const bool vnodes = d.num_tokens > 1;
  std::string out;
  for (const auto& dc : Datacenters(d)) {
    size_t in_dc = 0;
    for (const auto& n : d.nodes) in_dc += n.datacenter == dc;
    // Computed as if each datacenter kept three replicas: five nodes own 60.0% each, while one to
    // three own 100.0%. in_dc is at least 1, as dc was taken from a node.
    double owns = 100.0 * static_cast<double>(std::min<size_t>(3, in_dc)) / static_cast<double>(in_dc);
    std::string head = "Datacenter: " + dc;
    out += head + "\n" + std::string(head.size(), '=') + "\n";
    out += "Status=Up/Down\n|/ State=Normal/Leaving/Joining/Moving\n";
    std::vector<std::vector<std::string>> rows;
    // The real header ends in a blank after "Rack".
    if (vnodes) {
      // The order of the cells must match the rows pushed below: Tokens holds a count and stands
      // before ownership, while the single-token form puts the token itself after the host id.
      rows.push_back({"--", "Address", "Load", "Tokens", "Owns (effective)", "Host ID", "Rack "});
    } else {
      rows.push_back({"--", "Address", "Load", "Owns (effective)", "Host ID", "Token", "Rack "});
    }
    for (size_t i : InAddressOrder(d, &dc)) {
      const auto& n = d.nodes[i];
      std::string own = fmt::format("{:.1f}%", owns);
      // A joining node has not told its load yet: the real tool shows "?".
      const std::string load = n.state.size() > 1 && n.state[1] == 'J' ? "?" : n.load;
      if (vnodes) {
        rows.push_back({StatusLetters(s, n), n.address, load, std::to_string(d.num_tokens), own, n.host_id, n.rack});
      } else {
        rows.push_back({StatusLetters(s, n), n.address, load, own, n.host_id, TokenOf(d, i), n.rack});
      }
    }
    out += Table(rows);
    out += "\n";
  }
  return out;
}

std::string GossipinfoText(const Description& d, const ClusterState& s) {
  std::string out;
  int gen = 1623251000;
  // As the real tool: every endpoint sorted by address, the local one
  // wherever it falls.
  for (size_t i : InAddressOrder(d, nullptr)) {
    const auto& n = d.nodes[i];
    bool up = Up(s, n);
    out += "/" + n.address + "\n";
    // Generations are spaced 17 apart by description index, so the third node gets 1623251034
    // wherever its address sorts.
    out += fmt::format("  generation:{}\n", gen + static_cast<int>(i) * 17);
    out += fmt::format("  heartbeat:{}\n", up ? 732 + i : 2147483647);
    // A node that is down announces shutdown in place of a token, and its heartbeat above is the
    // largest 32-bit signed number.
    if (up) {
      out += fmt::format("  STATUS:32:NORMAL,{}\n", TokenOf(d, i));
    } else {
      out += "  STATUS:812:shutdown,true\n";
    }
    out += "  LOAD:717:6930897.0\n";
    out += fmt::format("  SCHEMA:322:{}\n", SchemaVersion(d));
    out += fmt::format("  DC:50:{}\n", n.datacenter);
    out += fmt::format("  RACK:18:{}\n", n.rack);
    out += fmt::format("  RELEASE_VERSION:4:{}\n", d.release_version);
    out += fmt::format("  NATIVE_TRANSPORT_ADDRESS:3:{}\n", n.address);
    // Doubled braces are fmt's escape for single ones. The last byte of server_id is the
    // description index in hex, so index 10 ends in 0A.
    if (d.server_type == "kelva") {
      out += fmt::format(
          "  X_11_PADDING:677:{{\"kelva_version\":\"{}\",\"workloads\":\"Cassandra\",\"workload\":\"Cassandra\","
          "\"active\":\"{}\",\"server_id\":\"08-00-27-32-1E-{:02X}\",\"graph\":false,\"health\":0.9}}\n",
          d.server_version, up ? "true" : "false", i);
    }
    out += "  NET_VERSION:1:12\n";
    out += fmt::format("  HOST_ID:2:{}\n", n.host_id);
    out += fmt::format("  NATIVE_TRANSPORT_READY:86:{}\n", up ? "true" : "false");
    out += "  NATIVE_TRANSPORT_PORT:6:9042\n";
    out += "  NATIVE_TRANSPORT_PORT_SSL:7:9042\n";
    out += "  STORAGE_PORT:8:7000\n";
    out += "  STORAGE_PORT_SSL:9:7001\n";
    out += "  JMX_PORT:10:7199\n";
    out += "  TOKENS:31:<hidden>\n";
  }
  return out;
}

std::string DescribeclusterText(const Description& d, const ClusterState& s) {
  std::string reachable, unreachable;
  for (const auto& n : d.nodes) {
    std::string& list = Up(s, n) ? reachable : unreachable;
    if (!list.empty()) list += ", ";
    list += n.address;
  }
  std::string out = "Cluster Information:\n";
  out += "\tName: " + d.cluster_name + "\n";
  out += "\tSnitch: org.apache.cassandra.locator.DynamicEndpointSnitch\n";
  out += "\tDynamicEndPointSnitch: enabled\n";
  out += "\tPartitioner: org.apache.cassandra.dht.Murmur3Partitioner\n";
  out += "\tSchema versions:\n";
  out += fmt::format("\t\t{}: [{}]\n", SchemaVersion(d), reachable);
  if (!unreachable.empty()) out += fmt::format("\n\t\tUNREACHABLE: [{}]\n", unreachable);
  // The sections a 4.0-based tool prints after the schema versions.
  size_t live = 0;
  for (const auto& n : d.nodes) live += Up(s, n);
  out += fmt::format("\nStats for all nodes:\n\tLive: {}\n\tJoining: 0\n\tMoving: 0\n\tLeaving: 0\n\tUnreachable: {}\n", live,
                     d.nodes.size() - live);
  out += "\nData Centers: \n";
  for (const auto& dc : Datacenters(d)) {
    size_t all = 0, down = 0;
    for (const auto& n : d.nodes)
      if (n.datacenter == dc) ++all, down += !Up(s, n);
    out += fmt::format("\t{} #Nodes: {} #Down: {}\n", dc, all, down);
  }
  std::string versions;
  for (size_t i : InAddressOrder(d, nullptr))
    if (Up(s, d.nodes[i])) versions += (versions.empty() ? "" : ", ") + d.nodes[i].address + ":7000";
  out += fmt::format("\nDatabase versions:\n\t{}: [{}]\n", d.release_version, versions);
  out += "\nKeyspaces:\n"
         "\tsystem_traces -> Replication class: SimpleStrategy {replication_factor=2}\n"
         "\tsystem_distributed -> Replication class: SimpleStrategy {replication_factor=3}\n"
         "\tsystem_auth -> Replication class: SimpleStrategy {replication_factor=1}\n"
         "\tsystem_schema -> Replication class: LocalStrategy {}\n"
         "\tsystem -> Replication class: LocalStrategy {}\n";
  return out;
}

// Takes no cluster state and reports the node as active, so it fits only a node whose database was
// reached; Nodetool checks that before calling it.
std::string InfoText(const Description& d, const SimNode& n) {
  auto line = [](std::string_view key, std::string_view value) {
    // Keys are padded to 23 characters, the length of "Native Transport active", so the colons
    // line up.
    return fmt::format("{:<23}: {}\n", key, value);
  };
  std::string out;
  out += line("ID", n.host_id);
  out += line("Gossip active", "true");
  out += line("Native Transport active", "true");
  out += line("Load", n.load);
  out += line("Uncompressed load", n.load);
  out += line("Generation No", "1623251077");
  out += line("Uptime (seconds)", "44681");
  out += line("Heap Memory (MB)", "121.30 / 975.13");
  out += line("Off Heap Memory (MB)", "0.00");
  out += line("Data Center", n.datacenter);
  out += line("Rack", n.rack);
  out += line("Exceptions", "0");
  out += line("Key Cache", "entries 25, size 2.12 KiB, capacity 48 MiB, 190 hits, 234 requests, 0.812 recent hit rate, 14400 save period in seconds");
  out += line("Row Cache", "entries 0, size 0 bytes, capacity 0 bytes, 0 hits, 0 requests, NaN recent hit rate, 0 save period in seconds");
  out += line("Counter Cache", "entries 0, size 0 bytes, capacity 24 MiB, 0 hits, 0 requests, NaN recent hit rate, 7200 save period in seconds");
  out += line("Network Cache", "size 0 bytes, overflow size: 0 bytes, capacity 32 MiB");
  out += line("Percent Repaired", "100.0%");
  out += line("Token", fmt::format("(invoke with -T/--tokens to see all {} tokens)", d.num_tokens));
  out += line("Bootstrap state", "COMPLETED");
  out += line("Bootstrap failed", "false");
  out += line("Decommissioning", "false");
  out += line("Decommission failed", "false");
  return out;
}

std::string SjkSpecVersionText(const Description& d) {
  return "java.lang:type=Runtime\n" + d.java_version + "\n";
}

// Fixed text that must agree with the Keyspaces section of DescribeclusterText: the same five
// names and replication factors, and a row count that matches the table.
std::string KeyspacesText() {
  return "\n"
         " keyspace_name      | durable_writes | replication\n"
         "--------------------+----------------+-------------------------------------------------------------------------------------\n"
         "        system_auth |           True | {'class': 'org.apache.cassandra.locator.SimpleStrategy', 'replication_factor': '1'}\n"
         "      system_schema |           True |                             {'class': 'org.apache.cassandra.locator.LocalStrategy'}\n"
         " system_distributed |           True | {'class': 'org.apache.cassandra.locator.SimpleStrategy', 'replication_factor': '3'}\n"
         "             system |           True |                             {'class': 'org.apache.cassandra.locator.LocalStrategy'}\n"
         "      system_traces |           True | {'class': 'org.apache.cassandra.locator.SimpleStrategy', 'replication_factor': '2'}\n"
         "\n"
         "(5 rows)\n";
}

}  // namespace lumadm::simhost
