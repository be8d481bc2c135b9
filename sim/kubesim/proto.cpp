/*
 * Translates Kubernetes protobuf bodies into the JSON objects that the same request would carry as
 * JSON. Tables of field numbers, names and types describe the supported messages, and one generic
 * Decode walks the bytes by such a table. DecodeProtobuf uses it twice: first on the envelope,
 * which names the type and holds the object as raw bytes, then on those bytes with the table
 * chosen for that type. Reader does the low-level reading and reports truncated input as an error,
 * which ends the whole decode.
 */
#include "sim/kubesim/proto.h"

#include <cstdint>
#include <vector>

#include "sim/kubesim/admission.h"

namespace lumadm::kubesim {

using json = nlohmann::json;

namespace {

enum class T { String, Bytes, Int64, Bool, Message, MapString, MapBytes, RepeatedString, RepeatedMessage, Skip };

// Declared ahead because Field points to a Schema while Schema holds Fields.
struct Schema;
// The sub pointer must be set for Message and RepeatedMessage fields, as Decode follows it without
// a check. The other types leave it null.
struct Field {
  int num;
  const char* name;
  T type;
  const Schema* sub = nullptr;
};
// A field number left out of a table is not an error: Decode skips it, and its value is lost from
// the JSON.
struct Schema {
  std::vector<Field> fields;
};

const Schema kOwnerRef{{{1, "kind", T::String}, {3, "name", T::String}, {4, "uid", T::String},
                        {5, "apiVersion", T::String}, {6, "controller", T::Bool},
                        {7, "blockOwnerDeletion", T::Bool}}};
// Timestamps and managed fields are the server's to set; they are skipped.
const Schema kObjectMeta{{{1, "name", T::String},
                          {2, "generateName", T::String},
                          {3, "namespace", T::String},
                          {6, "resourceVersion", T::String},
                          {11, "labels", T::MapString},
                          {12, "annotations", T::MapString},
                          {13, "ownerReferences", T::RepeatedMessage, &kOwnerRef},
                          {14, "finalizers", T::RepeatedString}}};
const Schema kSecret{{{1, "metadata", T::Message, &kObjectMeta},
                      {2, "data", T::MapBytes},
                      {3, "type", T::String},
                      {4, "stringData", T::MapString},
                      {5, "immutable", T::Bool}}};
const Schema kConfigMap{{{1, "metadata", T::Message, &kObjectMeta},
                         {2, "data", T::MapString},
                         {3, "binaryData", T::MapBytes},
                         {4, "immutable", T::Bool}}};
const Schema kNamespaceSpec{{{1, "finalizers", T::RepeatedString}}};
const Schema kNamespace{{{1, "metadata", T::Message, &kObjectMeta}, {2, "spec", T::Message, &kNamespaceSpec}}};
const Schema kObjectRef{{{1, "kind", T::String}, {2, "namespace", T::String}, {3, "name", T::String}}};
const Schema kLocalRef{{{1, "name", T::String}}};
const Schema kServiceAccount{{{1, "metadata", T::Message, &kObjectMeta},
                              {2, "secrets", T::RepeatedMessage, &kObjectRef},
                              {3, "imagePullSecrets", T::RepeatedMessage, &kLocalRef},
                              {4, "automountServiceAccountToken", T::Bool}}};
const Schema kPreconditions{{{1, "uid", T::String}, {2, "resourceVersion", T::String}}};
const Schema kDeleteOptions{{{1, "gracePeriodSeconds", T::Int64},
                             {2, "preconditions", T::Message, &kPreconditions},
                             {3, "orphanDependents", T::Bool},
                             {4, "propagationPolicy", T::String},
                             {5, "dryRun", T::RepeatedString}}};
const Schema kTypeMeta{{{1, "apiVersion", T::String}, {2, "kind", T::String}}};
// The envelope around each body. Its raw field is declared as Bytes, so Decode returns it in
// base64 and DecodeProtobuf has to undo that.
const Schema kUnknown{{{1, "typeMeta", T::Message, &kTypeMeta},
                       {2, "raw", T::Bytes},
                       {3, "contentEncoding", T::String},
                       {4, "contentType", T::String}}};

// Reads forward through s between pos and end. It keeps only a reference, so the string must
// outlive the reader. pos must not pass end, since the length checks subtract the two as unsigned
// numbers.
struct Reader {
  const std::string& s;
  size_t pos;
  size_t end;

  // Seven bits per byte, lowest group first; a set top bit means that more follow. The bytes AC 02
  // give 44 + (2 << 7) = 300. The loop allows ten bytes, enough for 64 bits.
  Result<uint64_t> Varint() {
    uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos >= end) return Fail("truncated varint");
      uint8_t b = static_cast<uint8_t>(s[pos++]);
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) return v;
    }
    return Fail("varint too long");
  }
  Result<std::string> Bytes() {
    uint64_t n = TRY(Varint());
    // Compared with the bytes left and not as pos + n > end, because a huge n could make that sum
    // wrap round and pass.
    if (n > end - pos) return Fail("length past the end of the message");
    std::string out = s.substr(pos, n);
    pos += n;
    return out;
  }
  // Moves past a value whose meaning is not needed; the wire type alone tells its length. Types
  // other than 0, 1, 2 and 5 are refused, as their end cannot be found here.
  Result<void> Skip(int wire) {
    switch (wire) {
      case 0:
        TRY(Varint());
        return {};
      case 1:
        if (end - pos < 8) return Fail("truncated fixed64");
        pos += 8;
        return {};
      case 2:
        TRY(Bytes());
        return {};
      case 5:
        if (end - pos < 4) return Fail("truncated fixed32");
        pos += 4;
        return {};
      default:
        return Failf("unsupported wire type {}", wire);
    }
  }
};

