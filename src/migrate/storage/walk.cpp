#include "migrate/storage/walk.h"
#include "migrate/storage/walk_detail.h"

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

namespace {

Result<Frame> OpenDir(int parent, const char* name, std::string path, std::vector<char>& buf) {
  Frame f;
  f.path = std::move(path);
  f.fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (f.fd < 0) return Fail(SysError("unable to open directory", f.path, errno));
  TRY(ReadNames(f, buf));
  return f;
}

}  // namespace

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

Result<void> Walk(const std::string& root, const WalkVisitor& visit, const std::vector<std::string>& trees) {
  const std::string real = TRY(ResolveRoot(root));
  if (real != root) console::diag::Debugf("Directory {} resolves to {}", root, real);
  std::vector<std::string> inside = trees;
  inside.push_back(real);

  struct stat st;
  if (::fstatat(AT_FDCWD, real.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(SysError("unable to read", real, errno));
  }
  TRY(visit(WalkEntry{AT_FDCWD, real.c_str(), st, ""}));
  if (!S_ISDIR(st.st_mode)) return {};

  std::vector<char> buf(1 << 18);
  std::vector<Frame> stack;
  stack.push_back(TRY(OpenDir(AT_FDCWD, real.c_str(), real, buf)));
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.offsets.size()) {
      stack.pop_back();
      continue;
    }
    const char* name = f.Name(f.offsets[f.next++]);
    if (::fstatat(f.fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed since the directory was read
      return Fail(SysError("unable to read", Join(f.path, name), errno));
    }
    if (S_ISLNK(st.st_mode)) {
      NoteLink(f, name, inside);
      continue;
    }
    TRY(visit(WalkEntry{f.fd, name, st, f.path}));
    if (!S_ISDIR(st.st_mode)) continue;
    Frame child;
    child.path = Join(f.path, name);
    child.fd = ::openat(f.fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child.fd < 0) {
      // Gone, or replaced by a link or a file since it was read: nothing to walk.
      if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) continue;
      return Fail(SysError("unable to open directory", child.path, errno));
    }
    TRY(ReadNames(child, buf));
    stack.push_back(std::move(child));  // f is not used after this
  }
  return {};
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
