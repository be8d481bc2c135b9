/*
 * Lets a test running as root see the file system with fewer rights. AsUnprivileged forks, drops
 * the rights in the child and brings the text back through a pipe, while MakeUnreadable prepares
 * the folder to try.
 */
#include "tests/support/unprivileged.h"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

namespace lumadm::testing {

namespace fs = std::filesystem;

std::string AsUnprivileged(const std::function<std::string()>& fn) {
  if (::geteuid() != 0) return fn();
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  // A fork without exec: fn runs in the child, which hands back its text.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // The group goes first: after setuid the child could no longer change it.
    std::string out = (::setgid(65534) == 0 && ::setuid(65534) == 0) ? fn() : "setuid failed";
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  // Reads to the end before waiting, since a child blocked on a full pipe would never exit.
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

void MakeUnreadable(const std::string& dir) {
  fs::permissions(dir, fs::perms::owner_all);
  // Adds search permission for others upwards, ending at gtest's temporary folder, so a refusal
  // comes from dir itself.
  for (fs::path p = fs::path(dir).parent_path(); p.has_relative_path(); p = p.parent_path()) {
    std::error_code ec;
    fs::permissions(p, fs::perms::others_exec, fs::perm_options::add, ec);
    if (p == fs::path(::testing::TempDir())) break;
  }
}

}  // namespace lumadm::testing
