/*
 * Provides the socket basics for the port checks: an owning descriptor, splitting of host and
 * port, the time left to a deadline, and name lookup. Resolve first runs lookup for literal
 * addresses in the calling thread, and only if that fails hands the name to a detached thread. The
 * two sides then share a Lookup, whose mutex guards the result and whose condition variable
 * announces it.
 */
#include "ports/net.h"

#include <netdb.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

namespace lumadm::ports {

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

int Fd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

Result<> Fd::Close() {
  if (fd_ < 0) return {};
  // The descriptor is given up before close, so the destructor cannot close it again even if close
  // reports an error.
  int fd = release();
  if (::close(fd) != 0) return Fail(ErrnoText(errno));
  return {};
}

std::string ErrnoText(int err) {
  char buf[256];
  // This is the GNU strerror_r, which returns the text and may leave buf unused.
  return std::string(strerror_r(err, buf, sizeof buf));
}

Result<HostPort> SplitHostPort(std::string_view target) {
  // The last colon is the separator, so "[::1]:80" gives "[::1]" and "80"; the brackets are then
  // cut off.
  auto colon = target.rfind(':');
  if (colon == std::string_view::npos) return Failf("address {}: missing port in address", target);
  std::string_view host = target.substr(0, colon);
  std::string_view port = target.substr(colon + 1);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return Failf("address {}: missing ']' in address", target);
    host = host.substr(1, host.size() - 2);
  } else if (host.find_first_of("[]") != std::string_view::npos) {
    return Failf("address {}: unexpected bracket in address", target);
  } else if (host.find(':') != std::string_view::npos) {
    return Failf("address {}: too many colons in address (write an IPv6 address in brackets, as in [::1])",
                 target);
  }
  if (host.empty()) return Failf("address {}: missing host in address", target);
  return HostPort{std::string(host), std::string(port)};
}

int MillisLeft(Deadline deadline) {
  // Cut down to whole milliseconds, so less than 1 ms left counts as 0, as does a deadline already
  // past.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

namespace {

struct Lookup {
  std::mutex mu;
  std::condition_variable done_cv;
  bool done = false;
  std::string error;  // empty on success
  std::vector<Endpoint> endpoints;
};

// Returns the resolver's error text, or empty on success.
std::string lookup(const HostPort& hp, int socktype, int flags, std::vector<Endpoint>& out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = socktype;
  // AI_NUMERICSERV keeps the port from being looked up as a service name, so "http" is an error.
  hints.ai_flags = flags | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(hp.host.c_str(), hp.port.c_str(), &hints, &res);
  if (rc == EAI_SYSTEM) return ErrnoText(errno);
  if (rc != 0) return ::gai_strerror(rc);
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    Endpoint e;
    std::memcpy(&e.addr, ai->ai_addr, ai->ai_addrlen);
    e.len = ai->ai_addrlen;
    e.family = ai->ai_family;
    out.push_back(e);
  }
  ::freeaddrinfo(res);
  if (out.empty()) return "no addresses";
  return {};
}

}  // namespace

Result<std::vector<Endpoint>> Resolve(const HostPort& hp, int socktype, Deadline deadline) {
  std::vector<Endpoint> endpoints;
  // Literal addresses need no name server.
  if (lookup(hp, socktype, AI_NUMERICHOST, endpoints).empty()) return endpoints;

  // getaddrinfo cannot be interrupted, so a name is looked up on a thread of
  // its own that is left behind if it outlives the deadline.
  auto state = std::make_shared<Lookup>();
  // Captures copies and a shared pointer, so the thread can finish after Resolve has given up and
  // returned.
  std::thread([state, hp, socktype] {
    // Filled without the lock, so a slow lookup does not keep the waiting side from timing out.
    std::vector<Endpoint> found;
    std::string error = lookup(hp, socktype, 0, found);
    std::lock_guard lock(state->mu);
    state->error = std::move(error);
    state->endpoints = std::move(found);
    state->done = true;
    state->done_cv.notify_all();
  }).detach();

  std::unique_lock lock(state->mu);
  if (!state->done_cv.wait_until(lock, deadline, [&] { return state->done; })) {
    return Failf("lookup {}: no answer from the name server in time", hp.host);
  }
  if (!state->error.empty()) return Failf("lookup {}: {}", hp.host, state->error);
  return std::move(state->endpoints);
}

}  // namespace lumadm::ports
