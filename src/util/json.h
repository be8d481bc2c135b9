// Reads of JSON that came from outside (API answers, credential plugin
// output, stored objects). nlohmann's value() and get<>() throw when a field
// holds another type, which would end the process; these never throw, and
// the checked forms name the field that was wrong.
//
// Two shapes of reading:
// - a member here and there of an answer (the Optional* reads): a wrong type
//   is `{where}: "{key}" is {found}, not {wanted}` (WrongType);
// - a whole record, member by member (Reader): the error names the member's
//   path from the document's root, `spec.racks[0].name: must be a string, got
//   number`, so that a fault deep in a stored object is found at once.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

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
template <typename Path>
const nlohmann::json* AtPath(const nlohmann::json& j, const Path& path) {
  const nlohmann::json* at = &j;
  for (std::string_view key : path) {
    at = Member(*at, key);
    if (at == nullptr) return nullptr;
  }
  return at;
}
inline const nlohmann::json* At(const nlohmann::json& j, std::initializer_list<std::string_view> path) {
  return AtPath(j, path);
}
// The same, for a path held in a variable.
inline const nlohmann::json* At(const nlohmann::json& j, const std::vector<std::string_view>& path) {
  return AtPath(j, path);
}

// A copy of the member at the end of the path, null when any step is
// missing: for comparing one field of two objects.
inline nlohmann::json ValueAt(const nlohmann::json& j, std::initializer_list<std::string_view> path) {
  const nlohmann::json* at = AtPath(j, path);
  return at != nullptr ? *at : nlohmann::json();
}
inline nlohmann::json ValueAt(const nlohmann::json& j, const std::vector<std::string_view>& path) {
  const nlohmann::json* at = AtPath(j, path);
  return at != nullptr ? *at : nlohmann::json();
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

// The one error for a member of the wrong type: `wanted` reads as "a
// string", "an object", ...
inline Error WrongType(std::string_view where, std::string_view key, const nlohmann::json& found,
                       std::string_view wanted) {
  return Error{fmt::format("{}: \"{}\" is {}, not {}", where, key, TypeName(found), wanted)};
}

// The string member; the fallback when absent or of another type. For what
// the tool reads leniently on purpose (labels it set itself, lists it skips).
inline std::string StringOr(const nlohmann::json& j, std::string_view key, std::string_view fallback = "") {
  const auto* m = Member(j, key);
  return m != nullptr && m->is_string() ? m->get<std::string>() : std::string(fallback);
}

inline bool BoolOr(const nlohmann::json& j, std::string_view key, bool fallback) {
  const auto* m = Member(j, key);
  return m != nullptr && m->is_boolean() ? m->get<bool>() : fallback;
}

// The member that must be a string when present: absent or null reads as
// empty, another type is an error naming `where` and the field.
inline Result<std::string> OptionalString(const nlohmann::json& j, std::string_view key, std::string_view where) {
  const auto* m = Member(j, key);
  if (m == nullptr || m->is_null()) return std::string();
  if (!m->is_string()) return std::unexpected(WrongType(where, key, *m, "a string"));
  return m->get<std::string>();
}

// The member that must be a whole number when present: absent or null reads
// as 0, another type is an error naming `where` and the field.
inline Result<int64_t> OptionalInt(const nlohmann::json& j, std::string_view key, std::string_view where) {
  const auto* m = Member(j, key);
  if (m == nullptr || m->is_null()) return int64_t{0};
  if (!m->is_number_integer()) return std::unexpected(WrongType(where, key, *m, "a whole number"));
  if (m->is_number_unsigned() && m->get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max()))
    return Failf("{}: \"{}\" is out of range: {}", where, key, m->dump());
  return m->get<int64_t>();
}

// The member that must be a boolean when present: absent or null reads as
// `fallback`, another type is an error naming `where` and the field.
inline Result<bool> OptionalBool(const nlohmann::json& j, std::string_view key, std::string_view where,
                                 bool fallback = false) {
  const auto* m = Member(j, key);
  if (m == nullptr || m->is_null()) return fallback;
  if (!m->is_boolean()) return std::unexpected(WrongType(where, key, *m, "a boolean"));
  return m->get<bool>();
}

