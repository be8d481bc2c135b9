#include "migrate/config/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace lumadm::migrate::config {

namespace {
std::string& FixedRoot() {
  static std::string root;
  return root;
}
}  // namespace

std::string FixedPath(std::string_view absolute) { return FixedRoot() + std::string(absolute); }
void SetFixedPathRoot(std::string root) { FixedRoot() = std::move(root); }

Result<bool> PathExists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  int err = errno;
  // A missing name, or a file where a folder was expected on the way, means the path is not there.
  if (err == ENOENT || err == ENOTDIR) return false;
  return Failf("stat {}: {}", path, strerror(err));
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view name = path.substr(i, j - i);
    i = j + 1;
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(name);
      }
      continue;
    }
    parts.push_back(name);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::initializer_list<std::string_view> elements) {
  std::string joined;
  for (auto e : elements) {
    if (e.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += e;
  }
  if (joined.empty()) return "";
  return CleanPath(joined);
}

namespace {

std::string Size(size_t bytes) {
  if (bytes % (1 << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
  if (bytes % (1 << 10) == 0) return fmt::format("{} KiB", bytes >> 10);
  return fmt::format("{} bytes", bytes);
}

// A descriptor closed at scope end.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens `path` for reading when it is a regular file of at most `limit`
// bytes. The name is checked before the open, so a device is never opened,
// and the descriptor after it, in case the name changed in between; the open
// does not wait for a FIFO's writer.
Result<void> OpenRegular(const std::string& path, size_t limit, Fd& out) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Failf("stat {}: {}", path, strerror(errno));
  if (!S_ISREG(st.st_mode)) return Failf("{} is not a regular file", path);
  out.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (out.fd < 0) return Failf("open {}: {}", path, strerror(errno));
  if (::fstat(out.fd, &st) != 0) return Failf("stat {}: {}", path, strerror(errno));
  if (!S_ISREG(st.st_mode)) return Failf("{} is not a regular file", path);
  if (static_cast<uintmax_t>(st.st_size) > limit) return Failf("{} is larger than {}", path, Size(limit));
  return {};
}

// Reads the next block into `buf`; 0 at the end. The running total is held
// to `limit` too, for a file that grows while it is read.
Result<size_t> ReadBlock(const Fd& f, const std::string& path, char* buf, size_t size, size_t& total, size_t limit) {
  for (;;) {
    ssize_t n = ::read(f.fd, buf, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Failf("read {}: {}", path, strerror(errno));
    total += static_cast<size_t>(n);
    if (total > limit) return Failf("{} is larger than {}", path, Size(limit));
    return static_cast<size_t>(n);
  }
}

}  // namespace

Result<std::string> ReadFile(const std::string& path, size_t limit) {
  Fd f;
  TRY(OpenRegular(path, limit, f));
  std::string out;
  size_t total = 0;
  char buf[65536];
  while (size_t n = TRY(ReadBlock(f, path, buf, sizeof buf, total, limit))) out.append(buf, n);
  return out;
}

Result<void> ReadLines(const std::string& path, size_t max_line,
                       const std::function<Result<void>(std::string_view line, size_t number)>& each, size_t limit) {
  Fd f;
  TRY(OpenRegular(path, limit, f));
  std::string line;
  size_t number = 1;
  size_t total = 0;
  char buf[65536];
  auto too_long = [&] { return Failf("{}: line {} is longer than {}", path, number, Size(max_line)); };
  while (size_t n = TRY(ReadBlock(f, path, buf, sizeof buf, total, limit))) {
    std::string_view block(buf, n);
    while (!block.empty()) {
      const size_t nl = block.find('\n');
      const std::string_view part = block.substr(0, nl);
      if (line.size() + part.size() > max_line) return too_long();
      line.append(part);
      if (nl == std::string_view::npos) break;
      TRY(each(line, number));
      line.clear();
      ++number;
      block.remove_prefix(nl + 1);
    }
  }
  if (!line.empty()) TRY(each(line, number));
  return {};
}

}  // namespace lumadm::migrate::config
