// Walks over a host directory tree that never leave it.
//
// lumadm runs as root on database hosts, and anyone who can write to a data
// directory can plant a symbolic link in it. So the walk reads every entry
// through its directory's handle without following links: a link is never
// descended into, never handed to the visitor (its target is neither read
// nor changed), and one that points outside the walked trees is noted in the
// debug log. Only the root itself is resolved, once, because a data directory
// that is a link to another disk is a common layout.
//
// Order: the root first, then the entries of each directory depth-first in
// byte-wise lexical order, so the first offending entry is always the same.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace lumadm::migrate::storage {

struct WalkEntry {
  int dir_fd;              // the directory that holds the entry (AT_FDCWD for the root)
  const char* name;        // relative to dir_fd; the resolved root path for the root
  const struct stat& st;   // as read without following links; never a link
  std::string_view dir;    // path of the holding directory ("" for the root)

  std::string Path() const;
};

using WalkVisitor = std::function<Result<void>(const WalkEntry&)>;

// Walks the tree at `root` and calls `visit` for the root and for every entry
// below it that is not a symbolic link. `trees` are the resolved roots that
// count as inside when a link's target is judged (the walked root always
// does). An entry that disappears while the walk runs (the database may still
// be compacting) is skipped; any other failure to read an entry, and the
// first error of `visit`, end the walk with that error.
Result<void> Walk(const std::string& root, const WalkVisitor& visit, const std::vector<std::string>& trees = {});

// The resolved form of a root (every link in it followed), as Walk uses it.
Result<std::string> ResolveRoot(const std::string& root);

// Sets the mode of an entry the walk handed out, refusing to follow a link
// even if one replaced the entry since it was read.
Result<void> ChangeMode(const WalkEntry& entry, mode_t mode);

// Gives the (resolved) root folder of a volume what the kubelet looks for
// before it skips its fsGroup walk on mount (fsGroupChangePolicy
// OnRootMismatch): the group `gid`, read, write and search for owner and
// group, and the setgid bit. Nothing below the root changes.
Result<void> FitRootForMount(const std::string& root, gid_t gid);

}  // namespace lumadm::migrate::storage
