/*
 * Checks on the real file system that a TempDir lies under $TMPDIR with mode 0700, disappears with
 * its content at the end of its scope, and reports a base folder it cannot use.
 */
#include "util/temp_dir.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace lumadm::util {
namespace {

namespace fs = std::filesystem;

TEST(TempDir, APrivateFolderUnderTmpdirRemovedWithItsContent) {
  testing::TempDir base;
  testing::ScopedEnv env{{"TMPDIR", base.path()}};
  std::string path;
  {
    auto dir = TempDir::Make("lumadm-x-");
    ASSERT_TRUE(dir) << dir.error().message;
    // Copied out, because the move below clears the path and the check after the block needs it.
    path = dir->path();
    EXPECT_EQ(fs::path(path).parent_path(), fs::path(base.path()));
    EXPECT_TRUE(fs::path(path).filename().string().starts_with("lumadm-x-"));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits of st_mode.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    fs::create_directories(path + "/a/b");
    std::ofstream(path + "/a/b/f") << "secret";

    TempDir moved = std::move(*dir);  // the moved-from one removes nothing
  }
  EXPECT_FALSE(fs::exists(path));
}

TEST(TempDir, AnUnusableBaseIsNamed) {
  testing::ScopedEnv env{{"TMPDIR", "/nonexistent/base"}};
  auto dir = TempDir::Make("lumadm-x-");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message, "unable to create a private folder in /nonexistent/base: No such file or directory");
  // Replaces the first override: an empty TMPDIR counts as unset.
  testing::ScopedEnv empty{{"TMPDIR", ""}};
  EXPECT_EQ(TempDir::Base(), "/tmp");
}

}  // namespace
}  // namespace lumadm::util
