/*
 * Turns IP addresses into one textual form, collects those belonging to this host, and probes
 * whether a TCP port accepts connections. HostAddresses takes its list from the environment
 * variable when that is set and from getifaddrs otherwise. Both ways end in the text inet_ntop
 * writes, the first through CanonicalAddress, so set members can be compared as plain strings.
 * Listening keeps no state between calls and works on a socket of its own.
 */
#include "migrate/exec/host_addresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace lumadm::migrate::exec {

// Parses to binary and prints back, so every spelling of one address gives the same text. IPv4 is
// tried first; text that parses as neither family, such as a host name, comes back as given.
std::string CanonicalAddress(const std::string& address) {
  char text[INET6_ADDRSTRLEN] = {};
  in6_addr v6{};
  in_addr v4{};
  if (::inet_pton(AF_INET, address.c_str(), &v4) == 1 && ::inet_ntop(AF_INET, &v4, text, sizeof text) != nullptr)
    return text;
  if (::inet_pton(AF_INET6, address.c_str(), &v6) == 1 && ::inet_ntop(AF_INET6, &v6, text, sizeof text) != nullptr)
    return text;
  return address;
}

Result<std::set<std::string>> HostAddresses() {
  std::set<std::string> out;
  // A variable that is set but empty still counts as given: the loop does not run and the result
  // is an empty set, without a look at the interfaces.
  if (const char* given = std::getenv(kHostAddressesEnv); given != nullptr) {
    std::string_view rest = given;
    while (!rest.empty()) {
      size_t end = rest.find_first_of(" ,\t");
      std::string_view one = rest.substr(0, end);
      if (!one.empty()) out.emplace(CanonicalAddress(std::string(one)));
      // Steps over one separator at a time, so "a, b" yields "a", an empty piece that is skipped,
      // and "b".
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    return out;
  }
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Failf("unable to list this host's addresses: {}", std::strerror(errno));
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // getifaddrs may list an interface without an address.
    if (a->ifa_addr == nullptr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, text, sizeof text);
    } else {
      continue;
    }
    if (text[0] != '\0') out.emplace(text);
  }
  ::freeifaddrs(list);
  return out;
}

Result<bool> Listening(const std::string& address, int port, std::chrono::milliseconds limit) {
  sockaddr_storage sa{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&sa);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&sa);
  if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v4;
  } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v6;
  } else {
    return Failf("\"{}\" is not an IP address", address);
  }
  int fd = ::socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Failf("socket: {}", std::strerror(errno));
  // Closes the socket on each of the returns below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  const std::string where = address.find(':') != std::string::npos ? fmt::format("[{}]:{}", address, port)
                                                                     : fmt::format("{}:{}", address, port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), len) == 0) return true;
  // errno has to be read before any other call can change it. A refusal may be reported at once,
  // or only after the wait below.
  if (errno == ECONNREFUSED) return false;
  if (errno != EINPROGRESS) return Failf("connecting to {}: {}", where, std::strerror(errno));
  pollfd p{fd, POLLOUT, 0};
  // At least 1 ms: poll would return at once for 0 and wait without end for a negative timeout.
  int ready = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(1, limit.count())));
  if (ready < 0) return Failf("connecting to {}: {}", where, std::strerror(errno));
  if (ready == 0) return Failf("connecting to {}: no answer within {} ms", where, limit.count());
  // A writable socket only means that the attempt has ended; SO_ERROR holds how it ended, with 0
  // for an established connection.
  int err = 0;
  socklen_t err_len = sizeof err;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len);
  if (err == 0) return true;
  if (err == ECONNREFUSED) return false;
  return Failf("connecting to {}: {}", where, std::strerror(err));
}

}  // namespace lumadm::migrate::exec
