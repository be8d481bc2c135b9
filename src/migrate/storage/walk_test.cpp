// The group check and the rights fix on real trees: their rules, and that a
// planted link never lets them read or change anything outside the trees.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "console/log.h"
#include "console/testing.h"
#include "migrate/storage/storage.h"
#include "migrate/storage/walk.h"
#include "migrate/storage/walk_parallel.h"

namespace lumadm::migrate::storage {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Checks the group lookup, the rights fix and both walks against real files in a scratch
// directory. A test builds its entries through Tree, calls the function under test on a folder
// inside it, and compares the returned result, the modes on disk or the captured log with what it
// expects. Folders beside the walked one stand for the outside world, so a link that was followed
// shows up as a wrong result or a changed mode. The parallel tests take the sequential walk's
// output as their reference. Entries must be complete before the call, because parents made on the
// way get default modes and groups.
class Tree {
 public:
  // The value chown(2) takes as "leave this id alone". Set skips the call altogether for it, so
  // tests that don't care about groups also run without root.
  static constexpr gid_t kKeep = static_cast<gid_t>(-1);
  Tree() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "-" + info->name();
    // A slash in a test name, as parameterised tests have, would otherwise turn the name into
    // nested directories.
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    // The process id keeps test processes running at the same time out of each other's trees.
    root_ = fs::path(::testing::TempDir()) / ("walk-" + std::to_string(::getpid()) + "-" + name);
    // Removes what an interrupted run with the same process id and test name may have left; stale
    // entries would change the walk's result.
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  ~Tree() {
    // With an error_code a failed removal is ignored; the throwing overload would end the program
    // if it threw from a destructor.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // An empty name is handled apart because appending an empty path would add a trailing slash, and
  // the tests compare these strings exactly.
  std::string P(const std::string& rel = "") const { return rel.empty() ? root_.string() : (root_ / rel).string(); }
  std::string File(const std::string& rel, mode_t mode = 0644, gid_t gid = kKeep) const {
    // Parents created here get the process's group and umask-dependent modes, not `gid` and
    // `mode`. Tests that need other values call Set on those folders afterwards.
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel) << "x";
    Set(rel, mode, gid);
    return P(rel);
  }
  std::string Dir(const std::string& rel, mode_t mode = 0755, gid_t gid = kKeep) const {
    fs::create_directories(root_ / rel);
    Set(rel, mode, gid);
    return P(rel);
  }
  void Link(const std::string& rel, const std::string& target) const {
    fs::create_directories((root_ / rel).parent_path());
    fs::create_symlink(target, root_ / rel);
  }
  void Set(const std::string& rel, mode_t mode, gid_t gid) const {
    // Creation modes are cut by the umask, so the exact mode is set with chmod. It precedes the
    // group change, which may clear set-user-ID and set-group-ID bits; the cases with such bits
    // therefore keep their group.
    ASSERT_EQ(::chmod(P(rel).c_str(), mode), 0);
    if (gid != kKeep) {
      ASSERT_EQ(::lchown(P(rel).c_str(), static_cast<uid_t>(-1), gid), 0) << "changing groups needs root";
    }
  }
  mode_t Mode(const std::string& rel) const {
    // lstat looks at the entry itself, so a link is never mistaken for its target.
    struct stat st {};
    ::lstat(P(rel).c_str(), &st);
    // Keeps the permission, set-ID and sticky bits and drops the file type, so 0100644 becomes
    // 0644.
    return st.st_mode & 07777;
  }
  // The change time moves on any chmod, even one that sets the same mode, which makes a needless
  // rewrite visible.
  struct timespec Changed(const std::string& rel) const {
    struct stat st {};
    ::lstat(P(rel).c_str(), &st);
    return st.st_ctim;
  }

