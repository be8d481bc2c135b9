#include "kube/wait.h"

#include <algorithm>

#include "console/log.h"
#include "http/client.h"
#include "util/poll.h"

namespace lumadm::kube {

bool IsTransient(const Error& e) {
  if (http::IsTransient(e)) return true;
  switch (e.code) {
    case 429:
    case 500:
    case 502:
    case 503:
    case 504:
      return true;
    default:
      return false;
  }
}

Result<void> PollAPI(Client& client, std::chrono::milliseconds interval, std::chrono::milliseconds timeout,
                     const std::function<Result<bool>(Client& bounded)>& condition, Clock& clock) {
  const auto deadline = clock.Now() + timeout;
  return Poll(
      interval, timeout,
      [&]() -> Result<bool> {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.Now());
        auto limit = std::clamp(left, std::chrono::milliseconds(1),
                                std::chrono::duration_cast<std::chrono::milliseconds>(kWaitRequestLimit));
        Client bounded = client.WithRequestLimit(limit);
        auto done = condition(bounded);
        if (!done && IsTransient(done.error())) {
          console::diag::Debugf("retrying after a transient failure: {}", done.error().message);
          return false;
        }
        return done;
      },
      clock);
}

Result<std::optional<nlohmann::json>> WaitFor(Client& client, const Kind& kind, const std::string& name,
                                              const ObjectPredicate& done, std::chrono::milliseconds interval,
                                              std::chrono::milliseconds bound, Clock& clock) {
  std::optional<nlohmann::json> last;
  TRY(PollAPI(
      client, interval, bound,
      [&](Client& bounded) -> Result<bool> {
        auto got = bounded.Get(kind, name);
        if (!got && !IsNotFound(got.error())) return Fail(got.error());
        last = got ? std::optional<nlohmann::json>(std::move(*got)) : std::nullopt;
        return done(last ? &*last : nullptr);
      },
      clock));
  return last;
}

}  // namespace lumadm::kube
