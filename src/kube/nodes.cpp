/*
 * Reads Nodes through the client and indexes them by internal address. Each level of the server's
 * answer is type-checked on the way down, and one malformed entry fails the whole call, so a
 * caller never gets a partial map.
 */
#include "kube/nodes.h"

#include <fmt/format.h>

#include "util/json.h"

namespace lumadm::kube {

Result<std::map<std::string, std::string>> GetAllKubernetesNodeIPAddresses(Client& client) {
  nlohmann::json list = TRY(client.List(kinds::Node));
  const auto items = TRY(json::OptionalArray(list, "items", "the server's list of nodes"));
  std::map<std::string, std::string> out;
  for (size_t i = 0; i < items.size(); ++i) {
    const auto& node = items[i];
    if (!node.is_object())
      return std::unexpected(json::WrongType("the server's list of nodes", fmt::format("items[{}]", i), node, "an object"));
    const std::string where = fmt::format("Node {}", NameOf(node));
    const auto status = TRY(json::OptionalObject(node, "status", where));
    const auto addresses = TRY(json::OptionalArray(status, "addresses", where + " status"));
    for (size_t k = 0; k < addresses.size(); ++k) {
      const auto& a = addresses[k];
      if (!a.is_object())
        return std::unexpected(json::WrongType(where + " status", fmt::format("addresses[{}]", k), a, "an object"));
      const std::string at = fmt::format("{} status.addresses[{}]", where, k);
      const std::string type = TRY(json::OptionalString(a, "type", at));
      const std::string address = TRY(json::OptionalString(a, "address", at));
      // A Node with two InternalIP entries gets two keys, both giving its name. Other address
      // types and empty addresses are skipped. If two Nodes report the same address, the later one
      // in the list wins.
      if (type == "InternalIP" && !address.empty()) out[address] = NameOf(node);
    }
  }
  return out;
}

Result<nlohmann::json> GetNode(Client& client, const std::string& name) { return client.Get(kinds::Node, name); }

}  // namespace lumadm::kube
