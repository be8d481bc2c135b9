// Runs a built program with arguments and environment; captures its output.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace lumadm::testing {

struct Ran {
  int status = -1;
  std::string out, err;
};

// A file that cannot be opened reads as an empty string, with no error.
inline std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// env: the whole environment of the child ("NAME=value").
inline Ran RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  // mkstemp writes the random part into these arrays, so they must be writable. Files, unlike
  // pipes, do not fill up and block a child whose output is read only after it ends.
  char out_path[] = "/tmp/lumadm-cli-out-XXXXXX";
  char err_path[] = "/tmp/lumadm-cli-err-XXXXXX";
  int out_fd = ::mkstemp(out_path);
  int err_fd = ::mkstemp(err_path);
  Ran ran;
  pid_t pid = ::fork();
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    // execve needs both lists to end in a null pointer and takes args[0] as a path, without a PATH
    // search, so argv must not be empty.
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  // A child killed by signal 9 gives 137, as a shell would report it; a failed execve gives 127.
  ran.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  ::close(out_fd);
  ::close(err_fd);
  ran.out = slurp(out_path);
  ran.err = slurp(err_path);
  ::unlink(out_path);
  ::unlink(err_path);
  return ran;
}

}  // namespace lumadm::testing
