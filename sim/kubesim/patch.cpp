/*
 * Applies the three patch formats to JSON documents held in memory. The functions take the target
 * by value and return the changed document, so a patch that fails halfway leaves the caller's
 * document as it was. MergePatch and MergeMap recurse through nested objects, while JsonPatch runs
 * a list of operations in order. For strategic patches MergeMap hands lists to MergeList, which
 * calls back into MergeMap for elements that match by key. Where patch content is stored without
 * being merged, StripDirectives removes its control keys first.
 */
#include "sim/kubesim/patch.h"

#include <algorithm>
#include <cstring>

namespace lumadm::kubesim {

using json = nlohmann::json;

json MergePatch(json target, const json& patch) {
  // A patch that is not an object replaces the target whole. This is also where the recursion ends
  // for scalars and lists.
  if (!patch.is_object()) return patch;
  if (!target.is_object()) target = json::object();
  for (auto& [k, v] : patch.items()) {
    if (v.is_null()) {
      target.erase(k);
    } else {
      // A missing key starts from null, which the call turns into an empty object if v is one.
      // Nulls nested in v are thus dropped and not stored: {"b":{"c":null}} on {"a":1} gives
      // {"a":1,"b":{}}. The contains check also keeps [] from inserting the key just by reading
      // it.
      target[k] = MergePatch(target.contains(k) ? target[k] : json(), v);
    }
  }
  return target;
}

// Each operation sees the result of the ones before it, and the first that cannot apply ends the
// run with an error. A "test" can therefore guard the operations that follow it.
Result<json> JsonPatch(json target, const json& ops) {
  if (!ops.is_array()) return Fail("json patch must be a list of operations");
  for (size_t i = 0; i < ops.size(); ++i) {
    const json& op = ops[i];
    if (!op.is_object() || !op.contains("op") || !op["op"].is_string() || !op.contains("path") ||
        !op["path"].is_string())
      return Failf("json patch operation {} needs \"op\" and \"path\"", i);
    std::string kind = op["op"];
    std::string path = op["path"];
    try {
      json::json_pointer ptr(path);
      if (kind == "add" || kind == "replace" || kind == "test") {
        // Only the presence of the key counts, so an explicit null is a valid value.
        if (!op.contains("value")) return Failf("json patch operation {} ({} {}) has no value", i, kind, path);
      }
      if (kind == "add") {
        // The parent must already exist, because [] with a pointer would otherwise create the
        // missing levels. An empty pointer names the whole document and has no parent to check.
        if (!ptr.empty() && !target.contains(ptr.parent_pointer()))
          return Failf("add operation does not apply: doc is missing path: \"{}\"", path);
        json& parent = ptr.empty() ? target : target[ptr.parent_pointer()];
        if (parent.is_array()) {
          std::string last = ptr.back();
          if (last == "-") {
            parent.push_back(op["value"]);
          } else {
            size_t idx = std::stoul(last);
            // An index equal to the size is allowed and appends. For [1], index 1 gives a second
            // element, while index 5 is an error.
            if (idx > parent.size()) return Failf("add operation does not apply: index out of range: \"{}\"", path);
            parent.insert(parent.begin() + static_cast<long>(idx), op["value"]);
          }
        } else if (ptr.empty()) {
          target = op["value"];
        } else {
          if (!parent.is_object()) return Failf("add operation does not apply: \"{}\" is not in an object", path);
          parent[ptr.back()] = op["value"];
        }
      } else if (kind == "remove" || kind == "replace") {
        // Checked before any use of [], which on a non-const document would insert a null for a
        // missing key.
        if (!target.contains(ptr)) return Failf("{} operation does not apply: doc is missing key: {}", kind, path);
        if (kind == "replace") {
          target[ptr] = op["value"];
        } else {
          json& parent = target[ptr.parent_pointer()];
          if (parent.is_array())
            parent.erase(parent.begin() + static_cast<long>(std::stoul(ptr.back())));
          else
            parent.erase(ptr.back());
        }
      } else if (kind == "move" || kind == "copy") {
        if (!op.contains("from") || !op["from"].is_string())
          return Failf("json patch operation {} ({} {}) has no from", i, kind, path);
        json::json_pointer from(op["from"].get<std::string>());
        if (!target.contains(from)) return Failf("{} operation does not apply: doc is missing from path: {}", kind, from.to_string());
        // Taken as a copy, because the remove step of a move deletes the original before the add
        // step runs.
        json value = target[from];
        json step_ops = json::array();
        if (kind == "move") step_ops.push_back({{"op", "remove"}, {"path", from.to_string()}});
        step_ops.push_back({{"op", "add"}, {"path", path}, {"value", value}});
        // The steps run as a small patch of their own, so the target path is resolved after the
        // removal. Moving /0 to /2 in [1,2,3] first leaves [2,3] and then gives [2,3,1]. Moving /a
        // to /a/b fails, as /a no longer exists when the add looks for its parent.
        target = TRY(JsonPatch(std::move(target), step_ops));
      } else if (kind == "test") {
        if (!target.contains(ptr) || target[ptr] != op["value"])
          return Failf("testing value {} failed", path);
      } else {
        return Failf("Unexpected kind: {}", kind);
      }
    } catch (const json::exception& e) {
      // Covers malformed pointers and JSON access errors. It must stand before the std::exception
      // handler, which would otherwise catch these too; that one reports what std::stoul throws
      // for an index such as "x".
      return Failf("json patch operation {} ({} {}) does not apply: {}", i, kind, path, e.what());
    } catch (const std::exception& e) {
      return Failf("json patch operation {} ({} {}) does not apply: bad index", i, kind, path);
    }
  }
  return target;
}

namespace {

// The merge key of a list, guessed from its field name and elements the way
// the built-in types declare them.
std::string MergeKey(const std::string& field, const json& sample) {
  static const std::pair<const char*, const char*> kKeys[] = {
      {"containers", "name"},     {"initContainers", "name"},   {"ephemeralContainers", "name"},
      {"volumes", "name"},        {"env", "name"},              {"imagePullSecrets", "name"},
      {"volumeMounts", "mountPath"}, {"volumeDevices", "devicePath"}, {"conditions", "type"},
      {"ownerReferences", "uid"}, {"hostAliases", "ip"},        {"topologySpreadConstraints", "topologyKey"},
      {"secrets", "name"},        {"resourceClaims", "name"},
  };
  for (auto& [f, k] : kKeys)
    if (field == f) return k;
  // Container ports and service ports share a field name, so the first element of the patch
  // decides for the whole list.
  if (field == "ports") {
    if (sample.is_object() && sample.contains("containerPort")) return "containerPort";
    return "port";
  }
  // An empty result means that no key is known, and MergeList then replaces the list.
  return "";
}

bool IsPrimitiveMergeList(const std::string& field) { return field == "finalizers"; }

// Removes control keys at every depth, inside lists as well, so that they do not end up in the
// stored object. Null values are kept.
json StripDirectives(json v) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end();) {
      const std::string& k = it.key();
      if (k == "$patch" || k == "$retainKeys" || k.rfind("$setElementOrder/", 0) == 0 ||
          k.rfind("$deleteFromPrimitiveList/", 0) == 0)
        it = v.erase(it);
      else {
        *it = StripDirectives(*it);
        ++it;
      }
    }
  } else if (v.is_array()) {
    for (auto& e : v) e = StripDirectives(e);
  }
  return v;
}

