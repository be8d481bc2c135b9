// The pieces the sequential and the parallel walk share; not for use
// outside the walks.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

namespace lumadm::migrate::storage::detail {

std::string Join(std::string_view dir, std::string_view name);
Error SysError(std::string_view what, std::string_view path, int err);

// One open directory of the walk: its entries, read at once and sorted.
struct Frame {
  int fd = -1;
  std::string path;
  std::string names;  // every entry's name, each followed by a NUL
  std::vector<uint32_t> offsets;
  size_t next = 0;

  Frame() = default;
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;
  Frame(Frame&& o) noexcept
      : fd(std::exchange(o.fd, -1)), path(std::move(o.path)), names(std::move(o.names)),
        offsets(std::move(o.offsets)), next(o.next) {}
  Frame& operator=(Frame&& o) noexcept {
    if (this == &o) return *this;
    if (fd >= 0) ::close(fd);
    fd = std::exchange(o.fd, -1);
    path = std::move(o.path);
    names = std::move(o.names);
    offsets = std::move(o.offsets);
    next = o.next;
    return *this;
  }
  ~Frame() {
    if (fd >= 0) ::close(fd);
  }
  const char* Name(uint32_t off) const { return names.data() + off; }
};


// Reads all names of an open directory with large getdents64 reads (far
// fewer system calls than readdir's default buffer on big directories),
// sorted byte-wise.
Result<void> ReadNames(Frame& f, std::vector<char>& buf);

// Notes a link whose target lies outside the trees. Only for the log: the
// link itself is never touched.
void NoteLink(const Frame& f, const char* name, const std::vector<std::string>& trees);

}  // namespace lumadm::migrate::storage::detail
