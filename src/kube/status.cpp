/*
 * Turns an unsuccessful HTTP answer into one Error with a message, a code and a reason. A body
 * that is a Kubernetes Status with status "Failure" supplies these itself, with the HTTP code
 * filling gaps. For other bodies they come from a fixed table keyed by the HTTP code, and only the
 * 409 entry also looks at the request method.
 */
#include "kube/status.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "util/json.h"
#include "util/strings.h"

namespace lumadm::kube {

Error StatusError(const HttpResponse& response, const std::string& method) {
  int code = static_cast<int>(response.status);
  // With exceptions turned off, a body that is not JSON, such as a proxy's HTML page, yields a
  // discarded value instead of throwing.
  nlohmann::json body = nlohmann::json::parse(response.body, nullptr, false);
  if (json::StringOr(body, "kind") == "Status" && json::StringOr(body, "status") == "Failure") {
    Error e;
    std::string where = fmt::format("the server answered with status code {} and a Status that cannot be read", code);
    auto message = json::OptionalString(body, "message", where);
    auto reason = json::OptionalString(body, "reason", where);
    auto status_code = json::OptionalInt(body, "code", where);
    // A field that cannot be read ends the attempt: the error describes that field and keeps the
    // HTTP code, with an empty reason, so nothing half-read from the Status is passed on.
    if (!message) return Error{message.error().message, code, ""};
    if (!reason) return Error{reason.error().message, code, ""};
    if (!status_code) return Error{status_code.error().message, code, ""};
    e.message = *message;
    e.reason = *reason;
    // Absent (or past any status code): the answer's own status code.
    const bool stated = json::Member(body, "code") != nullptr && !body["code"].is_null();
    // A stated 404 is used as it is; 3000000000 does not fit an int, so the HTTP code is used
    // instead of a wrapped number.
    e.code = stated && std::in_range<int>(*status_code) ? static_cast<int>(*status_code) : code;
    if (e.message.empty()) e.message = fmt::format("the server responded with the status code {} but did not return more information", code);
    return e;
  }
  std::string reason, message;
  switch (code) {
    case 400: reason = "BadRequest"; message = "the server rejected our request for an unknown reason"; break;
    case 401: reason = "Unauthorized"; message = "the server has asked for the client to provide credentials"; break;
    case 403: reason = "Forbidden"; message = "the server does not allow access to the requested resource"; break;
    case 404: reason = "NotFound"; message = "the server could not find the requested resource"; break;
    case 405: reason = "MethodNotAllowed"; message = "the server does not allow this method on the requested resource"; break;
    case 406: reason = "NotAcceptable"; message = "the server was unable to respond with a content type that the client supports"; break;
    case 409:
      // A 409 to a POST means the name is taken, while for other methods it is a conflicting
      // change. The comparison is exact, so the method must be passed in upper case.
      reason = method == "POST" ? "AlreadyExists" : "Conflict";
      message = "the server reported a conflict";
      break;
    case 410: reason = "Gone"; message = "the server reports the requested resource is gone"; break;
    case 415: reason = "UnsupportedMediaType"; message = "the server responded with the status code 415 but did not return more information"; break;
    case 422: reason = "Invalid"; message = "the server rejected our request due to an error in our request"; break;
    case 429: reason = "TooManyRequests"; message = "the server has received too many requests and has asked us to try again later"; break;
    case 503: reason = "ServiceUnavailable"; message = "the server is currently unable to handle the request"; break;
    case 504: reason = "Timeout"; message = "the server was unable to return a response in the time allotted, but may still be processing the request"; break;
    default:
      // Reached by codes such as 500 or 502, since 503 and 504 have their own cases. Other codes,
      // such as 418, keep an empty reason.
      if (code >= 500) {
        reason = "InternalError";
        // Shown and possibly logged as JSON: cut at 256 bytes and made valid UTF-8.
        std::string snippet = ToValidUTF8(response.body.substr(0, 256));
        // The cut comes before the UTF-8 repair because it can split a character: one of three
        // bytes starting at offset 254 loses its last byte.
        message = fmt::format("an error on the server (\"{}\") has prevented the request from succeeding", snippet);
      } else {
        message = fmt::format("the server responded with the status code {} but did not return more information", code);
      }
  }
  return Error{message, code, reason};
}

}  // namespace lumadm::kube