// The member that must be an object when present: absent or null reads as
// an empty object, another type is an error naming `where` and the field.
inline Result<nlohmann::json> OptionalObject(const nlohmann::json& j, std::string_view key, std::string_view where) {
  const auto* m = Member(j, key);
  if (m == nullptr || m->is_null()) return nlohmann::json::object();
  if (!m->is_object()) return std::unexpected(WrongType(where, key, *m, "an object"));
  return *m;
}

// The member that must be an array when present: absent or null reads as an
// empty array, another type is an error naming `where` and the field.
inline Result<nlohmann::json> OptionalArray(const nlohmann::json& j, std::string_view key, std::string_view where) {
  const auto* m = Member(j, key);
  if (m == nullptr || m->is_null()) return nlohmann::json::array();
  if (!m->is_array()) return std::unexpected(WrongType(where, key, *m, "an array"));
  return *m;
}

namespace detail {
template <typename T>
inline constexpr bool kIsOptional = false;
template <typename T>
inline constexpr bool kIsOptional<std::optional<T>> = true;
}  // namespace detail

// Reads one object into a record, member by member. Absent and null members
// leave the target as it was; a member of another type is an error naming
// its path. The reader remembers the keys it was asked for, so that Rest()
// can carry the unknown members through a read and a write unchanged.
//
//   Reader r{object, "spec"};
//   TRY(r.Text("name", spec.name));
//   TRY(r.Records("racks", spec.racks, readRack));  // readRack(json, path)
//   spec.extra = r.Rest();
class Reader {
 public:
  // `path` names `j` in errors; empty for the document's root.
  Reader(const nlohmann::json& j, std::string path) : j_(j), path_(std::move(path)) {}
  // It keeps a reference: the object must outlive the reader.
  Reader(nlohmann::json&&, std::string) = delete;

  // The member, or nullptr when absent or null; either way `k` is known.
  const nlohmann::json* Find(std::string_view k) {
    Known(k);
    const auto* m = Member(j_, k);
    return m == nullptr || m->is_null() ? nullptr : m;
  }
  // Marks `k` as read without reading it.
  void Known(std::string_view k) { known_.emplace(k); }
  // The path of member `k`, as errors name it.
  std::string At(std::string_view k) const { return path_.empty() ? std::string(k) : fmt::format("{}.{}", path_, k); }
  Error Wrong(std::string_view k, std::string_view wanted, const nlohmann::json& found) const {
    return Error{fmt::format("{}: must be {}, got {}", At(k), wanted, found.type_name())};
  }

