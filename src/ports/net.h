// Small socket helpers shared by the server and the client.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace lumadm::ports {

using Deadline = std::chrono::steady_clock::time_point;

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release();
  // Closes now and reports the error of close(2), if any.
  Result<> Close();

 private:
  int fd_ = -1;
};

// The network layer's text for an errno value.
std::string ErrnoText(int err);

// "host:port" taken apart; an IPv6 host must be written in brackets.
struct HostPort {
  std::string host;
  std::string port;
};
Result<HostPort> SplitHostPort(std::string_view target);

struct Endpoint {
  sockaddr_storage addr{};
  socklen_t len = 0;
  int family = 0;
};

// Resolves a host and port for the socket type (SOCK_STREAM or SOCK_DGRAM),
// giving up at the deadline: a slow name server must not hold the client.
Result<std::vector<Endpoint>> Resolve(const HostPort& hp, int socktype, Deadline deadline);

// Milliseconds left until the deadline, for poll(2); never negative.
int MillisLeft(Deadline deadline);

}  // namespace lumadm::ports
