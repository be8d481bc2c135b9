#include "migrate/storage/walk_parallel.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "console/log.h"
#include "migrate/storage/walk_detail.h"

namespace lumadm::migrate::storage {

using namespace detail;

namespace {

// A subtree handed to whichever thread is free, and what came of it: its
// pieces in walk order, each a run summed up (ended by an error, or not) or
// a subtree handed on in turn.
struct Task;
struct Piece {
  std::unique_ptr<RunSummary> run;
  std::optional<Error> error;  // the run ended with it
  Task* subtree = nullptr;
};
struct Task {
  Frame frame;  // opened (without following links) when it was handed out
  std::vector<Piece> pieces;
};

unsigned UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

class ParallelWalk {
 public:
  ParallelWalk(const SummaryFactory& make, const std::vector<std::string>& inside, unsigned threads)
      : make_(make), inside_(inside), threads_(threads) {}

  // Walks below the open root directory; the pieces end up in the root task.
  Task& Run(Frame root) {
    Task& first = tasks_.emplace_back();
    first.frame = std::move(root);
    pending_.push_back(&first);
    std::vector<std::jthread> workers;
    for (unsigned i = 1; i < threads_; ++i) workers.emplace_back([this] { Work(); });
    Work();
    return first;
  }

 private:
  void Work() {
    std::vector<char> buf(1 << 17);
    for (;;) {
      Task* task = nullptr;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !pending_.empty() || busy_ == 0; });
        if (pending_.empty()) return;  // nothing waits and nobody can hand out more
        task = pending_.front();
        pending_.pop_front();
        ++busy_;
      }
      Walk(*task, buf);
      std::lock_guard lock(mu_);
      --busy_;
      cv_.notify_all();
    }
  }

  // Hands a subtree out (taking its frame) when threads would idle
  // otherwise; one thread alone walks depth-first.
  Task* HandOut(Frame& frame) {
    if (threads_ == 1) return nullptr;
    std::lock_guard lock(mu_);
    if (pending_.size() >= threads_) return nullptr;
    Task& t = tasks_.emplace_back();
    t.frame = std::move(frame);
    pending_.push_back(&t);
    cv_.notify_one();
    return &t;
  }

  void Walk(Task& task, std::vector<char>& buf) {
    auto run = make_();
    auto end = [&](std::optional<Error> error) { task.pieces.push_back({std::move(run), std::move(error), nullptr}); };
    if (auto r = ReadNames(task.frame, buf); !r) return end(r.error());
    std::vector<Frame> stack;
    stack.push_back(std::move(task.frame));
    struct stat st;
    while (!stack.empty()) {
      Frame& f = stack.back();
      if (f.next == f.offsets.size()) {
        stack.pop_back();
        continue;
      }
      const char* name = f.Name(f.offsets[f.next++]);
      if (::fstatat(f.fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // removed since the directory was read
        return end(SysError("unable to read", Join(f.path, name), errno));
      }
      if (S_ISLNK(st.st_mode)) {
        NoteLink(f, name, inside_);
        continue;
      }
      if (auto r = run->Visit(WalkEntry{f.fd, name, st, f.path}); !r) return end(r.error());
      if (!S_ISDIR(st.st_mode)) continue;
      Frame child;
      child.path = Join(f.path, name);
      child.fd = ::openat(f.fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child.fd < 0) {
        // Gone, or replaced by a link or a file since it was read: nothing to walk.
        if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) continue;
        return end(SysError("unable to open directory", child.path, errno));
      }
      if (Task* handed = HandOut(child); handed != nullptr) {
        task.pieces.push_back({std::move(run), std::nullopt, nullptr});
        task.pieces.push_back({nullptr, std::nullopt, handed});
        run = make_();
        continue;
      }
      if (auto r = ReadNames(child, buf); !r) return end(r.error());
      stack.push_back(std::move(child));  // f is not used after this
    }
    end(std::nullopt);
  }

  const SummaryFactory& make_;
  const std::vector<std::string>& inside_;
  const unsigned threads_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> tasks_;  // grows only: the pieces point into it
  std::deque<Task*> pending_;
  unsigned busy_ = 0;
};

// Joins the task's pieces into `into` in walk order; the first error ends it.
Result<void> Gather(Task& task, RunSummary& into) {
  for (auto& piece : task.pieces) {
    if (piece.subtree != nullptr) {
      TRY(Gather(*piece.subtree, into));
      continue;
    }
    into.Append(*piece.run);
    if (piece.error) return Fail(*piece.error);
  }
  return {};
}

}  // namespace

Result<void> WalkInParallel(const std::string& root, const SummaryFactory& make, RunSummary& into,
                            const std::vector<std::string>& trees, unsigned threads) {
  const std::string real = TRY(ResolveRoot(root));
  if (real != root) console::diag::Debugf("Directory {} resolves to {}", root, real);
  std::vector<std::string> inside = trees;
  inside.push_back(real);

  struct stat st;
  if (::fstatat(AT_FDCWD, real.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(SysError("unable to read", real, errno));
  }
  TRY(into.Visit(WalkEntry{AT_FDCWD, real.c_str(), st, ""}));
  if (!S_ISDIR(st.st_mode)) return {};

  Frame top;
  top.path = real;
  top.fd = ::openat(AT_FDCWD, real.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (top.fd < 0) return Fail(SysError("unable to open directory", real, errno));
  if (threads == 0) threads = std::min(UsableCores(), kWalkThreads);
  ParallelWalk walk(make, inside, threads);
  return Gather(walk.Run(std::move(top)), into);
}

}  // namespace lumadm::migrate::storage
