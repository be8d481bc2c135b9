// The three patch formats the API accepts.
#pragma once

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace lumadm::kubesim {

// JSON merge patch: null deletes a key, objects merge, everything else
// (lists included) replaces.
nlohmann::json MergePatch(nlohmann::json target, const nlohmann::json& patch);

// JSON patch: add, remove, replace, move, copy, test. An operation that
// cannot apply is an error naming it.
Result<nlohmann::json> JsonPatch(nlohmann::json target, const nlohmann::json& ops);

// Strategic merge patch, approximated: maps merge as in a merge patch; lists
// whose elements carry a known merge key (containers and volumes by name,
// container ports by containerPort, service ports by port, volume mounts by
// mountPath, conditions by type, owner references by uid, ...) merge element
// by element, other lists replace. Supports the $patch (delete, replace,
// merge), $retainKeys, $setElementOrder and $deleteFromPrimitiveList
// directives.
Result<nlohmann::json> StrategicMergePatch(nlohmann::json target, const nlohmann::json& patch);

}  // namespace lumadm::kubesim
