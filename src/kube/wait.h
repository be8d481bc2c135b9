// Waits that read the API server: each keeps its stated bound even when the
// server hangs (every request inside gets a limit of its own) or stumbles
// (a transient failure is tried again until the bound; only a definite
// answer ends the wait).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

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

// What a wait looks at: one object of a kind by name, or the objects a label
// selector picks (every object of the kind when both are empty).
struct Watched {
  Kind kind;
  std::string name;
  std::string label_selector;
};

// The objects of each Watched as last seen, in the order of the Watched
// (one by name: none or one).
using Seen = std::vector<std::vector<nlohmann::json>>;

// A judgement of the objects as seen: true when the wait is over. It is pure
// (it writes nothing and calls nothing), so a wait may judge every read, or
// every event of a watch, with it; whatever must be done about the objects
// is done by the caller with what the wait returns.
using SeenPredicate = std::function<Result<bool>(const Seen& seen)>;

// The longest single watch request; the wait lists again after it.
inline constexpr std::chrono::seconds kWatchLimit{300};

// Reads the objects at once and judges them; then, while the predicate
// says no and the bound has not passed, follows each with a watch from the
// resource version just read and judges again on every event. A watch that
// ends or expires (410 Gone) is followed by a new read and watch; a
// transient failure counts as "not yet" and is tried again after
// `interval`; any other error ends the wait unchanged. Returns what was seen last, or the wait
// time-out error. With a clock that does not pass on its own (a test's),
// it reads every interval instead of watching, through that clock. Every
// read is a list (an object by name: listed by its name), so a wait needs
// the rights to list and watch what it waits for.
Result<Seen> WaitForObjects(Client& client, const std::vector<Watched>& watched, const SeenPredicate& done,
                            std::chrono::milliseconds interval, std::chrono::milliseconds bound,
                            Clock& clock = SystemClock());

// A judgement of one object as read (null while it does not exist).
using ObjectPredicate = std::function<Result<bool>(const nlohmann::json* object)>;

// WaitForObjects for one object by name: returns it as last read, a JSON
// null when it is gone.
Result<nlohmann::json> WaitFor(Client& client, const Kind& kind, const std::string& name,
                                              const ObjectPredicate& done, std::chrono::milliseconds interval,
                                              std::chrono::milliseconds bound, Clock& clock = SystemClock());

}  // namespace lumadm::kube
