#include "kube/kinds.h"

namespace lumadm::kube {

std::string Kind::Group() const {
  auto slash = api_version.find('/');
  return slash == std::string::npos ? "" : api_version.substr(0, slash);
}

std::string Kind::Version() const {
  auto slash = api_version.find('/');
  return slash == std::string::npos ? api_version : api_version.substr(slash + 1);
}

namespace {
std::string StringAt(const nlohmann::json& j, const char* a, const char* b = nullptr) {
  if (!j.is_object() || !j.contains(a)) return "";
  const auto& x = j[a];
  if (b == nullptr) return x.is_string() ? x.get<std::string>() : "";
  if (!x.is_object() || !x.contains(b) || !x[b].is_string()) return "";
  return x[b].get<std::string>();
}
}  // namespace

Kind KindOf(const nlohmann::json& object) {
  return Kind{StringAt(object, "apiVersion"), StringAt(object, "kind")};
}

std::string NameOf(const nlohmann::json& object) { return StringAt(object, "metadata", "name"); }
std::string NamespaceOf(const nlohmann::json& object) { return StringAt(object, "metadata", "namespace"); }
std::string ResourceVersionOf(const nlohmann::json& object) {
  return StringAt(object, "metadata", "resourceVersion");
}

nlohmann::json NewObject(const Kind& kind, const std::string& name) {
  return {{"apiVersion", kind.api_version}, {"kind", kind.kind}, {"metadata", {{"name", name}}}};
}

}  // namespace lumadm::kube
