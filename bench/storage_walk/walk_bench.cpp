// The data-directory walks of `import add` against GNU's tools, in one run:
//   group check   lumadm's GetFsGroup       vs  find DIR -printf '%G\n'
//   rights fix    lumadm's group rights fix vs  chmod -R g+rw DIR
// on a synthetic tree laid out like a node's data (keyspaces, tables,
// SSTable components, snapshots). Each side runs on a warm cache, several
// times; the medians and their ratios (lumadm / GNU, below 1 means lumadm is
// faster) are printed, with peak memory of each side.
//
//   storage_walk_bench [--files N] [--runs R] [--dir PARENT] [--keep]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "migrate/storage/storage.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Seconds = std::chrono::duration<double>;

// SSTable components of one generation, as a 4.x node writes them.
const char* kComponents[] = {"Data.db",       "Index.db", "Filter.db",  "Summary.db",
                             "Statistics.db", "Digest.crc32", "CompressionInfo.db", "TOC.txt"};

// Lays out about `files` files: keyspaces of tables of SSTables, one table in
// ten with a snapshot of hard links, as production nodes carry them.
size_t BuildTree(const std::string& root, size_t files) {
  size_t made = 0;
  char buf[512];
  for (int ks = 0; made < files; ++ks) {
    for (int t = 0; t < 50 && made < files; ++t) {
      const std::string table = fmt::format("{}/data/ks{}/table{}-0123456789abcdef0123456789abcdef", root, ks, t);
      fs::create_directories(table);
      for (int gen = 1; gen <= 125 && made < files; ++gen) {
        for (const char* c : kComponents) {
          std::snprintf(buf, sizeof buf, "%s/nb-%d-big-%s", table.c_str(), gen, c);
          int fd = ::open(buf, O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
          if (fd < 0) {
            std::perror(buf);
            std::exit(1);
          }
          ::close(fd);
          ++made;
        }
      }
      if (t % 10 == 0 && made < files) {
        const std::string snap = table + "/snapshots/before-upgrade";
        fs::create_directories(snap);
        for (const auto& e : fs::directory_iterator(table)) {
          if (!e.is_regular_file() || made >= files) continue;
          fs::create_hard_link(e.path(), snap + "/" + e.path().filename().string());
          ++made;
        }
      }
    }
  }
  return made;
}

struct Measure {
  double seconds = 0;
  long peak_kib = 0;
};

// Runs a command with its output sent to /dev/null.
Measure RunTool(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) {
    std::perror(args[0]);
    std::exit(1);
  }
  int status = 0;
  struct rusage ru {};
  ::wait4(pid, &status, 0, &ru);
  Measure m;
  m.seconds = Seconds(std::chrono::steady_clock::now() - start).count();
  m.peak_kib = ru.ru_maxrss;
  posix_spawn_file_actions_destroy(&fa);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed\n", argv[0].c_str());
    std::exit(1);
  }
  return m;
}

// Runs our walk in a child process, so its peak memory is its own.
Measure RunOurs(const std::function<bool()>& walk) {
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(walk() ? 0 : 1);
  int status = 0;
  struct rusage ru {};
  ::wait4(pid, &status, 0, &ru);
  Measure m;
  m.seconds = Seconds(std::chrono::steady_clock::now() - start).count();
  m.peak_kib = ru.ru_maxrss;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "lumadm's walk failed\n");
    std::exit(1);
  }
  return m;
}

Measure Median(std::vector<Measure> v) {
  std::sort(v.begin(), v.end(), [](const Measure& a, const Measure& b) { return a.seconds < b.seconds; });
  Measure m = v[v.size() / 2];
  long peak = 0;
  for (const auto& x : v) peak = std::max(peak, x.peak_kib);
  m.peak_kib = peak;
  return m;
}

void Report(const char* what, const Measure& ours, const Measure& gnu, const char* peer, size_t files) {
  std::printf("%-34s lumadm %7.3f s %6ld KiB | %-22s %7.3f s %6ld KiB | time ratio %.2f, memory ratio %.2f | %.1f s per million files\n",
              what, ours.seconds, ours.peak_kib, peer, gnu.seconds, gnu.peak_kib, ours.seconds / gnu.seconds,
              static_cast<double>(ours.peak_kib) / static_cast<double>(gnu.peak_kib),
              ours.seconds * 1e6 / static_cast<double>(files));
}

}  // namespace

int main(int argc, char** argv) {
  size_t files = 500000;
  int runs = 5;
  std::string parent = fs::temp_directory_path().string();
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--files" && i + 1 < argc) files = std::stoul(argv[++i]);
    else if (a == "--runs" && i + 1 < argc) runs = std::stoi(argv[++i]);
    else if (a == "--dir" && i + 1 < argc) parent = argv[++i];
    else if (a == "--keep") keep = true;
    else {
      std::fprintf(stderr, "usage: storage_walk_bench [--files N] [--runs R] [--dir PARENT] [--keep]\n");
      return 2;
    }
  }
  const std::string root = fmt::format("{}/lumadm-walk-bench-{}", parent, ::getpid());
  std::printf("building a tree of %zu files under %s ...\n", files, root.c_str());
  const size_t made = BuildTree(root, files);
  size_t entries = 0;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) ++entries;
  std::printf("%zu files, %zu entries in all; %d runs per side, medians shown\n\n", made, entries + 1, runs);

  using lumadm::migrate::storage::FixTreeGroupRights;
  using lumadm::migrate::storage::GetFsGroup;
  auto group = [&] { return GetFsGroup(root).has_value(); };
  auto fix = [&] { return FixTreeGroupRights(root).has_value(); };
  const std::vector<std::string> find = {"find", root, "-printf", "%G\\n"};
  const std::vector<std::string> chmod = {"chmod", "-R", "g+rw", root};
  const std::vector<std::string> reset = {"chmod", "-R", "g-w", root};

  // Warm the cache for both.
  RunTool(find);
  RunOurs(group);

  std::vector<Measure> ours, gnu;
  for (int r = 0; r < runs; ++r) {  // interleaved, so drift in the machine's load hits both
    ours.push_back(RunOurs(group));
    gnu.push_back(RunTool(find));
  }
  Report("group check", Median(ours), Median(gnu), "find -printf '%G\\n'", entries + 1);

  ours.clear(), gnu.clear();
  for (int r = 0; r < runs; ++r) {
    RunTool(reset);
    ours.push_back(RunOurs(fix));
    RunTool(reset);
    gnu.push_back(RunTool(chmod));
  }
  Report("rights fix, every entry changed", Median(ours), Median(gnu), "chmod -R g+rw", entries + 1);

  ours.clear(), gnu.clear();
  for (int r = 0; r < runs; ++r) {  // the tree already has the bits: a second import add
    ours.push_back(RunOurs(fix));
    gnu.push_back(RunTool(chmod));
  }
  Report("rights fix, nothing to change", Median(ours), Median(gnu), "chmod -R g+rw", entries + 1);

  if (!keep) fs::remove_all(root);
  return 0;
}
