// Credentials for the host's tools travel in files, never as arguments: every
// user of a host can read every process's command line. A SecretDir is a
// private folder (0700) whose files (0600) are removed when it goes out of
// scope, whether the tool run succeeded, failed or threw.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"
#include "util/temp_dir.h"

namespace lumadm::migrate::exec {

class SecretDir {
 public:
  // Creates the folder under $TMPDIR (or /tmp).
  static Result<SecretDir> Create();

  SecretDir(SecretDir&& other) noexcept = default;
  SecretDir& operator=(SecretDir&&) = delete;
  SecretDir(const SecretDir&) = delete;
  ~SecretDir();

  // Writes a new 0600 file named name with the content; returns its path.
  Result<std::string> Write(std::string_view name, std::string_view content);
  const std::string& path() const { return dir_.path(); }

 private:
  explicit SecretDir(util::TempDir dir) : dir_(std::move(dir)) {}
  util::TempDir dir_;
};

// Removes the credential folders that runs killed outright (SIGKILL, a power
// loss) left under $TMPDIR: folders of this user named for a process that no
// longer exists. Every import command calls it as it starts, so a password
// does not wait on disk for the next run that happens to call a host tool.
void RemoveStaleSecretDirs();

// "user password": the JMX password-file format that nodetool -pwf reads. The
// format splits at white space, so a user or password holding any is refused.
Result<std::string> JmxPasswordFile(std::string_view user, std::string_view password);

// A cqlshrc with the credentials in its [authentication] section. The reader
// strips values and continues them over line breaks, so values with line
// breaks or surrounding blanks are refused. `user_settings` (the user's own
// cqlshrc) is carried over whole, every section and key, except the
// username and password of its [authentication] section (and their
// continuation lines), which the given login replaces.
Result<std::string> CqlshrcFile(std::string_view user, std::string_view password,
                                std::string_view user_settings = {});

}  // namespace lumadm::migrate::exec
