// Read-modify-write under optimistic concurrency: an update that meets a
// conflict (the object changed since it was read: another run, a controller,
// the kubelet writing the pod's status) is read and changed again. Each
// conflict means another writer's change went through, so concurrent writers
// settle quickly; the bound only stops a runaway loop.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "kube/client.h"
#include "util/error.h"

namespace lumadm::kube {

inline constexpr int kConflictAttempts = 25;

// Runs `attempt` until it succeeds, fails with anything but a conflict, or
// has met `attempts` conflicts; then returns its last result (so a caller
// still sees IsConflict on the last error).
template <typename F>
auto RetryOnConflict(F&& attempt, int attempts = kConflictAttempts) -> decltype(attempt()) {
  auto result = attempt();
  for (int i = 1; i < attempts && !result && IsConflict(result.error()); ++i) result = attempt();
  return result;
}

// Changes the object in place: returns false when it already is as wanted,
// so nothing is sent.
using ObjectChange = std::function<Result<bool>(nlohmann::json& object)>;

// Reads the object, applies `change` and writes the whole object back with
// an update, again from a fresh read after each conflict. Returns the object
// as stored.
Result<nlohmann::json> UpdateObject(Client& client, const Kind& kind, const std::string& name,
                                    const ObjectChange& change);

// The change that sets one label (creating the label map when missing).
ObjectChange SetLabel(std::string key, std::string value);

}  // namespace lumadm::kube