Result<json> Decode(const std::string& data, const Schema& schema);

// Protobuf sends a map as repeated small messages with the key in field 1 and the value in field
// 2. A part that is absent stays an empty string.
Result<std::pair<std::string, std::string>> MapEntry(const std::string& data) {
  Reader r{data, 0, data.size()};
  std::pair<std::string, std::string> kv;
  while (r.pos < r.end) {
    uint64_t tag = TRY(r.Varint());
    int num = static_cast<int>(tag >> 3), wire = static_cast<int>(tag & 7);
    if ((num == 1 || num == 2) && wire == 2) {
      (num == 1 ? kv.first : kv.second) = TRY(r.Bytes());
    } else {
      TRY(r.Skip(wire));
    }
  }
  return kv;
}

Result<json> Decode(const std::string& data, const Schema& schema) {
  json out = json::object();
  Reader r{data, 0, data.size()};
  while (r.pos < r.end) {
    uint64_t tag = TRY(r.Varint());
    // The low three bits are the wire type and the rest is the field number: the tag byte 0A is
    // field 1 with wire type 2.
    int num = static_cast<int>(tag >> 3), wire = static_cast<int>(tag & 7);
    const Field* f = nullptr;
    for (const auto& x : schema.fields)
      if (x.num == num) f = &x;
    if (!f) {
      TRY(r.Skip(wire));
      continue;
    }
    bool varint_field = f->type == T::Int64 || f->type == T::Bool;
    // Integers and booleans travel as varints, and the other types in the tables as
    // length-prefixed bytes. A mismatch is an error, because reading the value in the wrong form
    // would lose the place in the message.
    if ((varint_field && wire != 0) || (!varint_field && wire != 2))
      return Failf("field {} has wire type {}", f->name, wire);
    switch (f->type) {
      case T::String: {
        // Typed clients write empty strings that JSON would have omitted.
        std::string v = TRY(r.Bytes());
        if (!v.empty()) out[f->name] = std::move(v);
        break;
      }
      case T::Bytes:
        // JSON has no byte type; Kubernetes writes such fields as base64 text.
        out[f->name] = Base64Encode(TRY(r.Bytes()));
        break;
      case T::Int64:
        // Negative numbers arrive as their 64-bit two's complement pattern, which the cast turns
        // back into the signed value.
        out[f->name] = static_cast<int64_t>(TRY(r.Varint()));
        break;
      case T::Bool:
        out[f->name] = TRY(r.Varint()) != 0;
        break;
      case T::Message:
        // Recursion follows the tables and not the input, so its depth is bounded: an owner
        // reference inside metadata inside an object is the deepest case.
        out[f->name] = TRY(Decode(TRY(r.Bytes()), *f->sub));
        break;
      case T::MapString:
      case T::MapBytes: {
        auto kv = TRY(MapEntry(TRY(r.Bytes())));
        // Each call adds one entry. The first turns the new null value into an object, and a
        // repeated key keeps the last value.
        out[f->name][kv.first] = f->type == T::MapBytes ? Base64Encode(kv.second) : kv.second;
        break;
      }
      case T::RepeatedString:
        // push_back makes a list of the null value on first use. Empty strings are kept here,
        // unlike in single string fields.
        out[f->name].push_back(TRY(r.Bytes()));
        break;
      case T::RepeatedMessage:
        out[f->name].push_back(TRY(Decode(TRY(r.Bytes()), *f->sub)));
        break;
      case T::Skip:
        TRY(r.Skip(wire));
        break;
    }
  }
  return out;
}

}  // namespace

Result<json> DecodeProtobuf(const std::string& body) {
  // The length is given because the prefix ends in a zero byte, at which a plain literal would
  // stop.
  static const std::string kMagic("k8s\0", 4);
  // A body shorter than four bytes compares as unequal, so the substr below is reached only with
  // the full prefix present.
  if (body.compare(0, 4, kMagic) != 0) return Fail("the protobuf body lacks the k8s envelope prefix");
  auto envelope = Decode(body.substr(4), kUnknown);
  if (!envelope) return FailWrap("malformed protobuf envelope", envelope.error());
  std::string api_version = (*envelope).value("typeMeta", json::object()).value("apiVersion", "");
  std::string kind = (*envelope).value("typeMeta", json::object()).value("kind", "");
  auto raw = Base64Decode((*envelope).value("raw", ""));
  if (!raw) return Fail("malformed protobuf envelope: bad raw field");
  const Schema* schema = nullptr;
  if (api_version == "v1" && kind == "Secret") schema = &kSecret;
  if (api_version == "v1" && kind == "ConfigMap") schema = &kConfigMap;
  if (api_version == "v1" && kind == "Namespace") schema = &kNamespace;
  if (api_version == "v1" && kind == "ServiceAccount") schema = &kServiceAccount;
  // The version is not compared for DeleteOptions, so it is accepted under any API group.
  if (kind == "DeleteOptions") schema = &kDeleteOptions;
  if (!schema)
    return Failf("protobuf bodies of kind {} ({}) are not understood here; send JSON", kind.empty() ? "?" : kind,
                 api_version);
  // The object's own bytes carry no type, so apiVersion and kind are added from the envelope
  // afterwards.
  auto obj = Decode(*raw, *schema);
  if (!obj) return FailWrap("malformed protobuf " + kind, obj.error());
  (*obj)["apiVersion"] = api_version;
  (*obj)["kind"] = kind;
  return *obj;
}

}  // namespace lumadm::kubesim
