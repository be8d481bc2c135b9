/*
 * Builds protobuf bytes by hand and checks what DecodeProtobuf makes of them, both the JSON of a
 * whole Secret and the error texts for broken or unsupported bodies. Field nests: its output is
 * the payload of an outer Field, and Envelope wraps the result.
 */
#include "sim/kubesim/proto.h"

#include <gtest/gtest.h>

namespace lumadm::kubesim {
namespace {

using json = nlohmann::json;

// Length-delimited field `num` holding `payload`.
std::string Field(int num, const std::string& payload) {
  // The tag is written as a single byte, so num must stay at 15 or below.
  std::string out(1, static_cast<char>(num << 3 | 2));
  size_t n = payload.size();
  // Base-128 length, low bits first: 300 becomes 0xac 0x02. The loop body runs before the test so
  // that an empty payload still gets its zero length byte.
  do {
    unsigned char b = n & 0x7f;
    n >>= 7;
    out += static_cast<char>(n ? b | 0x80 : b);
  } while (n);
  return out + payload;
}

// The explicit length 4 keeps the NUL in the prefix; a plain literal would stop before it.
std::string Envelope(const std::string& api_version, const std::string& kind, const std::string& raw) {
  return std::string("k8s\0", 4) + Field(1, Field(1, api_version) + Field(2, kind)) + Field(2, raw);
}

TEST(ProtobufTest, DecodesASecret) {
  std::string meta = Field(1, "pw") + Field(3, "team") + Field(2, "") +
                     Field(11, Field(1, "owner") + Field(2, "helm")) + Field(11, Field(1, "name") + Field(2, "r1"));
  std::string secret = Field(1, meta) + Field(2, Field(1, "release") + Field(2, std::string("\x1f\x8b\x08", 3))) +
                       Field(3, "helm.sh/release.v1") + std::string("\x28\x01", 2);  // immutable: true
  auto obj = DecodeProtobuf(Envelope("v1", "Secret", secret));
  ASSERT_TRUE(obj) << obj.error().message;
  EXPECT_EQ(*obj, json::parse(R"({"apiVersion":"v1","kind":"Secret",
    "metadata":{"name":"pw","namespace":"team","labels":{"owner":"helm","name":"r1"}},
    "data":{"release":"H4sI"},"type":"helm.sh/release.v1","immutable":true})"));
}

TEST(ProtobufTest, RejectsWhatItCannotRead) {
  // The truncated case cuts 21 bytes of prefix and type record down to 20, which loses the last
  // letter of the kind.
  std::string cm = Field(1, Field(1, "x"));
  struct Case {
    const char* what;
    std::string body;
    const char* message;
  } cases[] = {
      {"no prefix", Field(1, "x"), "lacks the k8s envelope prefix"},
      {"unknown kind", Envelope("apps/v1", "Deployment", cm), "kind Deployment"},
      {"truncated", Envelope("v1", "ConfigMap", cm).substr(0, 20), "malformed"},
      {"length past the end", Envelope("v1", "ConfigMap", std::string("\x0a\x7f", 2)), "length past the end"},
  };
  for (const auto& c : cases) {
    auto r = DecodeProtobuf(c.body);
    ASSERT_FALSE(r) << c.what;
    EXPECT_NE(r.error().message.find(c.message), std::string::npos) << c.what << ": " << r.error().message;
  }
}

}  // namespace
}  // namespace lumadm::kubesim
