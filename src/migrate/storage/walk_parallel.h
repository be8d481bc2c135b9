// The walk of walk.h on a few threads at once, with the sequential walk's
// result.
//
// The tree is cut into runs of consecutive entries (in the sequential walk's
// order): a thread that meets a directory while others idle hands its
// subtree to them and starts a new run after it. Each run is summed up on
// its own; the summaries are then joined in walk order, so whatever needs
// the order (the first entry that breaks a rule, the first error) comes out
// as the sequential walk gives it. Memory stays bounded: a thread descends
// on its own unless few subtrees are waiting, so at most a few directories
// are open beyond each thread's own path.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "migrate/storage/walk.h"
#include "util/error.h"

namespace lumadm::migrate::storage {

// What a walk keeps of a run of consecutive entries.
class RunSummary {
 public:
  virtual ~RunSummary() = default;
  // The run's next entry. An error ends the run there (and with it the walk:
  // nothing after it in walk order counts).
  virtual Result<void> Visit(const WalkEntry& entry) = 0;
  // This run followed by `next`, the run that comes right after it.
  virtual void Append(RunSummary& next) = 0;
};

using SummaryFactory = std::function<std::unique_ptr<RunSummary>()>;

// Walks `root` as Walk does, on up to `threads` threads (0: as many as the
// process may run on, at most kWalkThreads), summing every entry up in
// runs made by `make` and joining them into `into` (made by `make` too) in
// walk order. Ends with the first error in walk order (of a Visit, or of
// reading an entry), `into` then holding everything before it.
Result<void> WalkInParallel(const std::string& root, const SummaryFactory& make, RunSummary& into,
                            const std::vector<std::string>& trees = {}, unsigned threads = 0);

inline constexpr unsigned kWalkThreads = 4;

}  // namespace lumadm::migrate::storage
