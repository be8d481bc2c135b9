// A host's JVM options file (jvm*-server.options) as the configuration reader
// reads it from disk: lines bounded while read, bad bytes replaced, options
// matched against the known tables. What is read is stored, so it must be
// sendable.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz/check.h"
#include "migrate/config/host_config.h"

namespace {

// The files the options may come from; the input's first byte picks one.
constexpr const char* kFiles[] = {"jvm-server.options", "jvm8-server.options", "jvm11-server.options",
                                  "jvm17-server.options"};

// One private folder per fuzzing process, removed when it ends. Never
// destroyed, so the exit handler that removes it can still name it.
const std::string& Folder() {
  static const std::string& dir = *new std::string([] {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/lumadm-fuzz-jvm-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) lumadm::fuzz::Require(false, "cannot create a temporary folder");
    std::atexit([] {
      for (const char* f : kFiles) ::unlink((Folder() + "/" + f).c_str());
      ::rmdir(Folder().c_str());
    });
    return tmpl;
  }());
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const char* file = kFiles[size == 0 ? 0 : static_cast<unsigned char>(text[0]) % 4];
  if (size > 0) text.remove_prefix(1);
  const std::string path = Folder() + "/" + file;
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    lumadm::fuzz::Require(static_cast<bool>(out), "cannot write the input file");
  }
  lumadm::migrate::config::Views views;
  if (auto read = lumadm::migrate::config::parseJVMOptions(path, views); !read) {
    lumadm::fuzz::RequireUTF8(read.error().message, "the error is not UTF-8");
    return 0;
  }
  for (const auto& [key, doc] : views) lumadm::fuzz::RequireSendable(doc);
  return 0;
}
