/*
 * Keeps the node states of the simulated cluster in a JSON file that separate processes read and
 * change in turn. Reads and edits both go through UpdateState, which lays the stored entries over
 * InitialState, runs the caller's change and rewrites the file only if that returns true. The lock
 * is taken before the read and held until the descriptor closes, so two runs that both edit cannot
 * lose each other's changes.
 */
#include "sim/host/state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

namespace lumadm::simhost {

ClusterState InitialState(const Description& d) {
  ClusterState s;
  for (const auto& n : d.nodes) s[n.address].running = n.state.front() != 'D';
  return s;
}

namespace {

Result<std::string> ReadAll(int fd) {
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) out.append(buf, static_cast<size_t>(n));
    else if (n == 0) return out;
    else if (errno != EINTR) return Failf("read: {}", strerror(errno));
  }
}

}  // namespace

Result<ClusterState> UpdateState(const std::string& path, const Description& d,
                                 const std::function<bool(ClusterState&)>& change) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Failf("unable to open the cluster state {}: {}", path, strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }  // closing drops the lock too
  } closer{fd};
  if (::flock(fd, LOCK_EX) != 0) return Failf("unable to lock {}: {}", path, strerror(errno));
  auto text = TRY(ReadAll(fd));
  ClusterState state = InitialState(d);
  if (!text.empty()) {
    // With exceptions switched off, broken JSON comes back as a discarded value, which becomes an
    // ordinary error here.
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return Failf("the cluster state {} is damaged", path);
    for (const auto& [addr, v] : j.items()) {
      NodeState ns;
      ns.running = v.value("running", true);
      ns.drained = v.value("drained", false);
      ns.disabled_services = v.value("disabled_services", std::vector<std::string>{});
      // A stored entry replaces the initial one whole: a missing "running" key means true even if
      // the description has the node down. Addresses absent from the file keep their initial
      // state.
      state[addr] = ns;
    }
  }
  if (change(state)) {
    nlohmann::json j = nlohmann::json::object();
    for (const auto& [addr, ns] : state) {
      j[addr] = {{"running", ns.running}, {"drained", ns.drained}, {"disabled_services", ns.disabled_services}};
    }
    std::string out = j.dump(2) + "\n";
    // Truncating first removes the tail of a longer old text. The explicit offset 0 matters
    // because ReadAll left the file position at the old end.
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, out.data(), out.size(), 0) != static_cast<ssize_t>(out.size())) {
      return Failf("unable to write the cluster state {}: {}", path, strerror(errno));
    }
  }
  return state;
}

}  // namespace lumadm::simhost
