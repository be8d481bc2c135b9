/*
 * Waits until objects on the API server satisfy a predicate, either by plain polling or by reading
 * once and then watching. WaitForObjects lists every watched, judges the result and hands the
 * versions read to Follow, which applies watch events to that same result until the predicate
 * holds, time runs out or a fresh read is needed. The watched, seen and versions vectors belong
 * together by index. Transient failures lead to another read; other errors end the wait.
 */
#include "kube/wait.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "console/log.h"
#include "http/client.h"
#include "util/json.h"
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
        // On a late try the time left can be zero or negative; the clamp makes it 1 ms, since a
        // request limit of 0 would mean no limit.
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

namespace {

using nlohmann::json;
using std::chrono::milliseconds;

Error TimedOut() { return Error{kWaitTimeoutMessage, 0, kWaitTimeoutReason}; }

// Negative once the deadline has passed, and cut to whole milliseconds: 0.4 ms left counts as 0,
// which callers treat as over.
milliseconds Left(Clock& clock, Clock::time_point deadline) {
  return std::chrono::duration_cast<milliseconds>(deadline - clock.Now());
}

// Empty when the version is missing or not a string; Follow takes that as having no point to watch
// from.
std::string ResourceVersionOf(const json& object) {
  const json* rv = ::lumadm::json::At(object, {"metadata", "resourceVersion"});
  return rv != nullptr && rv->is_string() ? rv->get<std::string>() : "";
}

std::string NameOfItem(const json& object) {
  const json* name = ::lumadm::json::At(object, {"metadata", "name"});
  return name != nullptr && name->is_string() ? name->get<std::string>() : "";
}

// One read of every watched, with the resource version each watch starts
// from. An object by name is listed by its name as well, as kubectl wait
// does: the list's version is the server's current one, where an object's
// own may be older than the history the server keeps (a watch from it would
// be refused as expired).
struct Read {
  Seen seen;
  std::vector<std::string> versions;
};

Result<Read> ReadAll(Client& bounded, const std::vector<Watched>& watched) {
  Read read;
  for (const auto& w : watched) {
    json list = TRY(bounded.List(w.kind, w.label_selector, w.name.empty() ? "" : "metadata.name=" + w.name));
    std::vector<json> items;
    for (auto& item : list["items"]) {
      // A server that ignores the selector answers with others too.
      if (!w.name.empty() && NameOfItem(item) != w.name) continue;
      items.push_back(std::move(item));
    }
    read.seen.push_back(std::move(items));
    read.versions.push_back(ResourceVersionOf(list));
  }
  return read;
}

// An event applied to what was seen of its watched.
void Apply(std::vector<json>& seen, const WatchEvent& e) {
  const std::string name = NameOfItem(e.object);
  auto it = std::find_if(seen.begin(), seen.end(), [&](const json& o) { return NameOfItem(o) == name; });
  // Objects are matched by name alone. A DELETED for an unknown name changes nothing, and a
  // MODIFIED for one adds it, so a repeated or unexpected event does no harm.
  if (e.type == "DELETED") {
    if (it != seen.end()) seen.erase(it);
  } else if (e.type == "ADDED" || e.type == "MODIFIED") {
    if (it != seen.end())
      *it = e.object;
    else
      seen.push_back(e.object);
  }
}

// What WaitForObjects does after following: kReadNow reads again at once, kReadLater sleeps for up
// to the interval first.
enum class Next { kDone, kReadNow, kReadLater, kTimedOut };

// Follows every watched with a watch of its own (each on its own thread and
// connection) from the versions read, judging `seen` again on every event.
Result<Next> Follow(Client& client, const std::vector<Watched>& watched, const Read& read, Seen& seen,
                    const SeenPredicate& done, Clock& clock, Clock::time_point deadline) {
  for (const auto& v : read.versions)
    if (v.empty()) return Next::kReadLater;  // nothing to watch from: read again
  const milliseconds left = Left(clock, deadline);
  // The condition variable waits in real time, so the time left on `clock` is carried over to the
  // steady clock.
  const auto real_deadline = std::chrono::steady_clock::now() + left;
  // Rounded up to whole seconds so that the watch does not end before the deadline: 1500 ms left
  // asks for 2 s, unless kWatchLimit is lower.
  const std::chrono::seconds watch_for = std::clamp(std::chrono::ceil<std::chrono::seconds>(left),
                                                    std::chrono::seconds(1), kWatchLimit);
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<size_t, WatchEvent>> events;
    std::optional<Result<bool>> ended;  // the first watch that ended
  } shared;
  // Declared after `shared`: stopped and joined before it goes.
  std::vector<std::jthread> watches;
  for (size_t i = 0; i < watched.size(); ++i) {
    watches.emplace_back([&, i](std::stop_token stop) {
      const Watched& w = watched[i];
      WatchOptions options{.label_selector = w.label_selector,
                           .field_selector = w.name.empty() ? "" : "metadata.name=" + w.name,
                           .resource_version = read.versions[i],
                           .timeout = watch_for};
      Client own = client;
      auto ended = own.Watch(
          w.kind, options,
          [&](const WatchEvent& e) -> Result<bool> {
            std::lock_guard lock(shared.mu);
            // Watch threads only queue events. Applying them and calling the predicate stay on the
            // caller's thread, so `seen` needs no lock.
            shared.events.emplace_back(i, e);
            shared.cv.notify_all();
            return false;
          },
          stop);
      std::lock_guard lock(shared.mu);
      // One ended watch is enough to leave Follow, because its objects are no longer followed;
      // later endings, including those caused by the stop, are dropped.
      if (!shared.ended) shared.ended = std::move(ended);
      shared.cv.notify_all();
    });
  }
  // Declared after `watches`, so every return releases the mutex before the threads are joined; a
  // watch thread waiting for it would otherwise block the join forever.
  std::unique_lock lock(shared.mu);
  for (;;) {
    shared.cv.wait_until(lock, real_deadline, [&] { return !shared.events.empty() || shared.ended.has_value(); });
    bool changed = false;
    for (const auto& [i, e] : shared.events) {
      if (e.type == "BOOKMARK") continue;
      if (!watched[i].name.empty() && NameOfItem(e.object) != watched[i].name) continue;
      Apply(seen[i], e);
      changed = true;
    }
    shared.events.clear();
    // The whole batch is applied before the predicate runs once: an object ADDED and DELETED
    // within one batch is never shown to it.
    if (changed) {
      // Unlocked while the predicate runs, so the watches can go on queuing events.
      lock.unlock();
      const bool over = TRY(done(seen));
      lock.lock();
      if (over) return Next::kDone;
    }
    if (shared.ended) {
      const Result<bool>& ended = *shared.ended;
      if (ended) return Next::kReadNow;  // the server ended the watch
      // Tested before IsTransient, which does not list 410: the version watched from is too old,
      // and only a new list gives a usable one.
      if (ended.error().code == 410) {
        console::diag::Debugf("the watch expired ({}): reading again", ended.error().message);
        return Next::kReadNow;
      }
      if (!IsTransient(ended.error())) return Fail(ended.error());
      console::diag::Debugf("reading again after a transient failure of a watch: {}", ended.error().message);
      return Next::kReadLater;
    }
    if (std::chrono::steady_clock::now() >= real_deadline) return Next::kTimedOut;
  }
}

}  // namespace

