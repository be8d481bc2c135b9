/*
 * Walks from a pod's JSON to the server container's entry, in status.containerStatuses for the
 * state reads and in spec.containers for the port, then takes one field from it. Both walks share
 * ServerEntry, which matches by container name. A missing level gives the read's fallback, such as
 * nullptr, false or the default port, while a failure travels up through TRY to the caller.
 */
#include "migrate/pods/reads.h"

#include <fmt/format.h>

#include "kube/kinds.h"
#include "migrate/pods/labels.h"
#include "util/json.h"

namespace lumadm::migrate::pods {

using nlohmann::json;
namespace js = ::lumadm::json;

namespace {

std::string Where(const json& pod) { return fmt::format("pod {}", ::lumadm::kube::NameOf(pod)); }

// The server container's entry of a list of containers or container
// statuses, or nullptr.
Result<const json*> ServerEntry(const json& list, std::string_view field, const std::string& where) {
  // The search ends at the first match, so a malformed entry is reported only when it stands
  // before the server container's.
  for (const auto& entry : list) {
    if (!entry.is_object()) return Failf("{}: an entry of \"{}\" is {}, not an object", where, field, js::TypeName(entry));
    if (TRY(js::OptionalString(entry, "name", where)) == kServerContainer) return &entry;
  }
  return static_cast<const json*>(nullptr);
}

}  // namespace

// The pointer leads into `pod` itself, so the caller must keep that object alive and unchanged
// while using it.
Result<const json*> ServerContainerStatus(const json& pod) {
  const std::string where = Where(pod);
  const json* status = js::Member(pod, "status");
  if (status == nullptr || status->is_null()) return static_cast<const json*>(nullptr);
  if (!status->is_object()) return Failf("{}: \"status\" is {}, not an object", where, js::TypeName(*status));
  const json* list = js::Member(*status, "containerStatuses");
  if (list == nullptr || list->is_null()) return static_cast<const json*>(nullptr);
  if (!list->is_array())
    return Failf("{}: \"containerStatuses\" is {}, not an array", where, js::TypeName(*list));
  return ServerEntry(*list, "containerStatuses", where);
}

Result<bool> PodReady(const json& pod) {
  const json* cs = TRY(ServerContainerStatus(pod));
  if (cs == nullptr) return false;
  return js::OptionalBool(*cs, "ready", Where(pod));
}

Result<bool> ServerRunning(const json& pod) {
  const json* cs = TRY(ServerContainerStatus(pod));
  if (cs == nullptr) return false;
  const std::string where = Where(pod);
  json state = TRY(js::OptionalObject(*cs, "state", where));
  const json* running = js::Member(state, "running");
  if (running == nullptr || running->is_null()) return false;
  if (!running->is_object()) return Failf("{}: \"running\" is {}, not an object", where, js::TypeName(*running));
  return true;
}

Result<std::string> PodIP(const json& pod) {
  const std::string where = Where(pod);
  json status = TRY(js::OptionalObject(pod, "status", where));
  return js::OptionalString(status, "podIP", where);
}

Result<int> MgmtApiPort(const json& pod) {
  const std::string where = Where(pod);
  json spec = TRY(js::OptionalObject(pod, "spec", where));
  // `server` points into this local array, which therefore has to stay in scope until the ports
  // are read.
  json containers = TRY(js::OptionalArray(spec, "containers", where));
  const json* server = TRY(ServerEntry(containers, "containers", where));
  if (server == nullptr) return kMgmtApiPort;
  json ports = TRY(js::OptionalArray(*server, "ports", where));
  for (const auto& p : ports) {
    if (!p.is_object()) return Failf("{}: an entry of \"ports\" is {}, not an object", where, js::TypeName(p));
    if (TRY(js::OptionalString(p, "name", where)) != kMgmtApiPortName) continue;
    int64_t n = TRY(js::OptionalInt(p, "containerPort", where));
    // The check is made on 64 bits, before narrowing, so a huge number cannot wrap into a valid
    // port: 1 and 65535 are kept, 0 and 65536 give the default.
    return n < 1 || n > 65535 ? kMgmtApiPort : static_cast<int>(n);
  }
  return kMgmtApiPort;
}

}  // namespace lumadm::migrate::pods
