/*
 * Checks how the text of a nodetool status listing is turned into node records, ring members and
 * the nodes of one datacenter. Sample listings come from testdata and small ones are built inline
 * on two header constants; both go through parseNodetoolOutput and are reduced to Row, which gtest
 * can compare and print. Inputs that must fail are checked by a fragment of their error message.
 * The tests at the end feed the same samples to parseRing and DatacenterNodes. The samples are
 * read from the source tree at run time, so the tests need that tree in place.
 */
#include "migrate/exec/status.h"

#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace lumadm::migrate::exec {
namespace {

using ::testing::HasSubstr;

// A file that cannot be opened gives an empty string, not a failure here. The parser then answers
// "no header line", so that message in a sample test can also mean a mistyped file name.
std::string Sample(const std::string& name) {
  std::ifstream in(std::string(LUMADM_SOURCE_DIR) + "/src/migrate/exec/testdata/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The NodeInfo fields that a listing determines, as an aggregate so that the tables below can be
// plain brace lists. The ordinal is text, as in NodeInfo.
struct Row {
  std::string address, host_id, rack, ordinal;
};

// Keeps the listing order, which the comparisons rely on. It also checks that the parser leaves
// alone what a listing cannot tell; these are EXPECTs, so the conversion still finishes and the
// caller's comparison is reported too.
std::vector<Row> Rows(const std::vector<apis::NodeInfo>& nodes) {
  std::vector<Row> out;
  for (const auto& n : nodes) {
    EXPECT_TRUE(n.kube_node.empty());
    // 0 stands for "no group recorded": AgreedFsGroup skips such nodes.
    EXPECT_EQ(n.fs_group_id, 0);
    // The commit's validate refuses nodes without this mark, so a parser that set it would let
    // unmoved nodes through.
    EXPECT_FALSE(n.migrated);
    out.push_back({n.address, n.host_id, n.rack, n.ordinal});
  }
  return out;
}

// Has to stay in Row's own namespace: comparing two vectors of Row happens inside the standard
// library, which finds this operator only by argument-dependent lookup.
bool operator==(const Row& a, const Row& b) {
  return a.address == b.address && a.host_id == b.host_id && a.rack == b.rack && a.ordinal == b.ordinal;
}
void PrintTo(const Row& r, std::ostream* os) { *os << r.address << "/" << r.host_id << "/" << r.rack << "/" << r.ordinal; }

struct SampleCase {
  std::string file;
  std::vector<Row> want;
};

class StatusSamples : public ::testing::TestWithParam<SampleCase> {};

// The ASSERT ends the test before *got is read, since a failed result holds no nodes.
TEST_P(StatusSamples, ReadsEveryNode) {
  auto got = parseNodetoolOutput(Sample(GetParam().file));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(Rows(*got), GetParam().want);
}

// Ordinals count from 0 for each rack name: racks r1, r2 and r3 with one node each give "0" three
// times, while five nodes in rack1 run from "0" to "4". A node's state does not matter:
// status-leaving-and-down.txt has a UL and a DN node, and they take ordinals 1 and 4 like the
// others.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, StatusSamples,
    ::testing::Values(
        SampleCase{"status-2dc.txt",
                   {{"172.31.0.3", "3ff30099-d2de-4141-b246-4a3db7e92fd9", "rack1", "0"},
                    {"172.31.0.2", "c58f39a6-cb5f-4f42-b993-a2258ac317ed", "rack1", "1"},
                    // racks of one name in different datacenters share the counter
                    {"172.31.0.4", "61b28950-b6b2-46f4-a757-c23b4f9e1b01", "rack1", "2"}}},
        SampleCase{"status-3nodes-underline-shorter-than-header.txt",
                   {{"127.0.1.1", "35ea8c9f-b7a2-40a7-b9c5-0ee8b91fdd0e", "r1", "0"},
                    {"127.0.1.2", "752e278f-b7c5-4f58-974b-9328455af73f", "r2", "0"},
                    {"127.0.1.3", "9dc1a293-2cc0-40fa-a6fd-9e6054da04a7", "r3", "0"}}},
        SampleCase{"status-ipv6-note-after-listing.txt",
                   {{"2a05:d018:223:f00:1c55:d40e:5a7d:ffb7", "8fd87d4c-9fb6-44d9-b016-48de9529f453", "UNKNOWN_RACK", "0"},
                    {"2a05:d018:223:f00:b111:ffa2:aa5f:ff95", "05a39bc1-3fbb-481a-93c8-e96b1b1f2222", "UNKNOWN_RACK", "1"},
                    {"2a05:d018:223:f00:ff85:be21:de55:ffbf", "bdac46b6-0069-49ba-8acd-ff6db13a2ddd", "UNKNOWN_RACK", "2"}}},
        // Apache Cassandra 5.0.9 itself: its header ends in a blank after "Rack".
        SampleCase{"status-cassandra-5.0.9.txt", {{"127.0.0.1", "a8dc3bb8-396a-48bf-8832-4f4fbcd9f61b", "rack1", "0"}}},
        SampleCase{"status-leaving-and-down.txt",
                   {{"172.30.0.104", "39ed8e91-4172-48ca-80c4-ca26990f9a64", "rack1", "0"},
                    {"172.30.0.199", "42f45fbc-a133-4190-9198-fff0fbe5a6d9", "rack1", "1"},
                    {"172.30.0.208", "daf2c688-b844-4c89-b964-0f7fa2448103", "rack1", "2"},
                    {"172.30.0.64", "5ed4c25c-bf7f-41ad-9b40-36c306954054", "rack1", "3"},
                    {"172.30.0.49", "f2c89825-5878-45e0-9af8-4fa0590de008", "rack1", "4"}}},
        SampleCase{"status-single-token-note.txt",
                   {{"127.0.0.2", "52840937-5fe7-4586-85c3-51077a4dfc35", "rack1", "0"},
                    {"127.0.0.3", "4a1985eb-075e-43da-8a9f-d13717d371ff", "rack1", "1"}}},
        SampleCase{"status-vnodes-1dc-node-down.txt",
                   {{"10.140.80.4", "1be67d6c-5ec3-4352-874a-2cfa7b56966d", "rack1", "0"},
                    {"10.140.81.4", "8dcbee81-6a73-4bcb-b95e-0833790394ac", "rack1", "1"},
                    {"10.140.82.4", "4846412a-ab09-472c-a6da-10fb6834865e", "rack1", "2"},
                    {"10.140.83.2", "72a13bd8-ae4b-4c20-833a-774b9688b264", "rack1", "3"}}},
        SampleCase{"status-vnodes-owns-effective-kb.txt",
                   {{"127.0.0.1", "a6d66826-23a0-4f7a-833e-ed060d26d4e3", "rack1", "0"},
                    {"127.0.0.2", "01ac4b54-1a6f-4db0-8bdc-f54f68dbc4d2", "rack1", "1"}}},
        SampleCase{"status-wide-load-shifts-columns.txt",
                   {{"172.20.27.27", "28c7d93c-9b5b-461e-b8e6-29fac8e8ed4f", "default", "0"},
                    {"172.20.30.11", "f663a677-dad1-47f9-8298-0237bc2a796e", "default", "1"}}}),
    [](const auto& info) {
      // Cuts the 7 characters of "status-" and the 4 of ".txt", together 11: "status-2dc.txt" has
      // 14 characters and leaves "2dc". A new sample must follow this naming.
      std::string n = info.param.file.substr(7, info.param.file.size() - 11);
      // gtest allows only letters, digits and underscores here, so "cassandra-5.0.9" becomes
      // "cassandra_5_0_9". Two files that differ only in dashes and dots would collide, and test
      // names must be unique.
      for (char& c : n) if (c == '-' || c == '.') c = '_';
      return n;
    });

// The two layouts differ in where the host ID stands: second to last here, third to last in
// kSingleHeader, where the token comes between it and the rack. Counting from the left would not
// do, as a load of "1 KiB" is two words and "?" is one.
const char* kVnodeHeader = "--  Address    Load       Tokens  Owns    Host ID                               Rack\n";
const char* kSingleHeader = "--  Address    Load       Owns    Host ID                               Token                 Rack\n";

// The name becomes the gtest name unchanged, so it must be unique and hold only letters, digits
// and underscores.
struct EdgeCase {
  std::string name;
  std::string text;
  std::vector<Row> want;
};

class StatusEdges : public ::testing::TestWithParam<EdgeCase> {};

TEST_P(StatusEdges, Parses) {
  auto got = parseNodetoolOutput(GetParam().text);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(Rows(*got), GetParam().want);
}

// A host ID is told by its shape, five groups joined by dashes. So "a-b-c-d-e" makes even a
// "Datacenter:" line a node, with its second word "dc" as the address, whereas "null" makes the
// line no node and the result an empty list, not an error. With the rack name missing, the rack
// must come out empty: the single-token case ends in 42, which is the token and must not be taken
// for a rack.
INSTANTIATE_TEST_SUITE_P(
    Cases, StatusEdges,
    ::testing::Values(
        EdgeCase{"ordinals_count_per_rack_in_listing_order",
                 std::string(kVnodeHeader) +
                     "UN  10.0.0.1  1 KiB  256  ?  aaaaaaaa-0000-0000-0000-000000000001  A\n"
                     "UN  10.0.0.2  1 KiB  256  ?  aaaaaaaa-0000-0000-0000-000000000002  B\n"
                     "UN  10.0.0.3  1 KiB  256  ?  aaaaaaaa-0000-0000-0000-000000000003  A\n",
                 {{"10.0.0.1", "aaaaaaaa-0000-0000-0000-000000000001", "A", "0"},
                  {"10.0.0.2", "aaaaaaaa-0000-0000-0000-000000000002", "B", "0"},
                  {"10.0.0.3", "aaaaaaaa-0000-0000-0000-000000000003", "A", "1"}}},
        EdgeCase{"single_token_listing_takes_third_to_last",
                 std::string(kSingleHeader) +
                     "UN  10.0.0.1  1 KiB  ?  aaaaaaaa-0000-0000-0000-000000000001  -9223372036854775808  r1\n",
                 {{"10.0.0.1", "aaaaaaaa-0000-0000-0000-000000000001", "r1", "0"}}},
        EdgeCase{"padded_rack_column_and_crlf",
                 std::string(kVnodeHeader) + "UN  10.0.0.1  1 KiB  256  ?  aaaaaaaa-0000-0000-0000-000000000001  r1   \r\n",
                 {{"10.0.0.1", "aaaaaaaa-0000-0000-0000-000000000001", "r1", "0"}}},
        EdgeCase{"empty_rack_name_vnodes",
                 std::string(kVnodeHeader) + "UN  10.0.0.1  1 KiB  256  ?  aaaaaaaa-0000-0000-0000-000000000001\n",
                 {{"10.0.0.1", "aaaaaaaa-0000-0000-0000-000000000001", "", "0"}}},
        EdgeCase{"empty_rack_name_single_token",
                 std::string(kSingleHeader) + "UN  10.0.0.1  1 KiB  ?  aaaaaaaa-0000-0000-0000-000000000001  42\n",
                 {{"10.0.0.1", "aaaaaaaa-0000-0000-0000-000000000001", "", "0"}}},
        EdgeCase{"a_starting_node_has_no_load_yet",
                 std::string(kVnodeHeader) + "UJ  10.0.0.2  ?  16  ?  aaaaaaaa-0000-0000-0000-000000000002  r1\n",
                 {{"10.0.0.2", "aaaaaaaa-0000-0000-0000-000000000002", "r1", "0"}}},
        EdgeCase{"null_host_id_is_not_a_node_line",
                 std::string(kVnodeHeader) + "UN  10.0.0.1  1 KiB  256  ?  null  r1\n", {}},
        EdgeCase{"warnings_before_the_listing",
                 "WARN  12:00:00 Only 1.2 GiB free across all data volumes.\n" + std::string(kVnodeHeader) +
                     "UN  10.0.0.1  1 KiB  256  ?  aaaaaaaa-0000-0000-0000-000000000001  r1\n",
                 {{"10.0.0.1", "aaaaaaaa-0000-0000-0000-000000000001", "r1", "0"}}},
        EdgeCase{"any_line_with_a_host_id_pattern_is_a_node_line",
                 "Datacenter: dc a-b-c-d-e\n" + std::string(kVnodeHeader) +
                     "UN  10.0.0.1  1 KiB  256  ?  aaaaaaaa-0000-0000-0000-000000000001  r1\n",
                 {{"dc", "a-b-c-d-e", "", "0"},
                  {"10.0.0.1", "aaaaaaaa-0000-0000-0000-000000000001", "r1", "0"}}}),
    [](const auto& info) { return info.param.name; });

// The error is a fragment the message must contain, so the wording around it may change. An empty
// fragment would match every message.
struct BadCase {
  std::string name;
  std::string text;
  std::string error;
};

class StatusBad : public ::testing::TestWithParam<BadCase> {};

TEST_P(StatusBad, IsAClearError) {
  auto got = parseNodetoolOutput(GetParam().text);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message, HasSubstr(GetParam().error));
}

// "-- StackTrace --" starts like a header and is judged as one: it has three fields, as has the
// short header, and four are needed. The short node line has two fields where three are needed. In
// the last case the line holds 1 << 20, or 1048576, letters, and "xxx..." shows that the message
// cuts it.
INSTANTIATE_TEST_SUITE_P(
    Cases, StatusBad,
    ::testing::Values(
        BadCase{"empty", "", "no header line"},
        BadCase{"garbage", "error: null\n-- StackTrace --\n", "has fewer than four fields"},
        BadCase{"no_header", "UN  10.0.0.1  1 KiB  256  ?  aaaaaaaa-0000-0000-0000-000000000001  r1\n",
                "no header line"},
        BadCase{"short_header", "--  Address  Load\n", "has fewer than four fields"},
        BadCase{"short_node_line", std::string(kVnodeHeader) + "x aaaaaaaa-0000-0000-0000-000000000001\n",
                "fewer than three fields"},
        BadCase{"huge_line_is_shortened_in_the_error",
                std::string(kVnodeHeader) + std::string(1 << 20, 'x') + " a-b-c-d-e\n", "xxx..."}),
    [](const auto& info) { return info.param.name; });

TEST(StatusParser, HugeOutputWithManyNodes) {
  std::string text = kVnodeHeader;
  for (int i = 0; i < 20000; ++i) {
    // The host ID is i in eight hex digits, so no two nodes share one; the last, 19999, gives
    // 00004e1f and the address 10.0.78.31.
    text += fmt::format("UN  10.0.{}.{}  1 KiB  256  ?  {:08x}-0000-0000-0000-000000000000  r{}\n", i / 256, i % 256, i, i % 3);
  }
  auto got = parseNodetoolOutput(text);
  ASSERT_TRUE(got) << got.error().message;
  // Must be an ASSERT: back() on an empty vector is undefined.
  ASSERT_EQ(got->size(), 20000u);
  // The last i is 19999, and 19999 % 3 is 1, so the node is in r1. That rack holds i = 1, 4, ...
  // 19999, and (19999 - 1) / 3 = 6666 nodes come before it.
  EXPECT_EQ(got->back().ordinal, "6666");
}

}  // namespace
}  // namespace lumadm::migrate::exec

