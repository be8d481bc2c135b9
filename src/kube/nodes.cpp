#include "kube/nodes.h"

#include "util/json.h"

namespace lumadm::kube {

Result<std::map<std::string, std::string>> GetAllKubernetesNodeIPAddresses(Client& client) {
  nlohmann::json list = TRY(client.List(kinds::Node));
  std::map<std::string, std::string> out;
  for (const auto& node : list["items"]) {
    if (!node.is_object() || !node.contains("status") || !node["status"].is_object()) continue;
    const auto* listed = json::Member(node["status"], "addresses");
    const auto addresses = listed != nullptr ? *listed : nlohmann::json::array();
    if (!addresses.is_array()) continue;
    for (const auto& a : addresses) {
      if (a.is_object() && json::StringOr(a, "type") == "InternalIP" && a.contains("address") && a["address"].is_string())
        out[a["address"].get<std::string>()] = NameOf(node);
    }
  }
  return out;
}

Result<nlohmann::json> GetNode(Client& client, const std::string& name) { return client.Get(kinds::Node, name); }

}  // namespace lumadm::kube
