/*
 * Turns one REST request into one store operation and its answer. HandleResource checks dry-run
 * values, splits the path into group, version, namespace, resource, name and subresource, resolves
 * the type, and then branches on whether a name was given: without one it works on the collection,
 * with one on a single object. Bodies go through ParseBody and write flags through WriteOpts, and
 * store errors become answers by ApiAnswer::From. A watch is not streamed here: the answer carries
 * a WatchSpec, and WatchEventFor later decides for each stored event whether that watch sees it
 * and under which event type.
 */
#include "sim/kubesim/api.h"

#include <fmt/format.h>

#include "sim/kubesim/discovery.h"
#include "sim/kubesim/proto.h"
#include "sim/kubesim/yaml.h"

namespace lumadm::kubesim {

namespace {

ApiAnswer Ok(json body, int status = 200) { return {status, std::move(body), std::nullopt}; }

ApiAnswer NotFoundPath() {
  return ApiAnswer::From(MakeStatus(404, "NotFound", "the server could not find the requested resource"));
}

// Takes just these three spellings, so a missing parameter, which Param returns as an empty
// string, counts as false.
bool IsTrue(const std::string& v) { return v == "1" || v == "true" || v == "True"; }

// The media type, cut at the first ';', picks the decoder: "application/yaml; charset=utf-8" is
// read as YAML. Whatever is neither protobuf nor YAML, an empty content type included, is parsed
// as JSON, which is how merge, JSON and strategic patches get through.
ApiResult<json> ParseBody(const ApiRequest& req) {
  std::string ct = req.content_type.substr(0, req.content_type.find(';'));
  if (ct == "application/vnd.kubernetes.protobuf") {
    auto obj = DecodeProtobuf(req.body);
    if (!obj) return Unexpected(UnsupportedMediaType(obj.error().message));
    return *obj;
  }
  if (ct == "application/yaml" || ct == "application/apply-patch+yaml") {
    auto docs = ParseYamlDocuments(req.body);
    if (!docs) return Unexpected(BadRequest("the body of the request is not valid YAML: " + docs.error().message));
    // A YAML stream may hold no document or several, but a request writes one object, so any other
    // count is refused instead of taking the first.
    if (docs->size() != 1) return Unexpected(BadRequest("the body of the request must hold exactly one object"));
    return (*docs)[0];
  }
  try {
    return json::parse(req.body);
  } catch (const json::parse_error& e) {
    return Unexpected(BadRequest(fmt::format("the body of the request is not valid JSON: {}", e.what())));
  }
}

WriteOptions WriteOpts(const ApiRequest& req, bool status) {
  WriteOptions o;
  o.status = status;
  // HandleResource has already refused other values on writes, so here the parameter is either
  // "All" or missing.
  o.dry_run = req.Param("dryRun") == "All";
  return o;
}

}  // namespace

std::optional<ApiAnswer> HandleResource(Store& store, const ApiRequest& req) {
  // "All" is the only dry-run value a real server takes on a write.
  if (req.method != "GET" && req.params.count("dryRun")) {
    // The parameter may be repeated, and Param would show just one of the values, so the whole
    // range is checked.
    auto [from, to] = req.params.equal_range("dryRun");
    for (auto it = from; it != to; ++it)
      if (it->second != "All")
        return ApiAnswer::From(
            BadRequest(fmt::format("unsupported dry run value \"{}\": the only supported value is \"All\"",
                                   it->second)));
  }
  // Worked example: /apis/apps/v1/namespaces/x/deployments/web gives group "apps", version "v1"
  // and i = 3, leaving namespaces, x, deployments, web. Under /api the group stays empty and i is
  // 2.
  auto seg = PathSegments(req.path);
  std::string group, version;
  size_t i;
  // The minimum sizes leave at least one segment after the version, which rest[0] below relies on.
  // Shorter paths such as /api/v1 return nullopt.
  if (seg.size() >= 3 && seg[0] == "api") {
    version = seg[1];
    i = 2;
  } else if (seg.size() >= 4 && seg[0] == "apis") {
    group = seg[1];
    version = seg[2];
    i = 3;
  } else {
    return std::nullopt;
  }
  std::vector<std::string> rest(seg.begin() + static_cast<long>(i), seg.end());
  // Split the rest into namespace, resource, name and subresource. The
  // namespace object itself lives at namespaces/<name>[/status|/finalize].
  std::string ns, plural, name, sub;
  bool ns_path = false;
  // In the core group, namespaces/foo/status is the subresource of the Namespace foo, while
  // namespaces/foo/pods is the pods collection inside it. With two segments, namespaces/foo is the
  // Namespace object itself and takes the else branch.
  if (rest[0] == "namespaces" && rest.size() >= 3 &&
      !(group.empty() && rest.size() == 3 && (rest[2] == "status" || rest[2] == "finalize"))) {
    ns_path = true;
    ns = rest[1];
    plural = rest[2];
    if (rest.size() >= 4) name = rest[3];
    if (rest.size() >= 5) sub = rest[4];
    if (rest.size() > 5) return NotFoundPath();
  } else {
    plural = rest[0];
    if (rest.size() >= 2) name = rest[1];
    if (rest.size() >= 3) sub = rest[2];
    if (rest.size() > 3) return NotFoundPath();
  }
  auto type = store.Resolve(group, version, plural);
  if (!type) return NotFoundPath();
  const ResourceType& t = *type;
  // A cluster-scoped type has no place below a namespace. The reverse is allowed: a namespaced
  // type without a namespace in the path leaves ns empty, which a watch takes as all namespaces.
  if (ns_path && !t.namespaced) return NotFoundPath();
  if (!sub.empty() && !(sub == "status" && t.status_subresource) &&
      !(sub == "finalize" && t.kind == "Namespace"))
    return NotFoundPath();
  // A Namespace's finalize is written with the same status flag as its status.
  bool status = sub == "status" || sub == "finalize";

  if (name.empty()) {
    auto labels = LabelSelector::Parse(req.Param("labelSelector"));
    if (!labels) return ApiAnswer::From(BadRequest(labels.error().message));
    auto fields = FieldSelector::Parse(req.Param("fieldSelector"));
    if (!fields) return ApiAnswer::From(BadRequest(fields.error().message));
    if (req.method == "GET" && IsTrue(req.Param("watch"))) {
      WatchSpec w{t, ns, *labels, *fields, {}, 0, std::chrono::seconds(1800)};
      if (std::string ts = req.Param("timeoutSeconds"); !ts.empty()) {
        try {
          w.timeout = std::chrono::seconds(std::stol(ts));
        } catch (...) {
          return ApiAnswer::From(BadRequest("invalid timeoutSeconds: " + ts));
        }
      }
      std::string rv = req.Param("resourceVersion");
      w.bookmarks = IsTrue(req.Param("allowWatchBookmarks"));
      bool watch_list = IsTrue(req.Param("sendInitialEvents"));
      if (watch_list) {
        // As the real server: only together with bookmarks and NotOlderThan.
        if (!IsTrue(req.Param("allowWatchBookmarks")) || req.Param("resourceVersionMatch") != "NotOlderThan")
          return ApiAnswer::From(BadRequest(
              "sendInitialEvents is only supported with allowWatchBookmarks=true and resourceVersionMatch=NotOlderThan"));
        w.initial_events_end = true;
      }
      // A client without a usable starting version gets a snapshot first. A watch-list request
      // takes this path whatever version it sent, because its closing bookmark needs the initial
      // objects before it.
      if (rv.empty() || rv == "0" || watch_list) {
        // Start from the current state: every matching object as ADDED.
        auto list = store.List(t, ns, *labels, *fields);
        if (!list) return ApiAnswer::From(list.error());
        // Each item is sent as the object of its own event, so it has to name its type itself.
        for (auto& item : (*list)["items"]) {
          item["apiVersion"] = t.ApiVersion();
          item["kind"] = t.kind;
          w.initial.push_back(item);
        }
        // Taken from the same list as the initial objects, so that the live events continue from
        // the snapshot's version. A version from a separate call could skip or repeat changes made
        // in between.
        w.after = std::stoull((*list)["metadata"]["resourceVersion"].get<std::string>());
      } else {
        try {
          // A resumed watch gets no initial objects: resourceVersion=1200 sets after to 1200 and
          // leaves initial empty.
          w.after = std::stoull(rv);
        } catch (...) {
          return ApiAnswer::From(BadRequest("invalid resourceVersion: " + rv));
        }
      }
      ApiAnswer a;
      // The body stays null and the status 200, so the caller has to look at watch to tell a
      // stream from a plain answer.
      a.watch = std::move(w);
      return a;
    }
    if (req.method == "GET") {
      auto r = store.List(t, ns, *labels, *fields);
      return r ? Ok(*r) : ApiAnswer::From(r.error());
    }
    if (req.method == "POST") {
      auto body = ParseBody(req);
      if (!body) return ApiAnswer::From(body.error());
      auto r = store.Create(t, ns, std::move(*body), WriteOpts(req, false));
      return r ? Ok(*r, 201) : ApiAnswer::From(r.error());
    }
    if (req.method == "DELETE") {
      auto r = store.DeleteCollection(t, ns, *labels, *fields, WriteOpts(req, false));
      return r ? Ok(*r) : ApiAnswer::From(r.error());
    }
    return ApiAnswer::From(MethodNotAllowed(fmt::format("the server does not allow this method on the requested resource")));
  }

  if (req.method == "GET") {
    if (IsTrue(req.Param("watch"))) return NotFoundPath();
    auto r = store.Get(t, ns, name);
    if (r && status) {
      // Reads of the status subresource answer with the whole object.
    }
    return r ? Ok(*r) : ApiAnswer::From(r.error());
  }
  if (req.method == "PUT") {
    auto body = ParseBody(req);
    if (!body) return ApiAnswer::From(body.error());
    auto r = store.Update(t, ns, name, std::move(*body), WriteOpts(req, status));
    return r ? Ok(*r) : ApiAnswer::From(r.error());
  }
  if (req.method == "PATCH") {
    std::string ct = req.content_type.substr(0, req.content_type.find(';'));
    PatchType pt;
    if (ct == "application/merge-patch+json") pt = PatchType::Merge;
    else if (ct == "application/json-patch+json") pt = PatchType::Json;
    else if (ct == "application/strategic-merge-patch+json") pt = PatchType::Strategic;
    else if (ct == "application/apply-patch+yaml") pt = PatchType::Apply;
    else
      return ApiAnswer::From(UnsupportedMediaType(
          fmt::format("the body of the request was in an unknown format - accepted media types include: "
                      "application/json-patch+json, application/merge-patch+json, application/apply-patch+yaml{}",
                      t.custom ? "" : ", application/strategic-merge-patch+json")));
    auto body = ParseBody(req);
    if (!body) return ApiAnswer::From(body.error());
    // Must be asked before the patch, since afterwards the object is there either way. Only an
    // apply is expected to create, answering 201 for a new object and 200 for one that was there;
    // the other patch types count as existing.
    bool existed = pt != PatchType::Apply || store.Get(t, ns, name).has_value();
    auto r = store.Patch(t, ns, name, pt, *body, WriteOpts(req, status));
    return r ? Ok(*r, existed ? 200 : 201) : ApiAnswer::From(r.error());
  }
  if (req.method == "DELETE") {
    // Stays null when the request has no body, and the dry-run check below then finds nothing.
    json opts;
    if (!req.body.empty()) {
      auto body = ParseBody(req);
      if (!body) return ApiAnswer::From(body.error());
      opts = std::move(*body);
    }
    // kubectl sends a delete's dry run in its DeleteOptions body.
    WriteOptions wo = WriteOpts(req, false);
    if (const auto* dry = opts.is_object() && opts.contains("dryRun") ? &opts["dryRun"] : nullptr;
        dry != nullptr && dry->is_array()) {
      for (const auto& v : *dry) {
        if (v != "All")
          return ApiAnswer::From(BadRequest(fmt::format(
              "unsupported dry run value {}: the only supported value is \"All\"", v.dump())));
        // The body can only switch the dry run on; one already set by the query parameter stays
        // set.
        wo.dry_run = true;
      }
    }
    auto r = store.Delete(t, ns, name, opts, wo);
    return r ? Ok(*r) : ApiAnswer::From(r.error());
  }
  return ApiAnswer::From(MethodNotAllowed("the server does not allow this method on the requested resource"));
}

std::optional<json> WatchEventFor(const WatchSpec& spec, const WatchEvent& e) {
  if (e.storage_key != spec.type.StorageKey()) return std::nullopt;
  // An empty namespace in the spec sees events from all namespaces.
  if (spec.type.namespaced && !spec.ns.empty() && e.ns != spec.ns) return std::nullopt;
  // A null object matches nothing, so a modification without a previous state counts as not
  // matching before.
  auto matches = [&](const json& o) { return !o.is_null() && spec.labels.Matches(o) && spec.fields.Matches(o); };
  bool now = matches(e.object);
  std::string type = e.type;
  if (e.type == "MODIFIED") {
    // With the selector app=a, a change from app=b to app=a has now true and before false and is
    // sent as ADDED; the opposite change is sent as DELETED. The object sent is the new state in
    // both cases.
    bool before = matches(e.previous);
    if (!now && !before) return std::nullopt;
    if (now && !before) type = "ADDED";
    if (!now && before) type = "DELETED";
  } else if (!now) {
    return std::nullopt;
  }
  json obj = e.object;
  obj["apiVersion"] = spec.type.ApiVersion();
  obj["kind"] = spec.type.kind;
  return json{{"type", type}, {"object", obj}};
}

}  // namespace lumadm::kubesim
