/*
 * Builds the Status bodies that the simulated API server answers with. The error builders choose
 * the code, reason and wording, take resource names from the ResourceType, and end in MakeStatus,
 * which gives all failures one layout. Field errors take two steps: a Cause is made per field,
 * then Invalid joins them into one answer. Nothing here keeps state.
 */
#include "sim/kubesim/status.h"

namespace lumadm::kubesim {

// The HTTP code is kept only in the body, where ApiError::Code reads it back. Null details leave
// the key out altogether.
ApiError MakeStatus(int code, std::string reason, std::string message, json details) {
  json s = {{"kind", "Status"},         {"apiVersion", "v1"},  {"metadata", json::object()},
            {"status", "Failure"},      {"message", message},  {"reason", reason},
            {"code", code}};
  if (!details.is_null()) s["details"] = std::move(details);
  return ApiError{std::move(s)};
}

namespace {
// "kind" holds the plural resource name here, such as "pods", while Invalid puts the real kind
// there. The core group is empty and is left out.
json Details(const ResourceType& t, const std::string& name) {
  json d = {{"name", name}, {"kind", t.plural}};
  if (!t.group.empty()) d["group"] = t.group;
  return d;
}
}  // namespace

ApiError NotFound(const ResourceType& t, const std::string& name) {
  return MakeStatus(404, "NotFound", t.QualifiedResource() + " \"" + name + "\" not found", Details(t, name));
}

ApiError AlreadyExists(const ResourceType& t, const std::string& name) {
  return MakeStatus(409, "AlreadyExists", t.QualifiedResource() + " \"" + name + "\" already exists",
                    Details(t, name));
}

ApiError Conflict(const ResourceType& t, const std::string& name, const std::string& detail) {
  // Shares code 409 with AlreadyExists, so a caller has to look at the reason to know whether a
  // retry makes sense.
  return MakeStatus(409, "Conflict",
                    "Operation cannot be fulfilled on " + t.QualifiedResource() + " \"" + name + "\": " + detail,
                    Details(t, name));
}

ApiError ModifiedConflict(const ResourceType& t, const std::string& name) {
  return Conflict(t, name, "the object has been modified; please apply your changes to the latest version and try again");
}

ApiError Invalid(const ResourceType& t, const std::string& name, const std::vector<Cause>& causes) {
  std::string joined;
  json jc = json::array();
  for (const auto& c : causes) {
    if (!joined.empty()) joined += ", ";
    joined += c.message;
    jc.push_back({{"reason", c.type}, {"message", c.message}, {"field", c.field}});
  }
  // Brackets appear only around several causes: one gives "a", two give "[a, b]".
  if (causes.size() > 1) joined = "[" + joined + "]";
  json d = {{"name", name}, {"kind", t.kind}, {"causes", jc}};
  if (!t.group.empty()) d["group"] = t.group;
  return MakeStatus(422, "Invalid", t.QualifiedKind() + " \"" + name + "\" is invalid: " + joined, d);
}

ApiError BadRequest(std::string message) { return MakeStatus(400, "BadRequest", std::move(message)); }

ApiError Forbidden(const ResourceType& t, const std::string& name, const std::string& detail) {
  return MakeStatus(403, "Forbidden", t.QualifiedResource() + " \"" + name + "\" is forbidden: " + detail,
                    Details(t, name));
}

ApiError MethodNotAllowed(std::string message) { return MakeStatus(405, "MethodNotAllowed", std::move(message)); }

ApiError UnsupportedMediaType(std::string message) {
  return MakeStatus(415, "UnsupportedMediaType", std::move(message));
}

// The reason that goes with 410 is "Expired", not the name of this function.
ApiError Gone(std::string message) { return MakeStatus(410, "Expired", std::move(message)); }

ApiError Unauthorized() { return MakeStatus(401, "Unauthorized", "Unauthorized"); }

ApiError InternalError(std::string message) {
  return MakeStatus(500, "InternalError", "Internal error occurred: " + message);
}

Cause RequiredCause(const std::string& field, const std::string& detail) {
  // With an empty detail the text ends at "Required value", without a trailing colon.
  return {"FieldValueRequired", field, field + ": Required value" + (detail.empty() ? "" : ": " + detail)};
}

Cause InvalidCause(const std::string& field, const json& value, const std::string& detail) {
  // dump() writes the value as JSON, so strings appear in quotes and numbers without them.
  return {"FieldValueInvalid", field, field + ": Invalid value: " + value.dump() + ": " + detail};
}

Cause ForbiddenCause(const std::string& field, const std::string& detail) {
  return {"FieldValueForbidden", field, field + ": Forbidden: " + detail};
}

json SuccessStatus(json details) {
  // A success carries no code, reason or message.
  json s = {{"kind", "Status"}, {"apiVersion", "v1"}, {"metadata", json::object()}, {"status", "Success"}};
  if (!details.is_null()) s["details"] = std::move(details);
  return s;
}

}  // namespace lumadm::kubesim
