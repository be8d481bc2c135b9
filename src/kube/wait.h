// Waits that read the API server: each keeps its stated bound even when the
// server hangs (every request inside gets a limit of its own) or stumbles
// (a transient failure is tried again until the bound; only a definite
// answer ends the wait).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "kube/client.h"
#include "util/clock.h"
#include "util/error.h"

namespace lumadm::kube {

// No single request inside a wait takes longer than this, nor longer than
// the time left in the wait (nor than --request-timeout when that is shorter).
inline constexpr std::chrono::seconds kWaitRequestLimit{30};

// An error of an API request that says nothing about what is awaited: the
// connection was refused, reset or timed out, or the server answered 429,
// 500, 502, 503 or 504.
bool IsTransient(const Error& e);

// Poll for conditions that read the API through the client they are given:
// that client's requests end by the wait's bound; a transient failure of a
// check is logged at debug level and counts as "not yet"; any other error
// ends the wait unchanged.
Result<void> PollAPI(Client& client, std::chrono::milliseconds interval, std::chrono::milliseconds timeout,
                     const std::function<Result<bool>(Client& bounded)>& condition, Clock& clock = SystemClock());

// A judgement of one object as read: true when the wait is over. It is pure
// (it writes nothing and calls nothing), so a wait may judge every read, or
// every event of a watch, with it; whatever must be done about the object
// is done by the caller with the object WaitFor returns. `object` is null
// while the object does not exist.
using ObjectPredicate = std::function<Result<bool>(const nlohmann::json* object)>;

// Reads the object `name` of `kind` at once and then every interval until
// the predicate holds (returning the object last read, null when it is
// gone) or the bound passes (the wait time-out error). The reads keep the
// bound as PollAPI's do, and a transient failure counts as "not yet". A
// watch from the read's resourceVersion (listing again on 410 Gone) can
// take the place of the interval behind this same call.
Result<std::optional<nlohmann::json>> WaitFor(Client& client, const Kind& kind, const std::string& name,
                                              const ObjectPredicate& done, std::chrono::milliseconds interval,
                                              std::chrono::milliseconds bound, Clock& clock = SystemClock());

}  // namespace lumadm::kube
