/*
 * Runs the host ID parser over literal `nodetool info` outputs and one recorded output, comparing
 * the extracted text.
 */
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "migrate/exec/info.h"
#include "util/strings.h"

namespace lumadm::migrate::exec {
namespace {

// Keys are compared whole after their blanks are trimmed, so the padded "ID   " matches and "IDs"
// does not.
TEST(ParseHostID, FromNodetoolInfo) {
  struct Case {
    const char* name;
    std::string output;
    std::string want;
  } cases[] = {
      {"padded key", "ID                     : ed19c671-f413-4108-b9f2-1bb62ce8975c\nGossip active          : true\n",
       "ed19c671-f413-4108-b9f2-1bb62ce8975c"},
      {"value cut at a further colon", "ID : abc:def\n", "abc"},
      {"a later ID line wins", "ID : first\nLoad : 1\nID : second", "second"},
      {"empty value", "ID :\n", ""},
      {"no ID line", "Load : 1\nIDs : x\n", ""},
      // The character after the colon goes whole, so the rest stays UTF-8.
      {"no blank after the colon", "ID:\xc3\xa9t\xc3\xa9\n", "t\xc3\xa9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = ParseHostID(c.output);
    EXPECT_EQ(got, c.want);
    EXPECT_TRUE(IsValidUTF8(got));
  }
}

// Were the recorded file not opened, the stream would stay empty and the parser would return an
// empty string, so the comparison fails instead of passing unnoticed.
TEST(ParseHostID, FromApacheCassandra509) {
  std::ifstream in(std::string(LUMADM_SOURCE_DIR) + "/src/migrate/exec/testdata/info-cassandra-5.0.9.txt");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(ParseHostID(text.str()), "a8dc3bb8-396a-48bf-8832-4f4fbcd9f61b");
}

}  // namespace
}  // namespace lumadm::migrate::exec