 private:
  fs::path root_;
};

void NeedRoot() {
  if (::geteuid() != 0) GTEST_SKIP() << "files of other groups need root";
}

TEST(FsGroup, RuleOfTheRunningGroup) {
  NeedRoot();
  struct Case {
    std::string name;
    std::function<void(const Tree&)> build;
    int64_t group;         // when it succeeds
    // An empty path means the case must succeed with `group`; otherwise `group` is not looked at.
    std::string bad_path;  // relative; the entry the error names
  };
  const std::vector<Case> cases = {
      {"root of group 0 over files of 999",
       [](const Tree& t) {
         // The root's group 0 does not settle the answer: 999, met below it, does.
         t.Dir("d", 0755, 0);
         t.File("d/a/1.db", 0644, 999);
         t.Set("d/a", 0755, 999);
       },
       999, ""},
      {"everything group 0", [](const Tree& t) { t.Dir("d"); t.File("d/x"); }, 0, ""},
      {"group 0 file after the group is known",
       [](const Tree& t) {
         // Here 999 is known from the root on, and "good" sorts before "stray", so the later group
         // 0 counts as a second group.
         t.Dir("d", 0750, 999);
         t.File("d/ks/good", 0644, 999);
         t.Set("d/ks", 0750, 999);
         t.File("d/ks/stray", 0644, 0);
       },
       0, "d/ks/stray"},
      {"first offender in lexical order",
       [](const Tree& t) {
         // The files are created in reverse order, so naming d/a shows that the order comes from
         // sorting, not from creation or the directory listing.
         t.Dir("d", 0750, 999);
         t.File("d/b", 0644, 7);
         t.File("d/a", 0644, 8);
       },
       0, "d/a"},
      {"depth first: a folder's files before its later siblings",
       [](const Tree& t) {
         // Both files break the rule. d/a/z is named because the whole of d/a comes before d/b.
         t.Dir("d", 0750, 999);
         t.Dir("d/a", 0750, 999);
         t.File("d/a/z", 0644, 5);
         t.File("d/b", 0644, 6);
       },
       0, "d/a/z"},
      {"a planted link to a file of another group is not read",
       [](const Tree& t) {
         // Group 42 lies only behind the links, so following either one would end in an error
         // instead of 999.
         t.File("outside/secret", 0600, 42);
         t.Dir("d", 0750, 999);
         t.File("d/1.db", 0644, 999);
         t.Link("d/evil", t.P("outside/secret"));
         t.Link("d/evil-dir", t.P("outside"));
       },
       999, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new tree for each case at the same path: the previous one is removed at the end of its
    // loop pass.
    Tree t;
    c.build(t);
    auto got = GetFsGroup(t.P("d"));
    if (c.bad_path.empty()) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, c.group);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, "found multiple groups in " + t.P(c.bad_path));
    }
  }
}

TEST(FsGroup, DataDirectoryThatIsALinkIsResolvedOnce) {
  NeedRoot();
  Tree t;
  t.Dir("disk2/cassandra", 0750, 999);
  t.File("disk2/cassandra/data/ks/1.db", 0644, 999);
  // File made these folders with the process's group; left that way, they could count as a second
  // group beside 999.
  t.Set("disk2/cassandra/data/ks", 0750, 999);
  t.Set("disk2/cassandra/data", 0750, 999);
  t.Link("var-lib-cassandra", t.P("disk2/cassandra"));
  auto got = GetFsGroup(t.P("var-lib-cassandra"));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, 999);

  ASSERT_TRUE(FixTreeGroupRights(t.P("var-lib-cassandra")));
  // Read through the real path: the fix went through the link given as the root, and 0644 with
  // 0060 added is 0664.
  EXPECT_EQ(t.Mode("disk2/cassandra/data/ks/1.db"), 0664);
}

TEST(FsGroup, MissingRootNamesIt) {
  Tree t;
  auto got = GetFsGroup(t.P("nothing-here"));
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message, HasSubstr(t.P("nothing-here")));
  EXPECT_THAT(got.error().message, HasSubstr("No such file or directory"));
}

