/*
 * Reads identity fields out of Kubernetes objects held as JSON and builds minimal new ones. The
 * readers share StringAt, so a missing or wrongly typed field gives "" instead of an exception,
 * and callers cannot tell the two apart.
 */
#include "kube/kinds.h"

#include <initializer_list>
#include <string_view>

#include "util/json.h"

namespace lumadm::kube {

// "apps/v1" gives "apps"; a plain "v1" has no slash and gives "", while Version then returns the
// whole text.
std::string Kind::Group() const {
  auto slash = api_version.find('/');
  return slash == std::string::npos ? "" : api_version.substr(0, slash);
}

std::string Kind::Version() const {
  auto slash = api_version.find('/');
  return slash == std::string::npos ? api_version : api_version.substr(slash + 1);
}

namespace {
// Lenient on purpose: an object without the member, or with another type
// there, has no such name.
std::string StringAt(const nlohmann::json& j, std::initializer_list<std::string_view> path) {
  const auto* m = json::At(j, path);
  return m != nullptr && m->is_string() ? m->get<std::string>() : "";
}
}  // namespace

Kind KindOf(const nlohmann::json& object) {
  return Kind{StringAt(object, {"apiVersion"}), StringAt(object, {"kind"})};
}

std::string NameOf(const nlohmann::json& object) { return StringAt(object, {"metadata", "name"}); }
std::string NamespaceOf(const nlohmann::json& object) { return StringAt(object, {"metadata", "namespace"}); }
std::string ResourceVersionOf(const nlohmann::json& object) {
  return StringAt(object, {"metadata", "resourceVersion"});
}

// The doubled braces around "name" make metadata an object with one member rather than a
// two-element array.
nlohmann::json NewObject(const Kind& kind, const std::string& name) {
  return {{"apiVersion", kind.api_version}, {"kind", kind.kind}, {"metadata", {{"name", name}}}};
}

}  // namespace lumadm::kube
