// API errors as the Status objects a real API server answers with.
#pragma once

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "sim/kubesim/kinds.h"
#include "util/error.h"

namespace lumadm::kubesim {

using json = nlohmann::json;

// An API failure: the HTTP code and the full Status body.
struct ApiError {
  json status;
  int Code() const { return status.value("code", 500); }
  std::string Reason() const { return status.value("reason", ""); }
  std::string Message() const { return status.value("message", ""); }
  lumadm::Error ToError() const { return lumadm::Error{Message(), Code(), Reason()}; }
};

template <typename T>
using ApiResult = std::expected<T, ApiError>;

inline std::unexpected<ApiError> Unexpected(ApiError e) { return std::unexpected<ApiError>(std::move(e)); }

ApiError MakeStatus(int code, std::string reason, std::string message, json details = nullptr);
ApiError NotFound(const ResourceType& t, const std::string& name);
ApiError AlreadyExists(const ResourceType& t, const std::string& name);
ApiError Conflict(const ResourceType& t, const std::string& name, const std::string& detail);
ApiError ModifiedConflict(const ResourceType& t, const std::string& name);
// One field error of an Invalid answer.
struct Cause {
  std::string type;   // "FieldValueInvalid", "FieldValueRequired", "FieldValueForbidden", ...
  std::string field;  // "metadata.name"
  std::string message;  // the full cause text: "metadata.name: Required value: name is required"
};
ApiError Invalid(const ResourceType& t, const std::string& name, const std::vector<Cause>& causes);
ApiError BadRequest(std::string message);
ApiError Forbidden(const ResourceType& t, const std::string& name, const std::string& detail);
ApiError MethodNotAllowed(std::string message);
ApiError UnsupportedMediaType(std::string message);
ApiError Gone(std::string message);
ApiError Unauthorized();
ApiError InternalError(std::string message);

// Field error texts in the form real validation uses.
Cause RequiredCause(const std::string& field, const std::string& detail);
Cause InvalidCause(const std::string& field, const json& value, const std::string& detail);
Cause ForbiddenCause(const std::string& field, const std::string& detail);

json SuccessStatus(json details = nullptr);

}  // namespace lumadm::kubesim