TEST(GroupRights, ModesGainGroupReadAndWriteOnly) {
  struct Case {
    std::string rel;
    bool dir;
    mode_t before, after;
  };
  // Group read and write are added, so 0400 becomes 0460. A mode that is changed also loses its
  // set-ID bits: 04755 becomes 0775 and 02750 becomes 0770. 01777 already has both group bits and
  // keeps its sticky bit.
  const std::vector<Case> cases = {
      {"d/f644", false, 0644, 0664}, {"d/f660", false, 0660, 0660}, {"d/f770", false, 0770, 0770},
      {"d/f600", false, 0600, 0660}, {"d/f400", false, 0400, 0460}, {"d/f4755", false, 04755, 0775},
      {"d/sub2750", true, 02750, 0770}, {"d/sub1777", true, 01777, 01777},
  };
  Tree t;
  t.Dir("d", 0755);
  for (const auto& c : cases) {
    if (c.dir) {
      t.Dir(c.rel, c.before);
    } else {
      t.File(c.rel, c.before);
    }
  }
  std::map<std::string, struct timespec> changed;
  // Taken only after every entry exists with its mode, so that the set-up itself cannot look like
  // a later change.
  for (const auto& c : cases) changed[c.rel] = t.Changed(c.rel);
  ::usleep(20000);  // so a needless change would show in the change time

  auto fixed = FixTreeGroupRights(t.P("d"));
  ASSERT_TRUE(fixed) << fixed.error().message;
  EXPECT_EQ(t.Mode("d"), 0775);  // the root too
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    EXPECT_EQ(t.Mode(c.rel), c.after);
    if (c.before == c.after) {
      // Not rewritten at all: the change time stays.
      EXPECT_EQ(t.Changed(c.rel).tv_nsec, changed[c.rel].tv_nsec);
      EXPECT_EQ(t.Changed(c.rel).tv_sec, changed[c.rel].tv_sec);
    }
  }
}