Result<json> MergeMap(json target, const json& patch);

Result<json> MergeList(const std::string& field, json target, const json& patch) {
  if (!target.is_array()) return StripDirectives(patch);
  if (IsPrimitiveMergeList(field)) {
    // The list is treated as a set: existing entries keep their order and only new ones are
    // appended. ["f1"] patched with ["f2","f1"] becomes ["f1","f2"].
    for (const auto& v : patch)
      if (std::find(target.begin(), target.end(), v) == target.end()) target.push_back(v);
    return target;
  }
  std::string key = patch.empty() ? "" : MergeKey(field, patch[0]);
  if (key.empty()) {
    // A list patch of only {"$patch": "replace"} and friends falls here too.
    json out = json::array();
    for (const auto& e : patch)
      if (!(e.is_object() && e.contains("$patch"))) out.push_back(StripDirectives(e));
    return out;
  }
  for (const auto& e : patch) {
    if (!e.is_object()) return Failf("list {} of merge key {} holds a non-object", field, key);
    // One element marked "replace" is enough to make the patch list the new list, and merges
    // already done for earlier elements are discarded.
    if (e.value("$patch", "") == "replace") return StripDirectives(patch);
    // An element that lacks the merge key matches nothing, so unless it is marked for deletion it
    // is appended as new.
    auto it = std::find_if(target.begin(), target.end(),
                           [&](const json& t) { return t.is_object() && t.contains(key) && e.contains(key) && t[key] == e[key]; });
    if (e.value("$patch", "") == "delete") {
      if (it != target.end()) target.erase(it);
      continue;
    }
    if (it == target.end())
      target.push_back(StripDirectives(e));
    else
      *it = TRY(MergeMap(*it, e));
  }
  return target;
}

