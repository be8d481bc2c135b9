#include "util/temp_dir.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace lumadm::util {

std::string TempDir::Base() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

Result<TempDir> TempDir::Make(std::string_view prefix) {
  const std::string base = Base();
  std::string path = base + "/" + std::string(prefix) + "XXXXXX";
  if (::mkdtemp(path.data()) == nullptr) return Failf("unable to create a private folder in {}: {}", base, std::strerror(errno));
  return TempDir(std::move(path));
}

void TempDir::Remove() {
  if (path_.empty()) return;
  // Best effort: a folder that cannot be removed is left, never an exception
  // from a destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  path_.clear();
}

}  // namespace lumadm::util