namespace lumadm::migrate::exec {
namespace {

// The ring check before a drain reads each node's state and datacenter.
TEST(Ring, StatesAndDatacentersOfEveryNode) {
  struct Case {
    std::string file;
    std::vector<std::string> want;  // datacenter/state/address/host ID
  };
  const Case cases[] = {
      {"status-leaving-and-down.txt",
       {"datacenter1/UN/172.30.0.104/39ed8e91-4172-48ca-80c4-ca26990f9a64",
        "datacenter1/UL/172.30.0.199/42f45fbc-a133-4190-9198-fff0fbe5a6d9",
        "datacenter1/UN/172.30.0.208/daf2c688-b844-4c89-b964-0f7fa2448103",
        "datacenter1/UN/172.30.0.64/5ed4c25c-bf7f-41ad-9b40-36c306954054",
        "datacenter1/DN/172.30.0.49/f2c89825-5878-45e0-9af8-4fa0590de008"}},
      {"status-2dc.txt",
       {"DC1/UN/172.31.0.3/3ff30099-d2de-4141-b246-4a3db7e92fd9", "DC1/UN/172.31.0.2/c58f39a6-cb5f-4f42-b993-a2258ac317ed",
        "DC2/UN/172.31.0.4/61b28950-b6b2-46f4-a757-c23b4f9e1b01"}},
  };
  for (const auto& c : cases) {
    auto ring = parseRing(Sample(c.file));
    ASSERT_TRUE(ring) << c.file << ": " << ring.error().message;
    std::vector<std::string> got;
    // Joined into one text, the members can be compared and printed by gtest without an operator==
    // or a printer for their type.
    for (const auto& m : *ring) got.push_back(m.datacenter + "/" + m.state + "/" + m.address + "/" + m.host_id);
    EXPECT_EQ(got, c.want) << c.file;
  }
  // Text without a listing must be an error; an empty ring would look like a cluster without
  // nodes.
  EXPECT_FALSE(parseRing("no listing at all\n"));
}

// Only the imported datacenter's nodes are recorded, numbered among
// themselves: another datacenter's nodes would be handed to the operators
// as members of this one.
TEST(DatacenterNodes, KeepsOneDatacenterCountingOrdinalsOverIt) {
  struct Case {
    std::string datacenter;
    std::vector<Row> want;
  } cases[] = {
      {"DC1",
       {{"172.31.0.3", "3ff30099-d2de-4141-b246-4a3db7e92fd9", "rack1", "0"},
        {"172.31.0.2", "c58f39a6-cb5f-4f42-b993-a2258ac317ed", "rack1", "1"}}},
      {"DC2", {{"172.31.0.4", "61b28950-b6b2-46f4-a757-c23b4f9e1b01", "rack1", "0"}}},
  };
  for (const auto& c : cases) {
    auto nodes = DatacenterNodes(Sample("status-2dc.txt"), c.datacenter);
    ASSERT_TRUE(nodes) << nodes.error().message;
    EXPECT_EQ(Rows(*nodes), c.want) << c.datacenter;
  }
  // A datacenter that is not listed is an error, not an empty list. The whole message is compared,
  // so the names it offers and their order are fixed here too.
  auto none = DatacenterNodes(Sample("status-2dc.txt"), "dc3");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message,
            "nodetool status lists no node of this node's datacenter \"dc3\" (it lists \"DC1\", \"DC2\")");
}

}  // namespace
}  // namespace lumadm::migrate::exec
