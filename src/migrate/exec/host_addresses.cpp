#include "migrate/exec/host_addresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace lumadm::migrate::exec {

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
  if (const char* given = std::getenv(kHostAddressesEnv); given != nullptr) {
    std::string_view rest = given;
    while (!rest.empty()) {
      size_t end = rest.find_first_of(" ,\t");
      std::string_view one = rest.substr(0, end);
      if (!one.empty()) out.emplace(CanonicalAddress(std::string(one)));
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    return out;
  }
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Failf("unable to list this host's addresses: {}", std::strerror(errno));
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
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

}  // namespace lumadm::migrate::exec
