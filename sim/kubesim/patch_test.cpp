/*
 * Checks the three patch functions with small documents written as JSON text. Most checks are
 * tables of target, patch and wanted result, run by one loop per test that prints the patch or the
 * case name on failure. Comparison is on parsed JSON, so spacing and the order of object keys do
 * not matter, while the order of list elements does. Failing input is tested by asking only for an
 * error, not for its wording.
 */
#include "sim/kubesim/patch.h"

#include <gtest/gtest.h>

namespace lumadm::kubesim {
namespace {

using json = nlohmann::json;

// The fourth case shows that a null inside a new object is dropped while the object itself stays,
// empty. The last one shows that a string gives way to an object when the patch holds an object
// there.
TEST(MergePatchTest, Cases) {
  struct Case {
    const char* target;
    const char* patch;
    const char* want;
  } cases[] = {
      {R"({"a":1,"b":2})", R"({"a":null})", R"({"b":2})"},
      {R"({"a":{"x":1,"y":2}})", R"({"a":{"y":3,"z":4}})", R"({"a":{"x":1,"y":3,"z":4}})"},
      {R"({"l":[1,2,3]})", R"({"l":[4]})", R"({"l":[4]})"},  // lists replace whole
      {R"({"a":1})", R"({"b":{"c":null}})", R"({"a":1,"b":{}})"},
      {R"({"a":"s"})", R"({"a":{"b":1}})", R"({"a":{"b":1}})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MergePatch(json::parse(c.target), json::parse(c.patch)), json::parse(c.want)) << c.patch;
}

// The first ten cases succeed and the other eight must fail. In the path "/m/k.io~1x" the "~1" is
// the JSON Pointer escape for a slash, so the key removed is "k.io/x". The failing cases cover a
// false test, missing keys, a missing parent, an index past the end, an unknown operation, an
// operation without "op" and a patch that is not a list.
TEST(JsonPatchTest, Operations) {
  struct Case {
    const char* target;
    const char* ops;
    const char* want;  // nullptr: must fail
  } cases[] = {
      {R"({"a":1})", R"([{"op":"add","path":"/b","value":2}])", R"({"a":1,"b":2})"},
      {R"({"l":[1,3]})", R"([{"op":"add","path":"/l/1","value":2}])", R"({"l":[1,2,3]})"},
      {R"({"l":[1]})", R"([{"op":"add","path":"/l/-","value":2}])", R"({"l":[1,2]})"},
      {R"({"a":1})", R"([{"op":"replace","path":"/a","value":5}])", R"({"a":5})"},
      {R"({"a":1,"b":2})", R"([{"op":"remove","path":"/a"}])", R"({"b":2})"},
      {R"({"l":[1,2]})", R"([{"op":"remove","path":"/l/0"}])", R"({"l":[2]})"},
      {R"({"a":1})", R"([{"op":"move","from":"/a","path":"/b"}])", R"({"b":1})"},
      {R"({"a":1})", R"([{"op":"copy","from":"/a","path":"/b"}])", R"({"a":1,"b":1})"},
      {R"({"m":{"k.io/x":"1"}})", R"([{"op":"remove","path":"/m/k.io~1x"}])", R"({"m":{}})"},
      {R"({"a":1})", R"([{"op":"test","path":"/a","value":1},{"op":"add","path":"/b","value":2}])", R"({"a":1,"b":2})"},
      {R"({"a":1})", R"([{"op":"test","path":"/a","value":2}])", nullptr},
      {R"({"a":1})", R"([{"op":"remove","path":"/nope"}])", nullptr},
      {R"({"a":1})", R"([{"op":"replace","path":"/nope","value":1}])", nullptr},
      {R"({"a":1})", R"([{"op":"add","path":"/x/y","value":1}])", nullptr},
      {R"({"l":[1]})", R"([{"op":"add","path":"/l/5","value":1}])", nullptr},
      {R"({"a":1})", R"([{"op":"frobnicate","path":"/a"}])", nullptr},
      {R"({"a":1})", R"([{"path":"/a"}])", nullptr},
      {R"({"a":1})", R"({"op":"add"})", nullptr},
  };
  for (const auto& c : cases) {
    // Both texts are parsed again for each case, so no case sees the changes of another.
    auto r = JsonPatch(json::parse(c.target), json::parse(c.ops));
    if (c.want) {
      // ASSERT ends the whole test here, since reading *r below needs a value; a wrong value only
      // fails its own case.
      ASSERT_TRUE(r) << c.ops << ": " << r.error().message;
      EXPECT_EQ(*r, json::parse(c.want)) << c.ops;
    } else {
      EXPECT_FALSE(r) << c.ops;
    }
  }
}

TEST(StrategicMergePatchTest, ListsMergeByKey) {
  // One pod serves as the target in each case. It is passed by value, so the cases stay
  // independent and their order does not matter. It holds keyed lists, a list without a merge key
  // (tolerations) and a primitive list (finalizers).
  json pod = json::parse(R"({"spec":{
    "containers":[{"name":"a","image":"a:1","ports":[{"containerPort":80},{"containerPort":90}],
                   "env":[{"name":"X","value":"1"}]},{"name":"b","image":"b:1"}],
    "tolerations":[{"key":"t1"}],
    "volumes":[{"name":"v1","emptyDir":{}}]},
    "metadata":{"finalizers":["f1"]}})");
  struct Case {
    const char* name;
    const char* patch;
    // Only the part of the result at this pointer is compared, which keeps the wanted text short.
    // Changes elsewhere in the pod would go unnoticed.
    const char* pointer;
    // A nullptr here means that "volumes" must be absent from the object at the pointer. A deleted
    // field cannot be written as a wanted value, so the loop handles it apart.
    const char* want;
  } cases[] = {
      {"element merges by name", R"({"spec":{"containers":[{"name":"b","image":"b:2"}]}})", "/spec/containers",
       R"([{"name":"a","image":"a:1","ports":[{"containerPort":80},{"containerPort":90}],"env":[{"name":"X","value":"1"}]},{"name":"b","image":"b:2"}])"},
      {"new element appends", R"({"spec":{"volumes":[{"name":"v2","emptyDir":{}}]}})", "/spec/volumes",
       R"([{"name":"v1","emptyDir":{}},{"name":"v2","emptyDir":{}}])"},
      {"$patch delete removes", R"({"spec":{"containers":[{"name":"a","$patch":"delete"}]}})", "/spec/containers",
       R"([{"name":"b","image":"b:1"}])"},
      {"nested ports by containerPort",
       R"({"spec":{"containers":[{"name":"a","ports":[{"containerPort":90,"name":"p"}]}]}})",
       "/spec/containers/0/ports", R"([{"containerPort":80},{"containerPort":90,"name":"p"}])"},
      {"list without key replaces", R"({"spec":{"tolerations":[{"key":"t2"}]}})", "/spec/tolerations",
       R"([{"key":"t2"}])"},
      {"finalizers merge as a set", R"({"metadata":{"finalizers":["f2","f1"]}})", "/metadata/finalizers",
       R"(["f1","f2"])"},
      {"deleteFromPrimitiveList", R"({"metadata":{"$deleteFromPrimitiveList/finalizers":["f1"]}})",
       "/metadata/finalizers", R"([])"},
      {"$patch replace on a map", R"({"spec":{"volumes":[{"name":"v1","$patch":"replace","hostPath":{"path":"/x"}}]}})",
       "/spec/volumes", R"([{"name":"v1","hostPath":{"path":"/x"}}])"},
      {"setElementOrder is dropped",
       R"({"spec":{"$setElementOrder/containers":[{"name":"a"},{"name":"b"}],"containers":[{"name":"a","image":"a:2"}]}})",
       "/spec/containers/0/image", R"("a:2")"},
      {"null deletes a field", R"({"spec":{"volumes":null}})", "/spec", nullptr},
  };
  for (const auto& c : cases) {
    auto r = StrategicMergePatch(pod, json::parse(c.patch));
    ASSERT_TRUE(r) << c.name << ": " << r.error().message;
    if (c.want)
      EXPECT_EQ((*r)[json::json_pointer(c.pointer)], json::parse(c.want)) << c.name;
    else
      EXPECT_FALSE((*r)[json::json_pointer(c.pointer)].contains("volumes")) << c.name;
  }
}

// The patch element has no "containerPort", so the list merges by "port". 443 matches the second
// entry, which keeps its name and gains targetPort. The size check shows that the element was
// merged and not appended as a third.
TEST(StrategicMergePatchTest, ServicePortsMergeByPort) {
  json svc = json::parse(R"({"spec":{"ports":[{"port":80,"name":"http"},{"port":443,"name":"https"}]}})");
  auto r = StrategicMergePatch(svc, json::parse(R"({"spec":{"ports":[{"port":443,"targetPort":8443}]}})"));
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["spec"]["ports"][1], json::parse(R"({"port":443,"name":"https","targetPort":8443})"));
  EXPECT_EQ((*r)["spec"]["ports"].size(), 2u);
}

// The unknown directive sits one level down, so the first check also shows that an error from a
// nested merge reaches the caller. The second patch is a list and is refused before any merging
// starts.
TEST(StrategicMergePatchTest, RejectsBadDirectives) {
  EXPECT_FALSE(StrategicMergePatch(json::object(), json::parse(R"({"spec":{"$patch":"explode"}})")));
  EXPECT_FALSE(StrategicMergePatch(json::object(), json::array()));
}

}  // namespace
}  // namespace lumadm::kubesim