  Result<void> Text(std::string_view k, std::string& out) { return read(k, out); }
  Result<void> Text(std::string_view k, std::optional<std::string>& out) { return read(k, out); }
  Result<void> Flag(std::string_view k, bool& out) { return read(k, out); }
  Result<void> Flag(std::string_view k, std::optional<bool>& out) { return read(k, out); }
  template <typename I>
  Result<void> Integer(std::string_view k, I& out) {
    return read(k, out);
  }
  template <typename I>
  Result<void> Integer(std::string_view k, std::optional<I>& out) {
    return read(k, out);
  }
  // Any JSON value, as it stands.
  Result<void> Any(std::string_view k, std::optional<nlohmann::json>& out) {
    if (const auto* v = Find(k)) out = *v;
    return {};
  }
  // An object, as it stands.
  Result<void> Object(std::string_view k, nlohmann::json& out) {
    if (const auto* v = Find(k)) {
      if (!v->is_object()) return std::unexpected(Wrong(k, "an object", *v));
      out = *v;
    }
    return {};
  }
  // A list of values of any type.
  Result<void> Objects(std::string_view k, std::vector<nlohmann::json>& out) {
    if (const auto* v = Find(k)) {
      if (!v->is_array()) return std::unexpected(Wrong(k, "a list", *v));
      out.assign(v->begin(), v->end());
    }
    return {};
  }
  Result<void> Texts(std::string_view k, std::vector<std::string>& out) {
    if (const auto* v = Find(k)) {
      if (!v->is_array()) return std::unexpected(Wrong(k, "a list", *v));
      for (size_t i = 0; i < v->size(); ++i) {
        const auto& item = (*v)[i];
        if (!item.is_string()) return Failf("{}[{}]: must be a string, got {}", At(k), i, item.type_name());
        out.push_back(item.get<std::string>());
      }
    }
    return {};
  }
  Result<void> TextMap(std::string_view k, std::map<std::string, std::string>& out) {
    if (const auto* v = Find(k)) {
      if (!v->is_object()) return std::unexpected(Wrong(k, "an object", *v));
      for (const auto& [key, val] : v->items()) {
        if (!val.is_string()) return Failf("{}.{}: must be a string, got {}", At(k), key, val.type_name());
        out[key] = val.get<std::string>();
      }
    }
    return {};
  }
  // A nested record, read by `read(object, path) -> Result<T>`.
  template <typename T, typename F>
  Result<void> Record(std::string_view k, T& out, F read) {
    if (const auto* v = Find(k)) {
      if (!v->is_object()) return std::unexpected(Wrong(k, "an object", *v));
      out = TRY(read(*v, At(k)));
    }
    return {};
  }
  // A list of records, each read by `read(object, path) -> Result<T>`.
  template <typename T, typename F>
  Result<void> Records(std::string_view k, std::vector<T>& out, F read) {
    if (const auto* v = Find(k)) {
      if (!v->is_array()) return std::unexpected(Wrong(k, "a list", *v));
      for (size_t i = 0; i < v->size(); ++i) {
        std::string p = fmt::format("{}[{}]", At(k), i);
        if (!(*v)[i].is_object()) return Failf("{}: must be an object, got {}", p, (*v)[i].type_name());
        out.push_back(TRY(read((*v)[i], p)));
      }
    }
    return {};
  }
  // The members no read asked for.
  nlohmann::json Rest() const {
    nlohmann::json extra = nlohmann::json::object();
    if (!j_.is_object()) return extra;
    for (const auto& [k, v] : j_.items())
      if (!known_.contains(k)) extra[k] = v;
    return extra;
  }

 private:
  // One scalar member into `out` (a value or an optional one).
  template <typename T>
  Result<void> read(std::string_view k, T& out) {
    const auto* v = Find(k);
    if (v == nullptr) return {};
    if constexpr (detail::kIsOptional<T>) {
      typename T::value_type value{};
      TRY(scalar(k, *v, value));
      out = std::move(value);
    } else {
      TRY(scalar(k, *v, out));
    }
    return {};
  }
  Result<void> scalar(std::string_view k, const nlohmann::json& v, std::string& out) const {
    if (!v.is_string()) return std::unexpected(Wrong(k, "a string", v));
    out = v.get<std::string>();
    return {};
  }
  Result<void> scalar(std::string_view k, const nlohmann::json& v, bool& out) const {
    if (!v.is_boolean()) return std::unexpected(Wrong(k, "a boolean", v));
    out = v.get<bool>();
    return {};
  }
  template <typename I>
    requires std::is_integral_v<I>
  Result<void> scalar(std::string_view k, const nlohmann::json& v, I& out) const {
    if (!v.is_number_integer()) return std::unexpected(Wrong(k, "an integer", v));
    if (v.is_number_unsigned() ? !std::in_range<I>(v.get<uint64_t>()) : !std::in_range<I>(v.get<int64_t>()))
      return Failf("{}: {} is out of range", At(k), v.dump());
    out = v.is_number_unsigned() ? static_cast<I>(v.get<uint64_t>()) : static_cast<I>(v.get<int64_t>());
    return {};
  }

  const nlohmann::json& j_;
  std::string path_;
  std::set<std::string, std::less<>> known_;
};

}  // namespace lumadm::json
