/*
 * Updates objects by reading, changing and writing them back, and builds the label change that
 * plugs into that cycle.
 */
#include "kube/retry.h"

namespace lumadm::kube {

using nlohmann::json;

Result<json> UpdateObject(Client& client, const Kind& kind, const std::string& name, const ObjectChange& change) {
  return RetryOnConflict([&]() -> Result<json> {
    // The read sits inside the retried function, so the change is applied to the newest object
    // after a conflict.
    json object = TRY(client.Get(kind, name));
    if (!TRY(change(object))) return object;
    return client.Update(object);
  });
}

ObjectChange SetLabel(std::string key, std::string value) {
  return [key = std::move(key), value = std::move(value)](json& object) -> Result<bool> {
    if (!object.is_object()) return Fail("the object is not a JSON object");
    json& metadata = object["metadata"];
    // Indexing a missing key inserts null, so absent metadata fails here too.
    if (!metadata.is_object()) return Fail("the object's \"metadata\" is not an object");
    json& labels = metadata["labels"];
    if (!labels.is_object()) labels = json::object();
    auto it = labels.find(key);
    if (it != labels.end() && it->is_string() && it->get<std::string>() == value) return false;
    labels[key] = value;
    return true;
  };
}

}  // namespace lumadm::kube
