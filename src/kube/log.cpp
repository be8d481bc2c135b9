/*
 * Sends info and error records to the diagnostic console, or to an installed sink in its place.
 * One non-recursive mutex guards both replacing the sink and calling it, so calls into a sink
 * never overlap, and a sink must not log or install another sink itself.
 */
#include "kube/log.h"

#include <mutex>

#include "console/log.h"

namespace lumadm::kube {
namespace {
// Never destroyed: background tasks may still log while the process exits.
std::mutex& mu = *new std::mutex;
std::function<void(const std::string&, const std::string&)>& Sink() {
  static auto* sink = new std::function<void(const std::string&, const std::string&)>;
  return *sink;
}

void Write(const char* level, const std::string& message) {
  {
    std::lock_guard lock(mu);
    if (Sink()) {
      Sink()(level, message);
      return;
    }
  }
  if (level[0] == 'E')
    console::diag::Error(message);
  else
    console::diag::Info(message);
}
}  // namespace

void LogInfo(const std::string& message) { Write("I", message); }
void LogError(const std::string& message) { Write("E", message); }
void SetLogSinkForTesting(std::function<void(const std::string&, const std::string&)> sink) {
  std::lock_guard lock(mu);
  Sink() = std::move(sink);
}

}  // namespace lumadm::kube
