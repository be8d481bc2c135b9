/*
 * Works out which address and port pairs a node's database occupies and blocks until none of them
 * is reported listening. The settings are read from parsed views on every call, and nothing is
 * kept between calls. The wait takes any list of pairs, so the caller chooses which ports matter
 * and words the failure.
 */
#include "migrate/node/ports.h"

#include <fmt/format.h>

#include "console/status.h"
#include "migrate/exec/host_addresses.h"
#include "migrate/pods/labels.h"
#include "util/poll.h"

namespace lumadm::migrate {

namespace {

constexpr int kDefaultNativePort = 9042;
constexpr int kDefaultStoragePort = 7000;
constexpr int kJmxPort = 7199;
constexpr auto kConnectLimit = std::chrono::seconds(2);

// A port setting of cassandra.yaml: a number or a text of digits; `fallback`
// when absent or unreadable.
int PortSetting(const config::Views& views, const char* key, int fallback) {
  auto doc = views.find("cassandra-yaml");
  if (doc == views.end() || !doc->second.is_object() || !doc->second.contains(key)) return fallback;
  const auto& v = doc->second[key];
  if (v.is_number_integer()) return v.get<int>();
  if (v.is_string()) {
    // At most five digits reach std::stoi, so it cannot overflow: "9142" gives 9142, while "",
    // "-1" and "123456" give the fallback.
    const std::string text = v.get<std::string>();
    if (!text.empty() && text.size() < 6 && text.find_first_not_of("0123456789") == std::string::npos)
      return std::stoi(text);
  }
  return fallback;
}

}  // namespace

std::vector<std::pair<std::string, int>> DatabasePorts(const config::Views& views, const std::string& address,
                                                       bool management) {
  std::vector<std::pair<std::string, int>> ports = {
      {address, PortSetting(views, "native_transport_port", kDefaultNativePort)},
      {address, PortSetting(views, "storage_port", kDefaultStoragePort)},
      {"127.0.0.1", kJmxPort}};
  // Inserting at index 2 gives native, storage, management, JMX. The wait probes in that order and
  // reports the first port it finds held.
  if (management) ports.insert(ports.begin() + 2, {address, pods::kMgmtApiPort});
  return ports;
}

Result<void> WaitPortsFree(const std::vector<std::pair<std::string, int>>& ports, std::string_view after,
                           std::string_view blocked, console::Spinner& spinner, Clock& clock) {
  std::string held;
  auto r = Poll(
      kPortsPollInterval, kPortsTimeout,
      [&]() -> Result<bool> {
        // Cleared on each poll, so the time-out message names the port that blocked the latest
        // poll, not one freed since.
        held.clear();
        for (const auto& [address, port] : ports) {
          if (TRY(exec::Listening(address, port, kConnectLimit))) {
            held = fmt::format("{}:{}", address, port);
            spinner.UpdateText(fmt::format("Waiting until nothing listens on {}", held));
            return false;
          }
        }
        return true;
      },
      clock);
  // Only a time-out is reworded; an error from the probe itself is returned as it came.
  if (!r && IsWaitTimeout(r.error())) {
    console::Errorf("Something still listens on {}: {}", held, blocked);
    return Failf("something still listens on {} {} {}", held, fmt::format("{} minutes", kPortsTimeout.count()), after);
  }
  return r;
}

}  // namespace lumadm::migrate
