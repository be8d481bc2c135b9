/*
 * Creates the import namespace or patches an existing one so that it carries the project label and
 * a display name, using one edit function for both cases.
 */
#include "migrate/cluster/namespace.h"

#include <fmt/format.h>

namespace lumadm::migrate {

Result<void> CreateNamespaceIfNotExists(kube::Client& client, const std::string& ns) {
  auto mark = [&](nlohmann::json& obj) -> Result<void> {
    nlohmann::json& meta = obj["metadata"];
    meta["name"] = ns;
    // Either map may be absent or null on a namespace; an existing object is kept, so entries set
    // by others survive.
    for (const char* key : {"labels", "annotations"}) {
      if (!meta.contains(key) || !meta[key].is_object()) meta[key] = nlohmann::json::object();
    }
    meta["labels"][kProjectLabel] = "true";
    meta["annotations"][kProjectNameAnnotation] = fmt::format("{} (import)", ns);
    return {};
  };
  auto done = client.CreateOrPatch(kube::kinds::Namespace, ns, mark);
  // Another run created it between our read and our create: mark theirs.
  if (!done && IsAlreadyExists(done.error())) done = client.CreateOrPatch(kube::kinds::Namespace, ns, mark);
  if (!done) return Fail(done.error());
  return {};
}

}  // namespace lumadm::migrate
