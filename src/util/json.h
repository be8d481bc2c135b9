// Reads of JSON that came from outside (API answers, credential plugin
// output, stored objects). nlohmann's value() and get<>() throw when a field
// holds another type, which would end the process; these never throw, and
// the checked forms name the field that was wrong.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/error.h"

namespace lumadm::json {

// The member, or nullptr when `j` is not an object or lacks it.
inline const nlohmann::json* Member(const nlohmann::json& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

// The member at the end of a path of keys ({"status", "conditions"}), or
// nullptr when any step is missing or not an object.
inline const nlohmann::json* At(const nlohmann::json& j, std::initializer_list<std::string_view> path) {
  const nlohmann::json* at = &j;
  for (std::string_view key : path) {
    at = Member(*at, key);
    if (at == nullptr) return nullptr;
  }
  return at;
}

// "a string", "a number", ...: how an error names what was found.
inline std::string TypeName(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::object: return "an object";
    case nlohmann::json::value_t::array: return "an array";
    case nlohmann::json::value_t::string: return "a string";
    case nlohmann::json::value_t::boolean: return "a boolean";
    case nlohmann::json::value_t::binary: return "binary data";
    case nlohmann::json::value_t::discarded: return "nothing";
    default: return "a number";
  }
}

// The string member; the fallback when absent or of another type.
inline std::string StringOr(const nlohmann::json& j, std::string_view key, std::string_view fallback = "") {
  const auto* m = Member(j, key);
  return m != nullptr && m->is_string() ? m->get<std::string>() : std::string(fallback);
}

inline bool BoolOr(const nlohmann::json& j, std::string_view key, bool fallback) {
  const auto* m = Member(j, key);
  return m != nullptr && m->is_boolean() ? m->get<bool>() : fallback;
}

// The member that must be a string when present: absent reads as empty,
// another type is an error naming `where` and the field.
inline Result<std::string> OptionalString(const nlohmann::json& j, std::string_view key, std::string_view where) {
  const auto* m = Member(j, key);
  if (m == nullptr || m->is_null()) return std::string();
  if (!m->is_string()) return Failf("{}: \"{}\" is {}, not a string", where, key, TypeName(*m));
  return m->get<std::string>();
}

// The member that must be a whole number when present: absent reads as 0,
// another type is an error naming `where` and the field.
inline Result<int64_t> OptionalInt(const nlohmann::json& j, std::string_view key, std::string_view where) {
  const auto* m = Member(j, key);
  if (m == nullptr || m->is_null()) return int64_t{0};
  if (!m->is_number_integer()) return Failf("{}: \"{}\" is {}, not a whole number", where, key, TypeName(*m));
  return m->get<int64_t>();
}

// The member that must be an object when present: absent or null reads as
// an empty object, another type is an error naming `where` and the field.
inline Result<nlohmann::json> OptionalObject(const nlohmann::json& j, std::string_view key, std::string_view where) {
  const auto* m = Member(j, key);
  if (m == nullptr || m->is_null()) return nlohmann::json::object();
  if (!m->is_object()) return Failf("{}: \"{}\" is {}, not an object", where, key, TypeName(*m));
  return *m;
}

// The member that must be an array when present: absent or null reads as an
// empty array, another type is an error naming `where` and the field.
inline Result<nlohmann::json> OptionalArray(const nlohmann::json& j, std::string_view key, std::string_view where) {
  const auto* m = Member(j, key);
  if (m == nullptr || m->is_null()) return nlohmann::json::array();
  if (!m->is_array()) return Failf("{}: \"{}\" is {}, not an array", where, key, TypeName(*m));
  return *m;
}

// The member that must be a boolean when present: absent reads as false,
// another type is an error naming `where` and the field.
inline Result<bool> OptionalBool(const nlohmann::json& j, std::string_view key, std::string_view where) {
  const auto* m = Member(j, key);
  if (m == nullptr || m->is_null()) return false;
  if (!m->is_boolean()) return Failf("{}: \"{}\" is {}, not a boolean", where, key, TypeName(*m));
  return m->get<bool>();
}

}  // namespace lumadm::json