Result<Seen> WaitForObjects(Client& client, const std::vector<Watched>& watched, const SeenPredicate& done,
                            milliseconds interval, milliseconds bound, Clock& clock) {
  Seen last;
  // Follow waits in real time, so a clock that does not pass by itself gets polling only.
  if (!clock.Passes()) {
    TRY(PollAPI(
        client, interval, bound,
        [&](Client& bounded) -> Result<bool> {
          last = TRY(ReadAll(bounded, watched)).seen;
          return done(last);
        },
        clock));
    return last;
  }
  const auto deadline = clock.Now() + bound;
  for (;;) {
    Client bounded = client.WithRequestLimit(
        std::clamp(Left(clock, deadline), milliseconds(1), std::chrono::duration_cast<milliseconds>(kWaitRequestLimit)));
    Next next = Next::kReadLater;
    if (auto read = ReadAll(bounded, watched); !read) {
      if (!IsTransient(read.error())) return Fail(read.error());
      console::diag::Debugf("retrying after a transient failure: {}", read.error().message);
    } else {
      // From here `last` is the live state that Follow updates in place; of `read`, Follow uses
      // only the versions.
      last = std::move(read->seen);
      // Judged before the deadline is checked, so even a bound of 0 succeeds if the first read
      // arrives and already satisfies the predicate.
      if (TRY(done(last))) return last;
      if (Left(clock, deadline) <= milliseconds(0)) return Fail(TimedOut());
      next = TRY(Follow(client, watched, *read, last, done, clock, deadline));
      if (next == Next::kDone) return last;
      if (next == Next::kTimedOut) return Fail(TimedOut());
    }
    const milliseconds left = Left(clock, deadline);
    if (left <= milliseconds(0)) return Fail(TimedOut());
    // The sleep never overshoots the deadline: with an interval of 2 s and 500 ms left it lasts
    // 500 ms, and one last read follows.
    if (next == Next::kReadLater) clock.Sleep(std::min(interval, left));
  }
}

// The predicate gets a null pointer while the object does not exist, so a wait for deletion can
// accept that; the result is then a JSON null.
Result<nlohmann::json> WaitFor(Client& client, const Kind& kind, const std::string& name, const ObjectPredicate& done,
                               milliseconds interval, milliseconds bound, Clock& clock) {
  Seen seen = TRY(WaitForObjects(
      client, {Watched{kind, name, ""}},
      [&](const Seen& s) { return done(s[0].empty() ? nullptr : &s[0].front()); }, interval, bound, clock));
  if (seen.empty() || seen[0].empty()) return nullptr;
  return std::move(seen[0].front());
}

}  // namespace lumadm::kube
