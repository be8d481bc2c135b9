/*
 * Exercises the JSON reads at both levels: the free functions on single members, then Reader on a
 * record. The first half brings the Optional* reads to one signature so that a single table can
 * drive them. The second half goes through readRecord, which reads a document under the path
 * "spec" and calls readInner for nested objects; its tests check the values, the unknown members
 * carried along, the defaults left by absent or null members, and the path in each error.
 */
#include "util/json.h"

#include <functional>

#include <gtest/gtest.h>

namespace lumadm::json {
namespace {

using nlohmann::json;

TEST(Json, MemberAndAtStopAtWhatIsNotAnObject) {
  const json doc = json::parse(R"({"a":{"b":{"c":1}},"s":"x"})");
  EXPECT_EQ(At(doc, {"a", "b", "c"})->get<int>(), 1);
  EXPECT_EQ(At(doc, {"a", "x"}), nullptr);
  EXPECT_EQ(At(doc, {"s", "b"}), nullptr);  // a string has no members
  EXPECT_EQ(Member(json::array({1}), "0"), nullptr);
  EXPECT_EQ(StringOr(doc, "s"), "x");
  EXPECT_EQ(StringOr(doc, "a", "fallback"), "fallback");  // another type: the fallback, quietly
  // The string "x" is not read as a truth value; the true comes from the fallback.
  EXPECT_TRUE(BoolOr(doc, "s", true));
}

// The checked reads of one member: absent and null read as the empty value,
// a wrong type is one wording, naming where and the key.
TEST(Json, OptionalReadsNameAWrongType) {
  using Read = std::function<Result<json>(const json&)>;
  // Turns a Result of string, int64_t or bool into a Result<json>, passing an error on as it is,
  // so that rows of different types fit one table.
  const auto asJson = [](auto read) -> Result<json> {
    if (!read) return std::unexpected(read.error());
    return json(*read);
  };
  const Read text = [&](const json& j) { return asJson(OptionalString(j, "k", "the thing")); };
  const Read whole = [&](const json& j) { return asJson(OptionalInt(j, "k", "the thing")); };
  // The fallback is true, unlike OptionalBool's own default of false, so the absent row shows that
  // the argument is used.
  const Read flag = [&](const json& j) { return asJson(OptionalBool(j, "k", "the thing", true)); };
  const Read object = [](const json& j) { return OptionalObject(j, "k", "the thing"); };
  const Read array = [](const json& j) { return OptionalArray(j, "k", "the thing"); };
  struct Case {
    const char* name;
    const Read& read;
    const char* input;
    json want;         // when it reads
    const char* error;  // when it does not
  };
  const Case cases[] = {
      {"string", text, R"({"k":"v"})", "v", nullptr},
      {"string absent", text, R"({})", "", nullptr},
      {"string null", text, R"({"k":null})", "", nullptr},
      {"string from a number", text, R"({"k":5})", nullptr, R"(the thing: "k" is a number, not a string)"},
      {"string in a list", text, R"([])", "", nullptr},
      {"whole number", whole, R"({"k":-7})", -7, nullptr},
      {"whole number absent", whole, R"({})", 0, nullptr},
      {"whole number from a fraction", whole, R"({"k":1.5})", nullptr, R"(the thing: "k" is a number, not a whole number)"},
      {"whole number from text", whole, R"({"k":"3"})", nullptr, R"(the thing: "k" is a string, not a whole number)"},
      {"whole number past int64", whole, R"({"k":18446744073709551615})", nullptr,
       R"(the thing: "k" is out of range: 18446744073709551615)"},
      {"boolean", flag, R"({"k":false})", false, nullptr},
      {"boolean absent is the fallback", flag, R"({})", true, nullptr},
      {"boolean from text", flag, R"({"k":"true"})", nullptr, R"(the thing: "k" is a string, not a boolean)"},
      {"object", object, R"({"k":{"a":1}})", json{{"a", 1}}, nullptr},
      {"object absent", object, R"({})", json::object(), nullptr},
      {"object from a list", object, R"({"k":[]})", nullptr, R"(the thing: "k" is an array, not an object)"},
      {"array", array, R"({"k":[1]})", json::array({1}), nullptr},
      {"array null", array, R"({"k":null})", json::array(), nullptr},
      {"array from an object", array, R"({"k":{}})", nullptr, R"(the thing: "k" is an object, not an array)"},
  };
  for (const Case& c : cases) {
    auto got = c.read(json::parse(c.input));
    if (c.error == nullptr) {
      // ASSERT leaves the test at once on failure, so *got here and got.error() in the other
      // branch are reached only in the state that has them.
      ASSERT_TRUE(got) << c.name << ": " << got.error().message;
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message, c.error) << c.name;
    }
  }
}

struct Inner {
  std::string name;
  json extra;
};

// One target for each kind of read in Reader, plain and optional side by side; the initialisers
// are what an absent member must leave behind.
struct Record {
  std::string text;
  std::optional<std::string> maybe_text;
  bool flag = false;
  std::optional<bool> maybe_flag;
  int32_t small = 0;
  std::optional<int64_t> big;
  uint16_t port = 0;
  std::optional<json> any;
  json object = json::object();
  std::vector<json> objects;
  std::vector<std::string> texts;
  std::map<std::string, std::string> labels;
  Inner inner;
  std::vector<Inner> inners;
  json extra;
};

// Has the read(object, path) form that Record and Records call. The path arrives complete, such as
// spec.inners[1], so a bad name is reported as spec.inners[1].name.
Result<Inner> readInner(const json& j, const std::string& path) {
  Inner in;
  Reader r{j, path};
  TRY(r.Text("name", in.name));
  // Rest must come after the reads: it returns the members whose keys were not asked for yet, so
  // called earlier it would carry name too.
  in.extra = r.Rest();
  return in;
}

Result<Record> readRecord(const json& j) {
  Record rec;
  Reader r{j, "spec"};
  // TRY returns the error from readRecord at once, so the first wrong member in this order is the
  // one reported and rec is dropped.
  TRY(r.Text("text", rec.text));
  TRY(r.Text("maybeText", rec.maybe_text));
  TRY(r.Flag("flag", rec.flag));
  TRY(r.Flag("maybeFlag", rec.maybe_flag));
  TRY(r.Integer("small", rec.small));
  TRY(r.Integer("big", rec.big));
  TRY(r.Integer("port", rec.port));
  TRY(r.Any("any", rec.any));
  TRY(r.Object("object", rec.object));
  TRY(r.Objects("objects", rec.objects));
  TRY(r.Texts("texts", rec.texts));
  TRY(r.TextMap("labels", rec.labels));
  TRY(r.Record("inner", rec.inner, readInner));
  TRY(r.Records("inners", rec.inners, readInner));
  // Known marks the key without reading it, so skipped ends up neither in a field nor in extra.
  r.Known("skipped");
  rec.extra = r.Rest();
  return rec;
}

TEST(JsonReader, ReadsEveryShapeAndKeepsTheRest) {
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so a detour through floating point
  // would show up in big. The values of small and port sit at the ends of their types.
  auto rec = readRecord(json::parse(R"({
    "text":"t","maybeText":"m","flag":true,"maybeFlag":false,"small":-2147483648,"big":9007199254740993,
    "port":65535,"any":[1,"x"],"object":{"o":1},"objects":[{"a":1},2],"texts":["a","b"],"labels":{"k":"v"},
    "inner":{"name":"i","more":1},"inners":[{"name":"x"},{"name":"y"}],"skipped":1,"unknown":{"u":true}})"));
  ASSERT_TRUE(rec) << rec.error().message;
  EXPECT_EQ(rec->text, "t");
  EXPECT_EQ(rec->maybe_text, "m");
  EXPECT_TRUE(rec->flag);
  EXPECT_EQ(rec->maybe_flag, false);
  EXPECT_EQ(rec->small, INT32_MIN);
  EXPECT_EQ(rec->big, 9007199254740993);
  EXPECT_EQ(rec->port, 65535);
  EXPECT_EQ(rec->any, json::parse(R"([1,"x"])"));
  EXPECT_EQ(rec->object, (json{{"o", 1}}));
  // Objects takes the number 2 as well: only the list itself is type-checked, not its items.
  EXPECT_EQ(rec->objects.size(), 2u);
  EXPECT_EQ(rec->texts, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(rec->labels.at("k"), "v");
  EXPECT_EQ(rec->inner.name, "i");
  EXPECT_EQ(rec->inner.extra, (json{{"more", 1}}));
  ASSERT_EQ(rec->inners.size(), 2u);
  EXPECT_EQ(rec->inners[1].name, "y");
  EXPECT_EQ(rec->extra, json::parse(R"({"unknown":{"u":true}})"));
}

TEST(JsonReader, AbsentAndNullLeaveTheDefaults) {
  // Null members and those not mentioned take the same way out: Find returns nullptr and the
  // target is not touched.
  auto rec = readRecord(json::parse(R"({"text":null,"maybeFlag":null,"big":null,"any":null,"inners":null})"));
  ASSERT_TRUE(rec) << rec.error().message;
  EXPECT_EQ(rec->text, "");
  EXPECT_FALSE(rec->maybe_flag.has_value());
  EXPECT_FALSE(rec->big.has_value());
  EXPECT_FALSE(rec->any.has_value());
  EXPECT_TRUE(rec->inners.empty());
  EXPECT_EQ(rec->extra, json::object());  // read members are not carried as unknown, null or not
}

TEST(JsonReader, AWrongMemberIsNamedByItsPath) {
  struct Case {
    const char* input;
    const char* error;
  };
  // Integers fail in two ways: 1.5 is no integer at all, while 2147483648 is one but lies one past
  // INT32_MAX. In the inners rows {} passes as item 0, since name may be absent, and the fault is
  // named at [1].
  const Case cases[] = {
      {R"({"text":1})", "spec.text: must be a string, got number"},
      {R"({"maybeText":{}})", "spec.maybeText: must be a string, got object"},
      {R"({"flag":"yes"})", "spec.flag: must be a boolean, got string"},
      {R"({"maybeFlag":0})", "spec.maybeFlag: must be a boolean, got number"},
      {R"({"small":1.5})", "spec.small: must be an integer, got number"},
      {R"({"small":2147483648})", "spec.small: 2147483648 is out of range"},
      {R"({"small":-2147483649})", "spec.small: -2147483649 is out of range"},
      {R"({"big":18446744073709551615})", "spec.big: 18446744073709551615 is out of range"},
      {R"({"port":-1})", "spec.port: -1 is out of range"},
      {R"({"port":65536})", "spec.port: 65536 is out of range"},
      {R"({"object":[]})", "spec.object: must be an object, got array"},
      {R"({"objects":{}})", "spec.objects: must be a list, got object"},
      {R"({"texts":"a"})", "spec.texts: must be a list, got string"},
      {R"({"texts":["a",2]})", "spec.texts[1]: must be a string, got number"},
      {R"({"labels":["a"]})", "spec.labels: must be an object, got array"},
      {R"({"labels":{"a":true}})", "spec.labels.a: must be a string, got boolean"},
      {R"({"inner":"x"})", "spec.inner: must be an object, got string"},
      {R"({"inner":{"name":3}})", "spec.inner.name: must be a string, got number"},
      {R"({"inners":{}})", "spec.inners: must be a list, got object"},
      {R"({"inners":[{},"x"]})", "spec.inners[1]: must be an object, got string"},
      {R"({"inners":[{},{"name":[]}]})", "spec.inners[1].name: must be a string, got array"},
  };
  for (const Case& c : cases) {
    auto rec = readRecord(json::parse(c.input));
    ASSERT_FALSE(rec) << c.input;
    EXPECT_EQ(rec.error().message, c.error) << c.input;
  }
}

TEST(JsonReader, TheRootHasNoPathPrefix) {
  // The document needs a name because Reader keeps a reference to it and its constructor for
  // temporaries is deleted.
  const json doc = json::parse(R"({"a":1})");
  Reader r{doc, ""};
  std::string a;
  auto read = r.Text("a", a);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, "a: must be a string, got number");
}

}  // namespace
}  // namespace lumadm::json
