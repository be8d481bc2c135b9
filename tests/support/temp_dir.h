// A temporary folder for one test, removed with everything in it at scope
// end (folders a test made unreadable included).
#pragma once

#include <filesystem>
#include <string>

namespace lumadm::testing {

class TempDir {
 public:
  // A fresh folder under the system's temporary folder; `tag` starts its name.
  explicit TempDir(const std::string& tag = "lumadm-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // A path inside the folder; "" gives the folder itself.
  std::string Path(const std::string& relative = "") const;
  // Writes a file (making its folders) and returns its path.
  std::string Write(const std::string& relative, const std::string& text,
                    std::filesystem::perms mode = std::filesystem::perms(0644)) const;
  // Makes a folder (and its parents) and returns its path.
  std::string Mkdir(const std::string& relative) const;

 private:
  std::string path_;
};

// A whole file's text; empty when it cannot be read.
std::string ReadFile(const std::string& path);

}  // namespace lumadm::testing
