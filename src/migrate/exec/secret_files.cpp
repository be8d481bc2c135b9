#include "migrate/exec/secret_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace lumadm::migrate::exec {

Result<SecretDir> SecretDir::Create() {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  std::string templ = base + "/lumadm-XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) {
    return Failf("unable to create a private folder in {}: {}", base, strerror(errno));
  }
  return SecretDir(std::string(buf.data()));
}

SecretDir::SecretDir(SecretDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

SecretDir::~SecretDir() {
  if (path_.empty()) return;
  if (DIR* d = ::opendir(path_.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n == "." || n == "..") continue;
      ::unlink((path_ + "/" + std::string(n)).c_str());
    }
    ::closedir(d);
  }
  ::rmdir(path_.c_str());
}

Result<std::string> SecretDir::Write(std::string_view name, std::string_view content) {
  std::string file = path_ + "/" + std::string(name);
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Failf("unable to create {}: {}", file, strerror(errno));
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = errno;
      ::close(fd);
      return Failf("unable to write {}: {}", file, strerror(err));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return Failf("unable to write {}: {}", file, strerror(errno));
  return file;
}

namespace {
bool HasSpace(std::string_view s) {
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') return true;
  }
  return false;
}
bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }
bool HasOuterBlank(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  return !s.empty() && (blank(s.front()) || blank(s.back()));
}
}  // namespace

Result<std::string> JmxPasswordFile(std::string_view user, std::string_view password) {
  if (HasSpace(user)) return Fail("the JMX user name contains white space, which nodetool's password file cannot hold");
  if (password.empty()) return Fail("the JMX password is empty, which nodetool's password file cannot hold");
  if (HasSpace(password)) return Fail("the JMX password contains white space, which nodetool's password file cannot hold");
  return fmt::format("{} {}\n", user, password);
}

Result<std::string> CqlshrcFile(std::string_view user, std::string_view password) {
  if (HasLineBreak(user) || HasOuterBlank(user)) {
    return Fail("the database user name contains a line break or leading or trailing blanks, which a cqlshrc file cannot hold");
  }
  if (HasLineBreak(password) || HasOuterBlank(password)) {
    return Fail("the database password contains a line break or leading or trailing blanks, which a cqlshrc file cannot hold");
  }
  return fmt::format("[authentication]\nusername = {}\npassword = {}\n", user, password);
}

}  // namespace lumadm::migrate::exec
