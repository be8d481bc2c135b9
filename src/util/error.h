// Errors are values: every fallible operation returns Result<T>.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace lumadm {

struct Error {
  std::string message;
  // For Kubernetes API errors: the HTTP status code and the Status reason
  // ("NotFound", "AlreadyExists", "Conflict", ...). Zero and empty otherwise.
  int code = 0;
  std::string reason;

  const std::string& what() const { return message; }
};

template <typename T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error{std::move(message)});
}
template <typename... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return Fail(fmt::format(f, std::forward<Args>(args)...));
}

// Wrap adds context: "context: cause". The cause's code and reason are kept,
// so IsNotFound and friends still see through the wrapping.
inline Error Wrap(std::string_view context, const Error& cause) {
  Error e = cause;
  e.message = std::string(context) + ": " + cause.message;
  return e;
}
inline std::unexpected<Error> FailWrap(std::string_view context, const Error& cause) {
  return std::unexpected<Error>(Wrap(context, cause));
}

inline bool IsNotFound(const Error& e) { return e.reason == "NotFound" || (e.reason.empty() && e.code == 404); }
inline bool IsAlreadyExists(const Error& e) { return e.reason == "AlreadyExists"; }
inline bool IsConflict(const Error& e) { return e.reason == "Conflict" || (e.reason.empty() && e.code == 409); }

}  // namespace lumadm

// "{}" of an Error is its message, so status lines and wrapped texts read the
// same whether given the error or its text.
template <>
struct fmt::formatter<lumadm::Error> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const lumadm::Error& e, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message, ctx);
  }
};

// Propagate an error from an expression of type Result<T>, keeping the value.
//   auto v = TRY(ReadThing());
#define LUMADM_CONCAT_INNER(a, b) a##b
#define LUMADM_CONCAT(a, b) LUMADM_CONCAT_INNER(a, b)
#define TRY(expr)                                                                  \
  ({                                                                               \
    auto&& LUMADM_CONCAT(_r, __LINE__) = (expr);                                   \
    if (!LUMADM_CONCAT(_r, __LINE__)) return std::unexpected(std::move(LUMADM_CONCAT(_r, __LINE__)).error()); \
    std::move(LUMADM_CONCAT(_r, __LINE__)).value();                                \
  })