// Only regular files and directories gain group rights: a FIFO or socket
// (or a device node) in a data folder keeps its mode.
TEST(GroupRights, OtherKindsOfEntryKeepTheirMode) {
  Tree t;
  t.Dir("d", 0755);
  t.File("d/1.db", 0640);
  ASSERT_EQ(::mkfifo(t.P("d/fifo").c_str(), 0600), 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = t.P("d/sock");
  // sun_path is a fixed array. Strictly less leaves room for the terminating zero that strcpy
  // writes.
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, sock_path.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(sock);
  // bind creates the socket file with a umask-dependent mode, so the mode is set afterwards. The
  // file stays when the descriptor is closed.
  ASSERT_EQ(::chmod(sock_path.c_str(), 0600), 0);
  const bool root = ::geteuid() == 0;  // only root makes device nodes
  if (root) {
    ASSERT_EQ(::mknod(t.P("d/null").c_str(), S_IFCHR | 0600, ::makedev(1, 3)), 0);
  }

  auto fixed = FixTreeGroupRights(t.P("d"));
  ASSERT_TRUE(fixed) << fixed.error().message;
  EXPECT_EQ(t.Mode("d/1.db"), 0660);
  EXPECT_EQ(t.Mode("d/fifo"), 0600);
  EXPECT_EQ(t.Mode("d/sock"), 0600);
  if (root) {
    EXPECT_EQ(t.Mode("d/null"), 0600);
  }
}

// A name holding a line feed stays on one line in a refusal.
TEST(FsGroup, ANameWithALineFeedIsEscaped) {
  NeedRoot();
  Tree t;
  t.Dir("d", 0755, 1001);
  t.File("d/a", 0644, 1001);
  t.File("d/b\nc", 0644, 1002);
  auto got = GetFsGroup(t.P("d"));
  ASSERT_FALSE(got);
  // The expected text holds a backslash and the letter n, two characters, in place of the line
  // feed.
  EXPECT_EQ(got.error().message, "found multiple groups in " + t.P("d") + "/b\\nc");
}

TEST(GroupRights, PlantedLinksLeaveEverythingOutsideAlone) {
  Tree t;
  t.File("outside/shadow", 0600);
  t.File("outside/dir/file", 0644);
  t.Dir("d", 0755);
  t.File("d/1.db", 0644);
  // The links cover absolute, relative and dangling targets and one inside the tree; none may make
  // the fix fail.
  t.Link("d/to-file", t.P("outside/shadow"));
  t.Link("d/to-dir", t.P("outside/dir"));
  t.Link("d/relative", "../outside/shadow");
  t.Link("d/dangling", t.P("outside/none"));
  t.Link("d/inside", "1.db");

  auto fixed = FixTreeGroupRights(t.P("d"));
  ASSERT_TRUE(fixed) << fixed.error().message;
  EXPECT_EQ(t.Mode("d/1.db"), 0664);
  EXPECT_EQ(t.Mode("outside/shadow"), 0600);
  EXPECT_EQ(t.Mode("outside/dir"), 0755);
  EXPECT_EQ(t.Mode("outside/dir/file"), 0644);
  EXPECT_TRUE(fs::is_symlink(t.P("d/to-file")));
  EXPECT_EQ(fs::read_symlink(t.P("d/to-file")), t.P("outside/shadow"));
}

TEST(GroupRights, LinksLeadingOutsideAreNotedInTheDebugLog) {
  Tree t;
  t.Dir("d");
  t.Dir("other");
  t.File("outside/shadow");
  t.File("d/1.db");
  t.Link("d/to-shadow", "../outside/shadow");
  t.Link("d/to-own-file", "1.db");
  t.Link("d/to-other-tree", t.P("other"));

  console::ScopedCapture capture;
  console::diag::SetLevel(console::LogLevel::Debug);
  // The second tree is handed over in resolved form, so a link into it counts as staying within
  // the known trees.
  auto other = ResolveRoot(t.P("other"));
  ASSERT_TRUE(other);
  auto fixed = FixTreeGroupRights(t.P("d"), {*other});
  // Set back before the assertion on the result, since a failing ASSERT leaves the test at once
  // and would keep debug logging on for later tests.
  console::diag::SetLevel(console::LogLevel::Info);
  ASSERT_TRUE(fixed) << fixed.error().message;
  EXPECT_THAT(capture.Err(), HasSubstr(t.P("d/to-shadow") + " as it is"));
  EXPECT_THAT(capture.Err(), Not(HasSubstr("to-own-file")));
  EXPECT_THAT(capture.Err(), Not(HasSubstr("to-other-tree")));
}

TEST(Walk, VisitsRootFirstThenDepthFirstInLexicalOrder) {
  Tree t;
  t.Dir("d");
  t.File("d/b/2");
  t.File("d/b/1");
  t.File("d/a");
  t.File("d/B");
  t.File("d/c");
  std::vector<std::string> seen;
  ASSERT_TRUE(Walk(t.P("d"), [&](const WalkEntry& e) -> Result<void> {
    seen.push_back(e.Path());
    return {};
  }));
  // Names compare by byte, so "B" comes before "a", and the files of d/b come between d/b and d/c.
  EXPECT_THAT(seen, ::testing::ElementsAre(t.P("d"), t.P("d/B"), t.P("d/a"), t.P("d/b"), t.P("d/b/1"), t.P("d/b/2"),
                                           t.P("d/c")));
}

TEST(Walk, VisitorErrorEndsTheWalk) {
  Tree t;
  t.File("d/a");
  t.File("d/b");
  int calls = 0;
  auto r = Walk(t.P("d"), [&](const WalkEntry& e) -> Result<void> {
    ++calls;
    if (std::string(e.name) == "a") return Fail("stop here");
    return {};
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "stop here");
  // The root and d/a are visited; d/b is never reached.
  EXPECT_EQ(calls, 2);
}

// The parallel walk's runs joined in order are the sequential walk, whatever
// the threads did: here a run keeps the paths it saw, and a Visit may fail.
class PathsRun final : public RunSummary {
 public:
  explicit PathsRun(std::function<Result<void>(const std::string&)> check = nullptr) : check_(std::move(check)) {}
  Result<void> Visit(const WalkEntry& e) override {
    // The check comes before the path is stored, so a refused entry is not part of the run.
    if (check_) TRY(check_(e.Path()));
    paths.push_back(e.Path());
    return {};
  }
  void Append(RunSummary& next) override {
    // The cast holds because the factories in these tests make nothing but PathsRun.
    auto& n = static_cast<PathsRun&>(next);
    paths.insert(paths.end(), n.paths.begin(), n.paths.end());
  }
  std::vector<std::string> paths;

 private:
  std::function<Result<void>(const std::string&)> check_;
};

// Keyspaces of tables of files, some tables with a snapshot folder: enough
// directories that every thread gets subtrees of its own.
void DataTree(const Tree& t) {
  for (int ks = 0; ks < 4; ++ks)
    for (int table = 0; table < 6; ++table) {
      const std::string dir = fmt::format("d/ks{}/t{}", ks, table);
      for (int f = 0; f < 5; ++f) t.File(fmt::format("{}/nb-{}-Data.db", dir, f));
      // Tables 0 and 3 of each keyspace get one. The whole tree has 174 entries: 29 folders down
      // to the tables, 120 table files, 24 snapshot entries and d/top.
      if (table % 3 == 0) t.File(dir + "/snapshots/s1/nb-1-Data.db");
    }
  t.File("d/top");
}

std::vector<std::string> SequentialPaths(const std::string& root) {
  std::vector<std::string> seen;
  EXPECT_TRUE(Walk(root, [&](const WalkEntry& e) -> Result<void> {
    seen.push_back(e.Path());
    return {};
  }));
  return seen;
}

TEST(ParallelWalk, JoinsItsRunsInTheSequentialOrder) {
  Tree t;
  DataTree(t);
  const auto want = SequentialPaths(t.P("d"));
  // Guards the test itself: a tree that came out too small would give the threads little to share.
  ASSERT_GT(want.size(), 150u);
  for (unsigned threads : {1u, 2u, 3u, 4u, 8u}) {
    // Scheduling differs from run to run, so each thread count is tried several times.
    for (int round = 0; round < 5; ++round) {
      PathsRun all;
      ASSERT_TRUE(WalkInParallel(t.P("d"), [] { return std::make_unique<PathsRun>(); }, all, {}, threads));
      ASSERT_EQ(all.paths, want) << threads << " threads, round " << round;
    }
  }
}

// Two entries fail: the first in walk order is the walk's error on any
// number of threads, and the summary holds exactly what comes before it.
TEST(ParallelWalk, EndsWithTheFirstErrorInWalkOrder) {
  Tree t;
  DataTree(t);
  const auto all = SequentialPaths(t.P("d"));
  const std::string first = t.P("d/ks1/t3/nb-2-Data.db"), later = t.P("d/ks3/t0/snapshots/s1");
  // Everything strictly before the first refused path: 69 entries, namely d, the 43 of ks0, and 25
  // in ks1 up to nb-1 of t3.
  const auto before = std::vector<std::string>(all.begin(), std::find(all.begin(), all.end(), first));
  // May run on several threads at once; it only reads strings that no longer change.
  auto check = [&](const std::string& path) -> Result<void> {
    if (path == first || path == later) return Failf("refused {}", path);
    return {};
  };
  for (unsigned threads : {1u, 2u, 4u, 8u}) {
    for (int round = 0; round < 5; ++round) {
      PathsRun into(check);
      auto r = WalkInParallel(t.P("d"), [&] { return std::make_unique<PathsRun>(check); }, into, {}, threads);
      ASSERT_FALSE(r);
      // Another thread may meet the later refusal earlier in time, but walk order decides which
      // error is returned.
      EXPECT_EQ(r.error().message, "refused " + first) << threads << " threads";
      // Exact equality catches both a path lost before the error and one kept from a run after it.
      EXPECT_EQ(into.paths, before) << threads << " threads";
    }
  }
}

}  // namespace
}  // namespace lumadm::migrate::storage
