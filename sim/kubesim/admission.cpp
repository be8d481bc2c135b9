/*
 * Applies Kubernetes-style write rules to JSON objects in memory: type checks, metadata
 * validation, per-kind defaults and immutable-field checks. CheckShape stops at the first field of
 * the wrong JSON type with a bad-request error, while ValidateMetadata gathers its findings into a
 * list of causes. AdmitCreate and AdmitUpdate edit the object in place, branching on API group and
 * kind, and pass Secrets and Leases on to their normalizers. They read many fields through typed
 * lookups that throw on a wrong type, so CheckShape has to pass before either is called. The one
 * piece of state kept between calls is the caller's next_ip counter.
 */
#include "sim/kubesim/admission.h"

#include "sim/kubesim/store.h"
#include "util/strings.h"

#include <openssl/evp.h>

#include <cstring>
#include <algorithm>
#include <ctime>
#include <regex>

#include <fmt/format.h>

namespace lumadm::kubesim {

namespace {

// The regex quoted in each of these messages is a separate copy of the pattern used by the
// matching check below, so a change to one has to be made in both.
const char kLabelMsg[] =
    "a lowercase RFC 1123 label must consist of lower case alphanumeric characters or '-', and must start and end "
    "with an alphanumeric character (e.g. 'my-name',  or '123-abc', regex used for validation is "
    "'[a-z0-9]([-a-z0-9]*[a-z0-9])?')";
const char kSubdomainMsg[] =
    "a lowercase RFC 1123 subdomain must consist of lower case alphanumeric characters, '-' or '.', and must start "
    "and end with an alphanumeric character (e.g. 'example.com', regex used for validation is "
    "'[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*')";
const char kDns1035Msg[] =
    "a DNS-1035 label must consist of lower case alphanumeric characters or '-', start with an alphabetic character, "
    "and end with an alphanumeric character (e.g. 'my-name',  or 'abc-123', regex used for validation is "
    "'[a-z]([-a-z0-9]*[a-z0-9])?')";
const char kLabelValueMsg[] =
    "a valid label must be an empty string or consist of alphanumeric characters, '-', '_' or '.', and must start and "
    "end with an alphanumeric character (e.g. 'MyValue',  or 'my_value',  or '12345', regex used for validation is "
    "'(([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9])?')";
const char kQualifiedNameMsg[] =
    "name part must consist of alphanumeric characters, '-', '_' or '.', and must start and end with an alphanumeric "
    "character (e.g. 'MyName',  or 'my.name',  or '123-abc', regex used for validation is "
    "'([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9]')";

// regex_match has to consume the whole string, which is why the patterns carry no ^ or $ anchors.
bool Match(const char* pattern, const std::string& s) { return std::regex_match(s, std::regex(pattern)); }

// The pattern sets no upper length, so the size test enforces the limit of 63, and by coming first
// it spares long input the regex. An empty string fails because the first character class is
// mandatory.
bool IsLabel(const std::string& s) { return s.size() <= 63 && Match("[a-z0-9]([-a-z0-9]*[a-z0-9])?", s); }
// Only the total length is bounded, at 253; a single dot-separated part may be longer than 63
// here. Empty parts fail, so "a..b" is rejected.
bool IsSubdomain(const std::string& s) {
  return s.size() <= 253 && Match("[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*", s);
}
bool IsDns1035(const std::string& s) { return s.size() <= 63 && Match("[a-z]([-a-z0-9]*[a-z0-9])?", s); }

// Splits the key at its first slash: "example.com/app" gives the prefix "example.com" and the name
// "app". A key without a slash is all name. Prefix and name are judged separately, so one key can
// add two causes.
void CheckQualifiedKey(const std::string& field, const std::string& key, std::vector<Cause>& out) {
  std::string name = key;
  if (auto slash = key.find('/'); slash != std::string::npos) {
    std::string prefix = key.substr(0, slash);
    // A second slash stays in the name and fails the pattern below, since '/' is in none of its
    // character classes. A key such as "/app" has an empty prefix, which IsSubdomain refuses.
    name = key.substr(slash + 1);
    if (!IsSubdomain(prefix)) out.push_back(InvalidCause(field, key, std::string("prefix part ") + kSubdomainMsg));
  }
  if (name.empty() || name.size() > 63 || !Match("([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9]", name))
    out.push_back(InvalidCause(field, key, kQualifiedNameMsg));
}

// Walks down nested objects one key at a time. A missing key, a non-object on the way and a
// non-string at the end all yield "", so callers cannot tell an absent field from an empty one.
std::string Str(const json& obj, std::initializer_list<const char*> path) {
  const json* cur = &obj;
  for (const char* p : path) {
    if (!cur->is_object() || !cur->contains(p)) return "";
    cur = &(*cur)[p];
  }
  return cur->is_string() ? cur->get<std::string>() : "";
}

// JSON types a field can be required to have. StringMap, StringArray and ObjectArray also check
// the type of the direct members; nothing deeper is looked at.
enum class Shape { Object, String, Integer, Bool, Array, StringMap, StringArray, ObjectArray };

bool Fits(const json& v, Shape s) {
  switch (s) {
    case Shape::Object: return v.is_object();
    case Shape::String: return v.is_string();
    // True for signed and unsigned integers but not for floating-point values, so 3 fits and 3.5
    // does not.
    case Shape::Integer: return v.is_number_integer();
    case Shape::Bool: return v.is_boolean();
    case Shape::Array: return v.is_array();
    // An empty map or list fits, because the loop then finds nothing to reject.
    case Shape::StringMap:
      if (!v.is_object()) return false;
      for (const auto& [k, x] : v.items())
        if (!x.is_string()) return false;
      return true;
    case Shape::StringArray:
      if (!v.is_array()) return false;
      for (const auto& x : v)
        if (!x.is_string()) return false;
      return true;
    case Shape::ObjectArray:
      if (!v.is_array()) return false;
      for (const auto& x : v)
        if (!x.is_object()) return false;
      return true;
  }
  return false;
}

// The phrases include their article because CheckShape places them straight after "must be".
const char* ShapeName(Shape s) {
  switch (s) {
    case Shape::Object: return "an object";
    case Shape::String: return "a string";
    case Shape::Integer: return "an integer";
    case Shape::Bool: return "a boolean";
    case Shape::Array: return "a list";
    case Shape::StringMap: return "a map of strings";
    case Shape::StringArray: return "a list of strings";
    case Shape::ObjectArray: return "a list of objects";
  }
  return "";
}

// One rule: for objects of this group and kind, the value at pointer must have this shape. An
// empty group is the core API group, and "*" as group matches every group. The pointer must begin
// with '/', since CheckShape drops its first character to build the field name.
struct Expect {
  const char* group;
  const char* kind;  // "*": every kind
  const char* pointer;
  Shape shape;
};

// Rows are tried from top to bottom and the first mismatch is reported, so a parent such as
// /spec/names stands before its children. Otherwise the error could name a child when the parent
// is what has the wrong type.
const Expect kShapes[] = {
    {"*", "*", "/metadata", Shape::Object},
    {"*", "*", "/spec", Shape::Object},
    {"*", "*", "/status", Shape::Object},
    {"*", "*", "/metadata/finalizers", Shape::StringArray},
    {"*", "*", "/metadata/ownerReferences", Shape::ObjectArray},
    {"*", "*", "/metadata/generateName", Shape::String},
    {"*", "*", "/metadata/resourceVersion", Shape::String},
    {"", "ConfigMap", "/data", Shape::StringMap},
    {"", "ConfigMap", "/binaryData", Shape::StringMap},
    {"", "Secret", "/type", Shape::String},
    {"", "Service", "/spec/type", Shape::String},
    {"", "Service", "/spec/clusterIP", Shape::String},
    {"", "Service", "/spec/ports", Shape::ObjectArray},
    {"", "Service", "/spec/selector", Shape::StringMap},
    {"", "Pod", "/spec/containers", Shape::ObjectArray},
    {"", "Pod", "/spec/initContainers", Shape::ObjectArray},
    {"", "Pod", "/spec/nodeName", Shape::String},
    {"", "PersistentVolumeClaim", "/spec/volumeName", Shape::String},
    {"", "PersistentVolume", "/spec/claimRef", Shape::Object},
    {"", "Endpoints", "/subsets", Shape::ObjectArray},
    {"apps", "*", "/spec/replicas", Shape::Integer},
    {"apps", "*", "/spec/selector", Shape::Object},
    {"apps", "*", "/spec/template", Shape::Object},
    {"coordination.k8s.io", "Lease", "/spec/holderIdentity", Shape::String},
    {"coordination.k8s.io", "Lease", "/spec/leaseDurationSeconds", Shape::Integer},
    {"coordination.k8s.io", "Lease", "/spec/leaseTransitions", Shape::Integer},
    {"apiextensions.k8s.io", "CustomResourceDefinition", "/spec/group", Shape::String},
    {"apiextensions.k8s.io", "CustomResourceDefinition", "/spec/scope", Shape::String},
    {"apiextensions.k8s.io", "CustomResourceDefinition", "/spec/names", Shape::Object},
    {"apiextensions.k8s.io", "CustomResourceDefinition", "/spec/names/plural", Shape::String},
    {"apiextensions.k8s.io", "CustomResourceDefinition", "/spec/names/singular", Shape::String},
    {"apiextensions.k8s.io", "CustomResourceDefinition", "/spec/names/kind", Shape::String},
    {"apiextensions.k8s.io", "CustomResourceDefinition", "/spec/names/listKind", Shape::String},
    {"apiextensions.k8s.io", "CustomResourceDefinition", "/spec/names/shortNames", Shape::StringArray},
    {"apiextensions.k8s.io", "CustomResourceDefinition", "/spec/names/categories", Shape::StringArray},
    {"apiextensions.k8s.io", "CustomResourceDefinition", "/spec/versions", Shape::ObjectArray},
};

// Pairs of field name and type code for the entries of spec.versions, which a fixed JSON pointer
// cannot reach. CheckShape reads 's' as string, 'b' as boolean and any other code as object.
const char* kVersionShapes[][2] = {{"name", "s"}, {"served", "b"}, {"storage", "b"}, {"subresources", "o"}};

}  // namespace

// Tests the object against each matching row of kShapes, then looks inside the version list of a
// CustomResourceDefinition. A Deployment with replicas "3" fails with "spec.replicas must be an
// integer". Missing fields pass, because whether a field is required is decided elsewhere.
ApiResult<void> CheckShape(const ResourceType& t, const json& obj) {
  auto fail = [&](const std::string& field, const char* want) {
    return Unexpected(BadRequest(fmt::format("{} in version \"{}\" cannot be handled as a {}: {} must be {}", t.kind,
                                             t.version, t.kind, field, want)));
  };
  if (!obj.is_object()) return fail("the body", "an object");
  for (const auto& e : kShapes) {
    // Wrapping the pointer in std::string compares the text; comparing it with the literal
    // directly would compare addresses.
    if (std::string(e.group) != "*" && e.group != t.group) continue;
    if (std::string(e.kind) != "*" && e.kind != t.kind) continue;
    json::json_pointer ptr(e.pointer);
    // The presence test must come before the lookup, because [] on a const object cannot add a
    // missing key.
    if (!obj.contains(ptr)) continue;
    const json& v = obj[ptr];
    // An explicit null counts as an absent field, so later code can still meet null wherever the
    // table names a type.
    if (v.is_null()) continue;
    if (!Fits(v, e.shape)) {
      // Turns the pointer into the dotted form used in messages: "/spec/names/kind" becomes
      // "spec.names.kind".
      std::string field = std::string(e.pointer + 1);
      std::replace(field.begin(), field.end(), '/', '.');
      return fail(field, ShapeName(e.shape));
    }
  }
  // The table has already established that a non-null versions value is a list of objects, which
  // is what lets the loop look up keys in each entry. The is_array test skips a null list.
  if (t.kind == "CustomResourceDefinition" && obj.contains("spec") && obj["spec"].contains("versions") &&
      obj["spec"]["versions"].is_array()) {
    for (const auto& v : obj["spec"]["versions"])
      for (const auto& [field, type] : kVersionShapes) {
        if (!v.contains(field)) continue;
        const json& x = v[field];
        bool ok = type[0] == 's' ? x.is_string() : type[0] == 'b' ? x.is_boolean() : x.is_object();
        if (!ok)
          return fail(std::string("spec.versions[].") + field,
                      type[0] == 's' ? "a string" : type[0] == 'b' ? "a boolean" : "an object");
      }
  }
  return {};
}

// EVP_EncodeBlock writes 4 characters for every started group of 3 bytes, plus a terminating NUL
// that its return value leaves out. For 5 input bytes the buffer is 4 * 2 + 1 = 9 and n is 8, so
// the resize removes the NUL.
std::string Base64Encode(const std::string& in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Returns nullopt for text that cannot be decoded, which keeps failure apart from a valid empty
// result.
std::optional<std::string> Base64Decode(const std::string& in) {
  if (in.size() % 4 != 0) return std::nullopt;
  // EVP_DecodeBlock trims whitespace at both ends by itself, so without this loop some padded-out
  // input would be accepted.
  for (char c : in)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=')) return std::nullopt;
  std::string out(in.size() / 4 * 3 + 1, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0) return std::nullopt;
  size_t len = static_cast<size_t>(n);
  // EVP_DecodeBlock counts padding as decoded zero bytes and returns 3 for every 4 characters, so
  // each trailing '=' takes one byte off. "aGk=" decodes to 3 bytes and is cut to the 2 of "hi";
  // "aA==" is cut to 1. The size tests keep the indexing within short input.
  if (!in.empty() && in.back() == '=') --len;
  if (in.size() > 1 && in[in.size() - 2] == '=') --len;
  out.resize(len);
  return out;
}

// Collects all problems instead of stopping at the first, so a client sees them together; an empty
// result means the metadata is valid. The object must already have a metadata key, because the
// const lookup cannot create one. Only name is examined, so a name built from generateName has to
// be filled in beforehand.
std::vector<Cause> ValidateMetadata(const ResourceType& t, const json& obj) {
  std::vector<Cause> out;
  const json& meta = obj["metadata"];
  std::string name = Str(obj, {"metadata", "name"});
  // The name rule depends on the kind. "team.a" is refused for a Namespace, which must be a single
  // label, and "1web" for a Service, which must start with a letter, yet both are fine for a
  // ConfigMap. The group test leaves a same-named kind from another API group under the general
  // subdomain rule.
  if (name.empty()) {
    out.push_back(RequiredCause("metadata.name", "name or generateName is required"));
  } else if (t.kind == "Namespace" && t.group.empty()) {
    if (!IsLabel(name)) out.push_back(InvalidCause("metadata.name", name, kLabelMsg));
  } else if (t.kind == "Service" && t.group.empty()) {
    if (!IsDns1035(name)) out.push_back(InvalidCause("metadata.name", name, kDns1035Msg));
  } else if (!IsSubdomain(name)) {
    out.push_back(InvalidCause("metadata.name", name, kSubdomainMsg));
  }
  // kShapes has no row for labels or annotations, so a wrong type there is reported here as a
  // cause and not as a bad request. Null is treated as absent.
  if (meta.contains("labels") && !meta["labels"].is_null()) {
    if (!meta["labels"].is_object()) {
      out.push_back(InvalidCause("metadata.labels", meta["labels"], "must be a map of strings"));
    } else {
      for (auto& [k, v] : meta["labels"].items()) {
        CheckQualifiedKey("metadata.labels", k, out);
        if (!v.is_string()) {
          out.push_back(InvalidCause("metadata.labels", v, "label values must be strings"));
        } else {
          std::string s = v.get<std::string>();
          // Length is tested first, so an overlong value gets the length message and never reaches
          // the regex. An empty value is valid.
          if (s.size() > 63)
            out.push_back(InvalidCause("metadata.labels", s, "must be no more than 63 characters"));
          else if (!s.empty() && !Match("(([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9])?", s))
            out.push_back(InvalidCause("metadata.labels", s, kLabelValueMsg));
        }
      }
    }
  }
  // Annotation keys follow the same rules as label keys, but the values only have to be strings,
  // with no limit on length or characters.
  if (meta.contains("annotations") && !meta["annotations"].is_null()) {
    if (!meta["annotations"].is_object()) {
      out.push_back(InvalidCause("metadata.annotations", meta["annotations"], "must be a map of strings"));
    } else {
      for (auto& [k, v] : meta["annotations"].items()) {
        CheckQualifiedKey("metadata.annotations", k, out);
        if (!v.is_string()) out.push_back(InvalidCause("metadata.annotations", v, "annotation values must be strings"));
      }
    }
  }
  return out;
}

// Checks the existing data before merging stringData into it, so every value in data is valid
// base64 on success. It stops at the first bad key.
ApiResult<void> NormalizeSecret(json& obj) {
  if (!obj.contains("type") || !obj["type"].is_string() || obj["type"] == "") obj["type"] = "Opaque";
  if (obj.contains("data") && !obj["data"].is_null()) {
    if (!obj["data"].is_object())
      return Unexpected(BadRequest("Secret in version \"v1\" cannot be handled as a Secret: data must be a map"));
    for (auto& [k, v] : obj["data"].items())
      if (!v.is_string() || !Base64Decode(v.get<std::string>()))
        return Unexpected(BadRequest(fmt::format(
            "Secret in version \"v1\" cannot be handled as a Secret: illegal base64 data in data key \"{}\"", k)));
  }
  if (obj.contains("stringData")) {
    if (!obj["stringData"].is_object())
      return Unexpected(BadRequest("Secret in version \"v1\" cannot be handled as a Secret: stringData must be a map"));
    for (auto& [k, v] : obj["stringData"].items()) {
      if (!v.is_string())
        return Unexpected(BadRequest(fmt::format(
            "Secret in version \"v1\" cannot be handled as a Secret: stringData key \"{}\" is not a string", k)));
      // The [] lookup creates data when it is missing or null and overwrites an entry with the
      // same key, so stringData wins over data. A stringData value "hi" ends up as "aGk=".
      obj["data"][k] = Base64Encode(v.get<std::string>());
    }
    // The plain-text copy is removed, so the result carries the values in data alone.
    obj.erase("stringData");
  }
  return {};
}

// Rewrites both times in UTC with exactly six fractional digits, so equal instants end up as equal
// text. A time part of 12:00:00.5+02:00 becomes 10:00:00.500000Z. Missing and null times are left
// as they are.
ApiResult<void> NormalizeLease(json& obj) {
  if (!obj.contains("spec") || !obj["spec"].is_object()) return {};
  for (const char* f : {"acquireTime", "renewTime"}) {
    json& spec = obj["spec"];
    if (!spec.contains(f) || spec[f].is_null()) continue;
    // A value that is not a string becomes "", which strptime cannot parse, so it ends in the same
    // error as a malformed time.
    std::string s = spec[f].is_string() ? spec[f].get<std::string>() : "";
    std::tm tm{};
    const char* rest = strptime(s.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
    int micros = 0;
    if (rest && *rest == '.') {
      ++rest;
      int digits = 0;
      while (std::isdigit(static_cast<unsigned char>(*rest))) {
        // Digits after the sixth are consumed but dropped, without rounding: .1234567 gives
        // 123456.
        if (digits < 6) micros = micros * 10 + (*rest - '0');
        ++digits;
        ++rest;
      }
      // Scales short fractions up to microseconds: ".5" has read one digit, so 5 is multiplied by
      // ten five times to give 500000.
      for (; digits < 6; ++digits) micros *= 10;
    }
    long offset = 0;
    // Accepts a numeric zone only as sign, two characters, colon, two characters, at the very end
    // of the text. "+05:30" gives 5 * 3600 + 30 * 60 = 19800 seconds. The length test comes before
    // rest[3], so the index stays inside the string.
    if (rest && (*rest == '+' || *rest == '-') && std::strlen(rest) == 6 && rest[3] == ':') {
      offset = (std::stoi(std::string(rest + 1, 2)) * 3600 + std::stoi(std::string(rest + 4, 2)) * 60) *
               (*rest == '-' ? -1 : 1);
      rest += 6;
    } else if (rest && *rest == 'Z') {
      ++rest;
    } else {
      // A missing or unknown zone joins the failed strptime case, so the single test below reports
      // both. That test also refuses text left over after the zone.
      rest = nullptr;
    }
    if (!rest || *rest)
      return Unexpected(BadRequest(fmt::format(
          "Lease in version \"v1\" cannot be handled as a Lease: parsing time \"{}\" as RFC 3339 failed", s)));
    // timegm reads the fields as UTC whatever the host's time zone, where mktime would apply the
    // local one. A zone east of UTC is ahead of it, so its positive offset is subtracted.
    std::time_t t = timegm(&tm) - offset;
    std::tm utc{};
    gmtime_r(&t, &utc);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &utc);
    // The fraction travels beside time_t, which holds whole seconds here, and is padded to six
    // digits: 42 prints as 000042.
    spec[f] = fmt::format("{}.{:06d}Z", buf, micros);
  }
  return {};
}

namespace {

// The defaults the real server fills into workload specs.
void DefaultWorkload(const ResourceType& t, json& obj) {
  if (t.group != "apps" || !obj.contains("spec") || !obj["spec"].is_object()) return;
  json& spec = obj["spec"];
  if (t.kind != "Deployment" && t.kind != "StatefulSet" && t.kind != "ReplicaSet") return;
  // Defaults fill absent keys only, so an explicit 0, meaning scaled to nothing, is kept.
  if (!spec.contains("replicas")) spec["replicas"] = 1;
  if (t.kind == "ReplicaSet") return;
  if (!spec.contains("revisionHistoryLimit")) spec["revisionHistoryLimit"] = 10;
  if (t.kind == "Deployment") {
    if (!spec.contains("progressDeadlineSeconds")) spec["progressDeadlineSeconds"] = 600;
    if (!spec.contains("strategy") || !spec["strategy"].is_object()) spec["strategy"] = json::object();
    json& st = spec["strategy"];
    if (!st.contains("type")) st["type"] = "RollingUpdate";
    // The rolling limits are added for that strategy type alone, and one by one: a rollingUpdate
    // holding only maxSurge 1 keeps it and gains maxUnavailable "25%".
    if (st["type"] == "RollingUpdate") {
      if (!st.contains("rollingUpdate") || !st["rollingUpdate"].is_object()) st["rollingUpdate"] = json::object();
      if (!st["rollingUpdate"].contains("maxUnavailable")) st["rollingUpdate"]["maxUnavailable"] = "25%";
      if (!st["rollingUpdate"].contains("maxSurge")) st["rollingUpdate"]["maxSurge"] = "25%";
    }
  } else {
    if (!spec.contains("podManagementPolicy")) spec["podManagementPolicy"] = "OrderedReady";
    if (!spec.contains("updateStrategy") || !spec["updateStrategy"].is_object()) spec["updateStrategy"] = json::object();
    json& us = spec["updateStrategy"];
    if (!us.contains("type")) us["type"] = "RollingUpdate";
    // The nested braces build an object with one key, partition. A rollingUpdate that is already
    // there is left untouched, even without a partition.
    if (us["type"] == "RollingUpdate" && !us.contains("rollingUpdate")) us["rollingUpdate"] = {{"partition", 0}};
    if (!spec.contains("persistentVolumeClaimRetentionPolicy"))
      spec["persistentVolumeClaimRetentionPolicy"] = {{"whenDeleted", "Retain"}, {"whenScaled", "Retain"}};
  }
}

}  // namespace

// Fills workload defaults first, then takes the one branch that fits the group and kind. Kinds
// with no branch are accepted as they are. The status written for several kinds replaces whatever
// the client sent.
ApiResult<void> AdmitCreate(const ResourceType& t, json& obj, uint32_t& next_ip) {
  const std::string name = Str(obj, {"metadata", "name"});
  DefaultWorkload(t, obj);
  if (t.group.empty()) {
    if (t.kind == "Namespace") {
      // Set unconditionally, so the label always equals the name even if the client supplied
      // another value.
      obj["metadata"]["labels"]["kubernetes.io/metadata.name"] = name;
      obj["status"] = {{"phase", "Active"}};
    } else if (t.kind == "Secret") {
      return NormalizeSecret(obj);
    } else if (t.kind == "Service") {
      json& spec = obj["spec"];
      // The [] above inserts null when spec is missing; turning that into an object lets the
      // defaults below be written.
      if (!spec.is_object()) spec = json::object();
      if (!spec.contains("type")) spec["type"] = "ClusterIP";
      if (!spec.contains("sessionAffinity")) spec["sessionAffinity"] = "None";
      // ExternalName services get no cluster address. For the other types a given value, including
      // "None", is kept and copied into clusterIPs, so the two fields agree.
      if (spec["type"] != "ExternalName") {
        if (!spec.contains("clusterIP") || spec["clusterIP"] == "") {
          // The counter advances only when an address is handed out. Its low 16 bits supply the
          // last two parts: 258 gives 1 and 2, and the next Service gets 1 and 3.
          uint32_t n = next_ip++;
          spec["clusterIP"] = fmt::format("10.96.{}.{}", (n >> 8) & 0xff, n & 0xff);
        }
        spec["clusterIPs"] = json::array({spec["clusterIP"]});
      }
      if (spec.contains("ports") && spec["ports"].is_array())
        for (auto& p : spec["ports"]) {
          if (!p.is_object()) continue;
          if (!p.contains("protocol")) p["protocol"] = "TCP";
          // A port entry with only port 80 becomes TCP with targetPort 80. An entry with neither
          // field gets no targetPort.
          if (!p.contains("targetPort") && p.contains("port")) p["targetPort"] = p["port"];
        }
      obj["status"] = {{"loadBalancer", json::object()}};
    } else if (t.kind == "Pod") {
      obj["status"] = {{"phase", "Pending"}, {"qosClass", "BestEffort"}};
      // Returns at once instead of adding a cause, because the image loop below needs spec to be
      // an object.
      if (!obj.contains("spec") || !obj["spec"].is_object() || !obj["spec"].contains("containers") ||
          !obj["spec"]["containers"].is_array() || obj["spec"]["containers"].empty())
        return Unexpected(Invalid(t, name, {RequiredCause("spec.containers", "")}));
      // As the API server checks every container's image reference.
      std::vector<json> causes;
      for (const char* list : {"initContainers", "containers"}) {
        // The fallback to an empty list makes initContainers optional, and the is_array test in
        // the loop condition does the same for a null list.
        const json& cs = obj["spec"].value(list, json::array());
        for (size_t i = 0; cs.is_array() && i < cs.size(); ++i) {
          std::string field = fmt::format("spec.{}[{}].image", list, i);
          if (!cs[i].is_object() || !cs[i].contains("image") || !cs[i]["image"].is_string() ||
              cs[i]["image"].get<std::string>().empty()) {
            causes.push_back(RequiredCause(field, ""));
            // Skips the whitespace test, which needs an image string to read. The field names
            // carry the index, as in spec.containers[0].image, and the problems of all containers
            // are reported together.
            continue;
          }
          const std::string image = cs[i]["image"];
          if (image != TrimSpace(image))
            causes.push_back(InvalidCause(field, image, "must not have leading or trailing whitespace"));
        }
      }
      if (!causes.empty()) return Unexpected(Invalid(t, name, causes));
    } else if (t.kind == "PersistentVolume") {
      obj["status"] = {{"phase", "Available"}};
    } else if (t.kind == "PersistentVolumeClaim") {
      obj["status"] = {{"phase", "Pending"}};
    }
  } else if (t.group == "coordination.k8s.io" && t.kind == "Lease") {
    return NormalizeLease(obj);
  } else if (t.group == "apiextensions.k8s.io" && t.kind == "CustomResourceDefinition") {
    // A missing spec is read as an empty object, so the checks below list every required field as
    // a cause.
    const json spec = obj.value("spec", json::object());
    std::vector<Cause> causes;
    std::string group = spec.value("group", "");
    json names = spec.value("names", json::object());
    std::string plural = names.value("plural", "");
    if (group.empty()) causes.push_back(RequiredCause("spec.group", ""));
    if (plural.empty()) causes.push_back(RequiredCause("spec.names.plural", ""));
    if (names.value("kind", "").empty()) causes.push_back(RequiredCause("spec.names.kind", ""));
    std::string scope = spec.value("scope", "");
    if (scope != "Namespaced" && scope != "Cluster")
      causes.push_back({"FieldValueNotSupported", "spec.scope",
                        fmt::format("spec.scope: Unsupported value: \"{}\": supported values: \"Cluster\", \"Namespaced\"",
                                    scope)});
    if (!spec.contains("versions") || !spec["versions"].is_array() || spec["versions"].empty())
      causes.push_back(RequiredCause("spec.versions", "must have exactly one version marked as storage version"));
    // Compared only when both parts are present, to avoid a second complaint that merely follows
    // from a missing one. Plural "widgets" in group "example.com" requires the name
    // "widgets.example.com".
    if (!plural.empty() && !group.empty() && name != plural + "." + group)
      causes.push_back(InvalidCause("metadata.name", name, "must be spec.names.plural+\".\"+spec.group"));
    if (!causes.empty()) return Unexpected(Invalid(t, name, causes));
    std::string now = NowRfc3339();
    // Derived names go into a copy that ends up in status, leaving spec as the client wrote it.
    // Kind "Widget" gives singular "widget" and listKind "WidgetList" where those are absent.
    json accepted = names;
    if (!accepted.contains("singular")) {
      std::string s = names.value("kind", "");
      std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
      accepted["singular"] = s;
    }
    if (!accepted.contains("listKind")) accepted["listKind"] = names.value("kind", "") + "List";
    json stored = json::array();
    // Lists the names of the versions flagged as storage; a version without the flag counts as not
    // stored.
    for (const auto& v : spec["versions"])
      if (v.value("storage", false)) stored.push_back(v.value("name", ""));
    // Both conditions are True from the moment of creation and share one timestamp, so no later
    // step is needed to establish the definition.
    obj["status"] = {
        {"acceptedNames", accepted},
        {"storedVersions", stored},
        {"conditions",
         {{{"type", "NamesAccepted"}, {"status", "True"}, {"reason", "NoConflicts"},
           {"message", "no conflicts found"}, {"lastTransitionTime", now}},
          {{"type", "Established"}, {"status", "True"}, {"reason", "InitialNamesAccepted"},
           {"message", "the initial names have been accepted"}, {"lastTransitionTime", now}}}}};
  }
  return {};
}

// Brings the incoming object into its stored form first, then compares it with the old one. Where
// several fields may change, those are removed from copies of both specs and the rest must be
// equal, so any field not named as changeable is immutable.
ApiResult<void> AdmitUpdate(const ResourceType& t, const json& old, json& obj) {
  const std::string name = Str(obj, {"metadata", "name"});
  // Must run before the comparisons: the stored spec already holds defaults such as
  // podManagementPolicy, so a StatefulSet manifest that omits them would otherwise look changed
  // and be refused.
  DefaultWorkload(t, obj);
  if (t.group.empty()) {
    if (t.kind == "Secret") return NormalizeSecret(obj);
    if (t.kind == "Namespace") {
      obj["metadata"]["labels"]["kubernetes.io/metadata.name"] = name;
      // An update that leaves out status keeps the stored one, so the phase is not lost.
      if (!obj.contains("status")) obj["status"] = old.value("status", json::object());
    }
    if (t.kind == "Pod") {
      // Only images, activeDeadlineSeconds, tolerations and the grace period
      // may change on a running pod.
      auto neutral = [](json spec) {
        // spec was passed by value, so these erasures leave the stored and incoming objects
        // intact.
        for (const char* list : {"containers", "initContainers"})
          if (spec.contains(list) && spec[list].is_array())
            for (auto& c : spec[list])
              if (c.is_object()) c.erase("image");
        spec.erase("activeDeadlineSeconds");
        spec.erase("tolerations");
        spec.erase("terminationGracePeriodSeconds");
        return spec;
      };
      // Changing an image from "app:1" to "app:2" leaves the stripped specs equal. Renaming or
      // adding a container does not, and is refused.
      if (neutral(old.value("spec", json::object())) != neutral(obj.value("spec", json::object())))
        return Unexpected(Invalid(
            t, name,
            {ForbiddenCause("spec",
                            "pod updates may not change fields other than `spec.containers[*].image`,"
                            "`spec.initContainers[*].image`,`spec.activeDeadlineSeconds`,`spec.tolerations` (only "
                            "additions to existing tolerations),`spec.terminationGracePeriodSeconds` (allow it to be "
                            "set to 1 if it was previously negative)")}));
    }
    if (t.kind == "Service") {
      json& spec = obj["spec"];
      const json ospec = old.value("spec", json::object());
      if (!spec.is_object()) spec = json::object();
      // Copies the stored address into an update that omits it. This has to come before the
      // immutability test, which would otherwise take the omission for a change.
      if ((!spec.contains("clusterIP") || spec["clusterIP"] == "") && ospec.contains("clusterIP"))
        spec["clusterIP"] = ospec["clusterIP"];
      if (!spec.contains("clusterIPs") && ospec.contains("clusterIPs")) spec["clusterIPs"] = ospec["clusterIPs"];
      if (!spec.contains("type")) spec["type"] = ospec.value("type", "ClusterIP");
      // A missing address reads as "" on both sides, so a Service that never had one passes.
      if (spec.value("clusterIP", "") != ospec.value("clusterIP", ""))
        return Unexpected(Invalid(t, name, {InvalidCause("spec.clusterIP", spec["clusterIP"], "field is immutable")}));
      if (spec.contains("ports") && spec["ports"].is_array())
        for (auto& p : spec["ports"]) {
          if (!p.is_object()) continue;
          if (!p.contains("protocol")) p["protocol"] = "TCP";
          if (!p.contains("targetPort") && p.contains("port")) p["targetPort"] = p["port"];
        }
    }
    if (t.kind == "PersistentVolumeClaim") {
      const json ospec = old.value("spec", json::object());
      const json nspec = obj.value("spec", json::object());
      json a = ospec, b = nspec;
      // Works on copies, since the two fields removed here are allowed to differ.
      for (json* s : {&a, &b}) {
        s->erase("resources");
        s->erase("volumeAttributesClassName");
      }
      // Lets volumeName be set once. While the stored value is empty, a new "pv-1" is dropped from
      // the comparison; once "pv-1" is stored, "pv-2" makes the specs differ.
      if (a.value("volumeName", "") == "" && b.contains("volumeName")) b.erase("volumeName"), a.erase("volumeName");
      if (a != b)
        return Unexpected(Invalid(
            t, name,
            {ForbiddenCause("spec", "spec is immutable after creation except resources.requests and "
                                    "volumeAttributesClassName for bound claims")}));
    }
  } else if (t.group == "apps" && t.kind == "StatefulSet") {
    // Removes the changeable fields from a by-value copy; everything else, such as serviceName or
    // selector, has to match the stored spec.
    auto neutral = [](json spec) {
      for (const char* f : {"replicas", "ordinals", "template", "updateStrategy", "persistentVolumeClaimRetentionPolicy",
                            "minReadySeconds"})
        spec.erase(f);
      return spec;
    };
    if (neutral(old.value("spec", json::object())) != neutral(obj.value("spec", json::object())))
      return Unexpected(Invalid(
          t, name,
          {ForbiddenCause("spec", "updates to statefulset spec for fields other than 'replicas', 'ordinals', "
                                  "'template', 'updateStrategy', 'persistentVolumeClaimRetentionPolicy' and "
                                  "'minReadySeconds' are forbidden")}));
  } else if (t.group == "apps" && t.kind == "Deployment") {
    // A missing selector reads as null, so two specs without one are equal, while adding or
    // removing one counts as a change.
    if (old.contains("spec") && obj.contains("spec") && old["spec"].value("selector", json()) != obj["spec"].value("selector", json()))
      return Unexpected(Invalid(t, name, {InvalidCause("spec.selector", obj["spec"].value("selector", json()), "field is immutable")}));
  } else if (t.group == "coordination.k8s.io" && t.kind == "Lease") {
    // Updates get the same rewriting as creation, so stored lease times keep a single format.
    return NormalizeLease(obj);
  } else if (t.group == "apiextensions.k8s.io" && t.kind == "CustomResourceDefinition") {
    // A missing scope reads as "", so leaving it out of spec counts as a change from "Cluster" or
    // "Namespaced".
    if (old.value("spec", json::object()).value("scope", "") != obj.value("spec", json::object()).value("scope", ""))
      return Unexpected(Invalid(t, name, {InvalidCause("spec.scope", obj["spec"].value("scope", ""), "field is immutable")}));
  }
  return {};
}

}  // namespace lumadm::kubesim
