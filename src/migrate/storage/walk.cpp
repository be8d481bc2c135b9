#include "migrate/storage/walk.h"
#include "migrate/storage/walk_detail.h"
#include "migrate/storage/walk_parallel.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "console/log.h"
#include "util/strings.h"

#ifndef SYS_fchmodat2
#define SYS_fchmodat2 452  // the same number on every Linux architecture
#endif

namespace lumadm::migrate::storage {

namespace detail {

std::string Join(std::string_view dir, std::string_view name) {
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out.append(dir);
  if (!out.ends_with('/')) out.push_back('/');
  out.append(name);
  return out;
}

Error SysError(std::string_view what, std::string_view path, int err) {
  // A name may hold a line feed or other control bytes: one line, escaped.
  return Error{fmt::format("{} {}: {}", what, EscapeControls(path), std::strerror(err))};
}

struct LinuxDirent64 {
  uint64_t d_ino;
  int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

// Reads all names of an open directory with large getdents64 reads (far
// fewer system calls than readdir's default buffer on big directories).
Result<void> ReadNames(Frame& f, std::vector<char>& buf) {
  for (;;) {
    long n = ::syscall(SYS_getdents64, f.fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("unable to read directory", f.path, errno));
    }
    if (n == 0) break;
    for (long pos = 0; pos < n;) {
      auto* d = reinterpret_cast<LinuxDirent64*>(buf.data() + pos);
      pos += d->d_reclen;
      const char* name = d->d_name;
      if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
      f.offsets.push_back(static_cast<uint32_t>(f.names.size()));
      f.names.append(name);
      f.names.push_back('\0');
    }
  }
  const std::string& names = f.names;
  std::sort(f.offsets.begin(), f.offsets.end(), [&names](uint32_t a, uint32_t b) {
    return std::strcmp(names.data() + a, names.data() + b) < 0;
  });
  return {};
}

bool Inside(const std::string& path, const std::vector<std::string>& trees) {
  for (const auto& t : trees) {
    if (path == t) return true;
    if (path.size() > t.size() && path.starts_with(t) && (t.ends_with('/') || path[t.size()] == '/')) return true;
  }
  return false;
}

// Notes a link whose target lies outside the trees. Only for the log: the
// link itself is never touched.
void NoteLink(const Frame& f, const char* name, const std::vector<std::string>& trees) {
  if (console::diag::GetLevel() > console::LogLevel::Debug) return;
  char target[PATH_MAX];
  ssize_t n = ::readlinkat(f.fd, name, target, sizeof target - 1);
  if (n < 0) return;
  std::string t(target, static_cast<size_t>(n));
  std::filesystem::path p = t.starts_with('/') ? std::filesystem::path(t) : std::filesystem::path(f.path) / t;
  std::error_code ec;
  std::filesystem::path resolved = std::filesystem::weakly_canonical(p, ec);
  if (ec) resolved = p.lexically_normal();
  if (Inside(resolved.string(), trees)) return;
  console::diag::Debugf("Leaving symbolic link {} as it is: its target {} lies outside the data directories",
                        Join(f.path, name), t);
}

}  // namespace detail

using namespace detail;


std::string WalkEntry::Path() const { return dir.empty() ? std::string(name) : Join(dir, name); }

Result<std::string> ResolveRoot(const std::string& root) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(root.c_str(), nullptr), &std::free);
  if (!real) return Fail(SysError("unable to read", root, errno));
  return std::string(real.get());
}

Result<void> FitRootForMount(const std::string& root, gid_t gid) {
  const std::string real = TRY(ResolveRoot(root));
  const int fd = ::open(real.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(SysError("unable to open", real, errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail(SysError("unable to read", real, errno));
  if (st.st_gid != gid && ::fchown(fd, static_cast<uid_t>(-1), gid) != 0) {
    return Fail(SysError("unable to give the group to", real, errno));
  }
  const mode_t want = (st.st_mode & 07777) | 0770 | S_ISGID;
  // A change of group may clear the setgid bit: set the mode after it.
  if ((st.st_mode & 07777) != want || st.st_gid != gid) {
    if (::fchmod(fd, want) != 0) return Fail(SysError("unable to change the mode of", real, errno));
  }
  return {};
}

// The parallel walk on one thread hands nothing out: it walks depth-first,
// calling the visitor in walk order.
Result<void> Walk(const std::string& root, const WalkVisitor& visit, const std::vector<std::string>& trees) {
  class Calls final : public RunSummary {
   public:
    explicit Calls(const WalkVisitor& visit) : visit_(visit) {}
    Result<void> Visit(const WalkEntry& e) override { return visit_(e); }
    void Append(RunSummary&) override {}

   private:
    const WalkVisitor& visit_;
  };
  Calls calls(visit);
  return WalkInParallel(root, [&visit] { return std::make_unique<Calls>(visit); }, calls, trees, 1);
}

Result<void> ChangeMode(const WalkEntry& entry, mode_t mode) {
  // fchmodat2 refuses links outright, in one call; older kernels get the C
  // library's equivalent (a handle that cannot follow a link, then the change).
  long rc = ::syscall(SYS_fchmodat2, entry.dir_fd, entry.name, mode, AT_SYMLINK_NOFOLLOW);
  if (rc != 0 && errno == ENOSYS) rc = ::fchmodat(entry.dir_fd, entry.name, mode, AT_SYMLINK_NOFOLLOW);
  if (rc != 0) return Fail(SysError("unable to change the mode of", entry.Path(), errno));
  return {};
}

}  // namespace lumadm::migrate::storage
