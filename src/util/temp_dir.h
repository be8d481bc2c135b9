// A private temporary folder for production code: made by mkdtemp (mode
// 0700, so only this user sees what goes in it) under $TMPDIR or /tmp, and
// removed with everything in it when the object goes away.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace lumadm::util {

class TempDir {
 public:
  // `prefix` starts the folder's name ("lumadm-chart-"); random letters end it.
  static Result<TempDir> Make(std::string_view prefix);
  // Where temporary folders go: $TMPDIR when set and not empty, else /tmp.
  static std::string Base();

  TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TempDir& operator=(TempDir&&) = delete;
  TempDir(const TempDir&) = delete;
  ~TempDir() { Remove(); }

  const std::string& path() const { return path_; }
  // Removes the folder and everything in it now; later calls do nothing.
  void Remove();

 private:
  explicit TempDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

}  // namespace lumadm::util