Result<json> MergeMap(json target, const json& patch) {
  if (!patch.is_object()) return patch;
  if (!target.is_object()) target = json::object();
  std::string directive = patch.value("$patch", "");
  if (directive == "replace") return StripDirectives(patch);
  // Null is the signal for deletion: the calling MergeMap erases the key when it gets null back.
  if (directive == "delete") return json();
  if (!directive.empty() && directive != "merge") return Failf("unknown patch type: {}", directive);
  if (patch.contains("$retainKeys") && patch["$retainKeys"].is_array()) {
    const json& keep = patch["$retainKeys"];
    // Target keys not named in the list go before the patch is merged. With {"a":1,"b":2} and the
    // list ["a"], b is dropped.
    for (auto it = target.begin(); it != target.end();)
      if (std::find(keep.begin(), keep.end(), it.key()) == keep.end())
        it = target.erase(it);
      else
        ++it;
  }
  for (auto& [k, v] : patch.items()) {
    // Element order is not applied: merged lists keep the target's order, with new elements at the
    // end.
    if (k == "$patch" || k == "$retainKeys" || k.rfind("$setElementOrder/", 0) == 0) continue;
    // Object keys are visited in sorted order and "$" sorts before letters, so these removals
    // happen before the plain field of the same name is merged.
    if (k.rfind("$deleteFromPrimitiveList/", 0) == 0) {
      std::string field = k.substr(std::strlen("$deleteFromPrimitiveList/"));
      if (target.contains(field) && target[field].is_array() && v.is_array())
        for (const auto& d : v) {
          auto& arr = target[field];
          arr.erase(std::remove(arr.begin(), arr.end(), d), arr.end());
        }
      continue;
    }
    if (v.is_null()) {
      target.erase(k);
    } else if (v.is_object()) {
      json merged = TRY(MergeMap(target.contains(k) ? target[k] : json(), v));
      // An object patch merges to null only through "$patch": "delete".
      if (merged.is_null())
        target.erase(k);
      else
        target[k] = std::move(merged);
    } else if (v.is_array()) {
      target[k] = TRY(MergeList(k, target.contains(k) ? target[k] : json(), v));
    } else {
      target[k] = v;
    }
  }
  return target;
}

}  // namespace

Result<json> StrategicMergePatch(json target, const json& patch) {
  if (!patch.is_object()) return Fail("strategic merge patch must be an object");
  return MergeMap(std::move(target), patch);
}

}  // namespace lumadm::kubesim
