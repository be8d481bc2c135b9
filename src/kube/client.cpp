/*
 * Reads and writes Kubernetes objects as JSON over HTTP. A call on a kind resolves it with
 * ResourceFor, settles the namespace with Bind, builds the URL with BasePath and sends it, and an
 * answer outside 200 to 299 becomes an error. Copies of a Client share one Impl (transport,
 * discovery, added kinds), while namespace, request limit, dry-run and strict flags belong to the
 * copy, so the With... methods leave the original as it was. Object writes also pass through
 * Logged, which in a dry run records them, so that a later Update or Patch can change an object
 * whose create was only planned. A Client must come from Open before it can send anything.
 */
#include "kube/client.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "kube/discovery.h"
#include "kube/merge_patch.h"
#include "kube/status.h"
#include "kube/transport.h"
#include "util/json.h"

namespace lumadm::kube {

namespace {

// API groups whose kinds every client knows. Never destroyed: the election
// task may still release its Lease while the process exits.
const std::set<std::string>& BuiltinGroups() {
  // The empty string is the core group, whose apiVersion is a bare version such as "v1". Belonging
  // to one of these groups is enough for Known; whether the kind itself exists is left to
  // discovery.
  static const auto& groups = *new std::set<std::string>{
      "", "apps", "batch", "autoscaling", "policy", "networking.k8s.io", "rbac.authorization.k8s.io",
      "storage.k8s.io", "coordination.k8s.io", "apiextensions.k8s.io", "scheduling.k8s.io", "discovery.k8s.io",
      "certificates.k8s.io", "admissionregistration.k8s.io", "authentication.k8s.io", "authorization.k8s.io",
      "events.k8s.io", "node.k8s.io", "flowcontrol.apiserver.k8s.io", "apiregistration.k8s.io", "resource.k8s.io",
      "storagemigration.k8s.io"};
  return groups;
}

// The key under which an added kind is stored, for example "example.com/v1|Widget". Version and
// kind are both part of it, so the same kind in another version has to be added separately.
std::string KindKey(const Kind& k) { return k.api_version + "|" + k.kind; }

// Names go into the URL path: escape everything outside the unreserved set.
std::string Escape(const std::string& s) {
  std::string out;
  // The bytes are taken as unsigned: std::isalnum is undefined for negative values, and a signed
  // byte above 127 would not format as two hex digits. "app=db,x" becomes "app%3Ddb%2Cx", and a
  // character of several UTF-8 bytes becomes one escape per byte.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~')
      out += char(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

// Every caller reads and edits an object's metadata as an object of strings;
// an answer shaped otherwise is refused here, naming the field, rather than
// failing later in a way that points elsewhere.
Result<void> CheckMetadata(const nlohmann::json& obj, std::string_view what) {
  const std::string where = fmt::format("the server's answer for {} cannot be used", what);
  const auto meta = TRY(json::OptionalObject(obj, "metadata", where));
  for (const char* key : {"name", "namespace", "resourceVersion", "uid", "generateName"}) {
    const auto* m = json::Member(meta, key);
    // A null counts as absent here, as it does for labels and annotations as a whole.
    if (m != nullptr && !m->is_null() && !m->is_string())
      return std::unexpected(json::WrongType(where, fmt::format("metadata.{}", key), *m, "a string"));
  }
  for (const char* key : {"labels", "annotations"}) {
    const auto* m = json::Member(meta, key);
    if (m == nullptr || m->is_null()) continue;
    if (!m->is_object()) return std::unexpected(json::WrongType(where, fmt::format("metadata.{}", key), *m, "an object"));
    // Inside labels and annotations a null is refused like any other value that is not a string,
    // because callers read these values as strings.
    for (const auto& [k, v] : m->items())
      if (!v.is_string())
        return std::unexpected(json::WrongType(where, fmt::format("metadata.{}.{}", key, k), v, "a string"));
  }
  return {};
}

}  // namespace

// Joins the labels with commas, in key order because the map is sorted: app=db and tier=data give
// "app=db,tier=data". An empty map gives "", which List sends as no selector at all, so it matches
// every object in the namespace.
std::string LabelSelector(const std::map<std::string, std::string>& labels) {
  std::string out;
  for (const auto& [k, v] : labels) out += (out.empty() ? "" : ",") + k + "=" + v;
  return out;
}

// The state shared by all copies of a Client. A kind added through one copy is therefore known to
// the others at once; mu guards only the set of added kinds.
struct Client::Impl {
  Settings settings;
  std::shared_ptr<Transport> transport;
  std::unique_ptr<Discovery> discovery;
  std::mutex mu;
  std::set<std::string> added;  // custom kinds

  // Accepts a list kind under the name of its item: "WidgetList" is looked up as "Widget". The
  // length check keeps a kind named just "List" from becoming empty. The checks against fixed data
  // come first, so the lock is taken only for kinds that may have been added at run time.
  bool Known(const Kind& k) {
    std::string kind = k.kind;
    if (kind.ends_with("List") && kind.size() > 4) kind.resize(kind.size() - 4);
    Kind base{k.api_version, kind};
    if (base == kinds::CassandraDatacenter) return true;
    // This has to stand before the test of the built-in groups, which also hold
    // apiextensions.k8s.io and would accept any version of it.
    if (k.Group() == "apiextensions.k8s.io") return k.Version() == "v1" || k.Version() == "v1beta1";
    if (BuiltinGroups().contains(k.Group())) return true;
    std::lock_guard lock(mu);
    return added.contains(KindKey(base));
  }

  // Sends one request and returns its body as a JSON object. Callers index the result without
  // checking its type, so anything else must become an error here.
  Result<nlohmann::json> Call(std::chrono::milliseconds limit, const std::string& method, const std::string& path,
                              const std::string& body = "", const std::string& content_type = "") {
    HttpResponse resp = TRY(transport->Do(
        HttpRequest{.method = method, .path = path, .body = body, .content_type = content_type, .limit = limit}));
    if (resp.status < 200 || resp.status > 299) return Fail(StatusError(resp, method));
    // A success without a body is returned as {}, so callers can still look fields up in it.
    if (resp.body.empty()) return nlohmann::json::object();
    // Parsing with exceptions switched off yields a discarded value for broken text, which is then
    // reported together with the content type. The path in that message is cut at '?', so that
    // "/api/v1/pods?labelSelector=..." is shown as "/api/v1/pods".
    auto j = nlohmann::json::parse(resp.body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
      std::string type = resp.headers.contains("content-type") ? resp.headers["content-type"] : "none";
      return Failf("the server answered {} {} with a body that is not a JSON object (content type {})", method,
                   path.substr(0, path.find('?')), type);
    }
    return j;
  }
};

// An empty namespace is accepted here. Bind refuses it only when a namespaced kind is used, so
// such a client still works for cluster-scoped kinds.
Result<Client> Client::Open(const Settings& settings, std::string namespace_) {
  if (settings.server.empty()) return Fail("invalid configuration: no server address to connect to");
  Client c;
  c.impl_ = std::make_shared<Impl>();
  c.impl_->settings = settings;
  c.impl_->transport = std::make_shared<Transport>(settings);
  c.impl_->discovery = std::make_unique<Discovery>(c.impl_->transport, settings.cache_dir);
  c.namespace_ = std::move(namespace_);
  return c;
}

Client Client::WithRequestLimit(std::chrono::milliseconds limit) const {
  Client c = *this;
  c.request_limit_ = limit;
  return c;
}

Client Client::InNamespace(std::string namespace_) const {
  Client c = *this;
  c.namespace_ = std::move(namespace_);
  return c;
}

// The log may be null: writes then still carry dryRun=All, but nothing is recorded and
// ChangePlanned finds nothing to change. Copies made from the returned client append to the same
// log.
Client Client::WithDryRun(std::shared_ptr<DryRunLog> log) const {
  Client c = *this;
  c.dry_run_ = true;
  c.dry_run_log_ = std::move(log);
  return c;
}

Client Client::WithStrictFields() const {
  Client c = *this;
  c.strict_fields_ = true;
  return c;
}

// Each part starts with '&' and the first one is turned into '?', giving
// "?dryRun=All&fieldValidation=Strict" when both flags are set and "" when neither is. The result
// can therefore only follow a path that has no query yet.
std::string Client::WriteQuery() const {
  std::string q;
  if (dry_run_) q += "&dryRun=All";
  if (strict_fields_) q += "&fieldValidation=Strict";
  if (!q.empty()) q[0] = '?';
  return q;
}

namespace {

// Walks both values together and adds the path of each part of sent that stored lacks. If sent is
// {"spec":{"racks":[{"name":"a"},{"name":"b"}],"size":3}} and stored is
// {"spec":{"racks":[{"name":"a"}]}}, out becomes "spec.racks[1]" and "spec.size". Only presence
// counts: a changed value, a different type or an extra field in stored, such as a default, is not
// reported.
void CollectMissing(const nlohmann::json& sent, const nlohmann::json& stored, const std::string& at,
                    std::vector<std::string>& out) {
  if (sent.is_object()) {
    if (!stored.is_object()) return;
    for (const auto& [key, value] : sent.items()) {
      // A null sent means "no value", so its absence from the answer is no loss.
      if (value.is_null()) continue;
      const std::string path = at.empty() ? key : at + "." + key;
      auto it = stored.find(key);
      if (it == stored.end()) {
        out.push_back(path);
        continue;
      }
      CollectMissing(value, *it, path, out);
    }
  } else if (sent.is_array() && stored.is_array()) {
    // Elements are compared by position, so the ones a server adds at the end do no harm.
    for (size_t i = 0; i < sent.size(); ++i) {
      const std::string path = fmt::format("{}[{}]", at, i);
      if (i >= stored.size()) {
        out.push_back(path);
        continue;
      }
      CollectMissing(sent[i], stored[i], path, out);
    }
  }
}

}  // namespace

std::vector<std::string> FieldsMissing(const nlohmann::json& sent, const nlohmann::json& stored) {
  std::vector<std::string> out;
  CollectMissing(sent, stored, "", out);
  return out;
}

// A strict client's write whose answer lacks a field it sent.
Result<nlohmann::json> Client::Stored(const nlohmann::json& sent, Result<nlohmann::json> answer) const {
  // The comparison runs on the server's answer, after the request. Outside a dry run the object is
  // by then written, and the error returned below does not undo that.
  if (!strict_fields_ || !answer) return answer;
  std::vector<std::string> missing = FieldsMissing(sent, *answer);
  if (missing.empty()) return answer;
  std::string list;
  for (const auto& m : missing) list += (list.empty() ? "" : ", ") + m;
  return Failf("the API server stored {} {} without {}: the {} definition in the cluster does not declare {}; "
               "install the platform's own definition",
               KindOf(sent).kind, NameOf(sent), list, KindOf(sent).kind, missing.size() == 1 ? "it" : "them");
}

// Passes the answer on and, in a dry run with a log, records the write. A refused write is
// returned as it is and leaves no entry, except for the missing namespace handled below.
Result<nlohmann::json> Client::Logged(DryRunWrite write, Result<nlohmann::json> answer) {
  if (!dry_run_ || !dry_run_log_) return answer;
  if (!answer) {
    // Refused because the namespace does not exist yet: fine when this dry
    // run creates it first; the object could not be checked.
    bool creates_ns = false;
    for (const auto& w : *dry_run_log_)
      creates_ns = creates_ns || (w.verb == "create" && w.kind.kind == "Namespace" && w.name == write.namespace_);
    // A 404 can also mean that the object or its kind is missing, so the message must name this
    // very namespace: for namespace db it has to contain namespaces "db" not found.
    if (!creates_ns || !IsNotFound(answer.error()) || write.namespace_.empty() ||
        answer.error().message.find(fmt::format("namespaces \"{}\" not found", write.namespace_)) ==
            std::string::npos)
      return answer;
    // The object sent stands in for the answer the server could not give. ChangePlanned later
    // reads checked to know that another 404 for this object is to be expected.
    write.checked = false;
    answer = write.sent;
  }
  write.answer = *answer;
  dry_run_log_->push_back(std::move(write));
  return answer;
}

// A dry-run create stores nothing, so a later write to the same object gets a 404. This applies
// that write to the logged create instead and has the server check the result as a new create.
// Returns nullopt outside a logged dry run or when no create of the object is in the log; the
// caller then goes on with its 404.
std::optional<Result<nlohmann::json>> Client::ChangePlanned(const Kind& kind, const std::string& name,
                                                           const std::string& ns,
                                                           const std::function<void(nlohmann::json&)>& change) {
  if (!dry_run_ || !dry_run_log_) return std::nullopt;
  // Searches from the newest entry back, so the latest planned create of the object is the one
  // changed.
  for (auto it = dry_run_log_->rbegin(); it != dry_run_log_->rend(); ++it) {
    if (it->verb != "create" || it->kind != kind || it->name != name || it->namespace_ != ns) continue;
    nlohmann::json object = it->sent;
    change(object);
    // The changed object may be built from an earlier dry-run answer and carry fields the server
    // filled in. They have to go before it is sent as a create, which the API server refuses when
    // resourceVersion is set.
    if (object.contains("metadata") && object["metadata"].is_object())
      for (const char* key : {"resourceVersion", "uid", "creationTimestamp", "generation"})
        object["metadata"].erase(key);
    DryRunWrite planned = *it;
    // base() of a reverse iterator points one element past it, so the iterator is advanced first
    // to erase the entry itself. The entry is copied beforehand and the loop never continues after
    // this, because erasing invalidates it.
    dry_run_log_->erase(std::next(it).base());
    // The copy still asks with dryRun=All but has no log, so Create does not add a second entry;
    // the changed one is put back below, at the end of the log.
    Client plain = *this;
    plain.dry_run_log_ = nullptr;
    Result<nlohmann::json> answer = plain.Create(object);
    planned.sent = object;
    // The namespace of an unchecked create still does not exist on the server, so the same 404
    // comes back and the object is again taken as sent.
    if (!planned.checked && !answer && IsNotFound(answer.error())) answer = object;
    if (!answer) return answer;
    planned.answer = *answer;
    dry_run_log_->push_back(std::move(planned));
    return answer;
  }
  return std::nullopt;
}

const std::string& Client::Namespace() const { return namespace_; }

// A client that was never opened gets default settings rather than a null dereference. Otherwise
// the reference points into the shared Impl and is valid only while some copy of the client lives.
const Settings& Client::ConnectionSettings() const {
  static const Settings& none = *new Settings;
  return impl_ ? impl_->settings : none;
}

// Give the kind of a single object, "Widget" and not "WidgetList": Known strips "List" before it
// looks, so a list kind stored here would never be found. Adding a kind twice changes nothing.
Result<void> Client::AddKind(const Kind& kind) {
  if (!impl_) return Fail("the Kubernetes client is not connected");
  if (kind.api_version.empty() || kind.kind.empty() || kind.Version().empty())
    return Failf("cannot register kind \"{}\" of version \"{}\": both are required", kind.kind, kind.api_version);
  std::lock_guard lock(impl_->mu);
  impl_->added.insert(KindKey(kind));
  return {};
}

bool Client::HasKind(const Kind& kind) const { return impl_ && impl_->Known(kind); }

// Every call on a kind starts here. Unregistered kinds are refused before discovery is asked, and
// discovery then supplies the plural for the URL and whether the kind is namespaced.
Result<Client::Resource> Client::ResourceFor(const Kind& kind) {
  if (!impl_) return Fail("the Kubernetes client is not connected");
  if (kind.kind.empty() || kind.api_version.empty())
    return Failf("object has no kind or apiVersion (kind \"{}\", apiVersion \"{}\")", kind.kind, kind.api_version);
  if (!impl_->Known(kind))
    return Failf("no kind \"{}\" is registered for version \"{}\"", kind.kind, kind.api_version);
  ApiResource r = TRY(impl_->discovery->Find(kind));
  return Resource{r.group, r.version, r.kind, r.plural, r.namespaced, r.has_status};
}

// Goes straight to discovery without asking Known, so the kind need not be registered.
Result<void> Client::Reach(const Kind& kind) {
  if (!impl_) return Fail("the Kubernetes client is not connected");
  return impl_->discovery->Refresh(kind);
}

namespace {

// Builds the collection's path without a trailing slash: "/api/v1/namespaces/db/pods" for the core
// group, "/apis/apps/v1/namespaces/db/statefulsets" for a named one, "/api/v1/nodes" when
// cluster-scoped.
std::string BasePath(const Client::Resource& r, const std::string& ns) {
  std::string path = r.group.empty() ? "/api/" + r.version : "/apis/" + r.group + "/" + r.version;
  if (r.namespaced) path += "/namespaces/" + Escape(ns);
  return path + "/" + r.plural;
}

}  // namespace

// The namespace an object of this resource is addressed in, after binding.
static Result<std::string> Bind(const Client::Resource& r, const std::string& bound, const std::string& given) {
  // For a cluster-scoped resource any namespace is ignored, whether it comes from the client or
  // the object. For the others, an object without a namespace takes the client's, and one that
  // names another is an error rather than a write to an unexpected place.
  if (!r.namespaced) return std::string();
  if (!given.empty() && given != bound)
    return Failf("namespace \"{}\" of the object does not match the namespace \"{}\" of the client", given, bound);
  if (bound.empty()) return Fail("an empty namespace may not be set when a resource name is provided");
  return bound;
}

// Names become one path segment; refuse those that would not (as client-go).
static Result<void> CheckName(const std::string& name) {
  if (name.empty()) return Fail("resource name may not be empty");
  // Escape leaves dots as they are, so these two names would enter the URL as relative path steps.
  if (name == "." || name == "..") return Failf("invalid resource name \"{}\": [may not be '{}']", name, name);
  for (const char* bad : {"/", "%"})
    if (name.find(bad) != std::string::npos)
      return Failf("invalid resource name \"{}\": [may not contain '{}']", name, bad);
  return {};
}

Result<nlohmann::json> Client::Get(const Kind& kind, const std::string& name) {
  Resource r = TRY(ResourceFor(kind));
  TRY(CheckName(name));
  std::string ns = TRY(Bind(r, namespace_, ""));
  auto obj = TRY(impl_->Call(request_limit_, "GET", BasePath(r, ns) + "/" + Escape(name)));
  TRY(CheckMetadata(obj, fmt::format("{} \"{}\"", r.plural, name)));
  // Kind and version are filled in so that the object can be handed back to Update, which finds
  // its resource from these two fields.
  if (!obj.contains("apiVersion")) obj["apiVersion"] = kind.api_version;
  if (!obj.contains("kind")) obj["kind"] = kind.kind;
  return obj;
}

Result<nlohmann::json> Client::List(const Kind& kind, const std::string& label_selector,
                                    const std::string& field_selector) {
  Kind item = kind;
  // "PodList" and "Pod" both work here. The shortened kind is also the one the items are given
  // below.
  if (item.kind.ends_with("List")) item.kind.resize(item.kind.size() - 4);
  Resource r = TRY(ResourceFor(item));
  // With an empty client namespace this fails for namespaced kinds; it does not list across all
  // namespaces.
  std::string ns = TRY(Bind(r, namespace_, ""));
  std::string path = BasePath(r, ns);
  std::string query;
  if (!label_selector.empty()) query += "&labelSelector=" + Escape(label_selector);
  if (!field_selector.empty()) query += "&fieldSelector=" + Escape(field_selector);
  if (!query.empty()) path += "?" + query.substr(1);
  auto list = TRY(impl_->Call(request_limit_, "GET", path));
  // A list always carries "items" (null when empty); an answer without it is
  // something else, and taking it for an empty list would make callers create
  // what already exists.
  if (!list.contains("items")) return Failf("the server's list of {} has no items", r.plural);
  if (list["items"].is_null()) list["items"] = nlohmann::json::array();
  if (!list["items"].is_array()) return Failf("the server's list of {} has no items array", r.plural);
  for (auto& obj : list["items"]) {
    if (!obj.is_object()) continue;
    TRY(CheckMetadata(obj, fmt::format("the list of {}", r.plural)));
    // The API server usually leaves these two fields out of list items, and without them an item
    // could not be written back.
    if (!obj.contains("apiVersion")) obj["apiVersion"] = item.api_version;
    if (!obj.contains("kind")) obj["kind"] = item.kind;
  }
  return list;
}

Result<std::vector<nlohmann::json>> Client::Items(const Kind& kind, const std::string& label_selector,
                                                  const std::string& field_selector) {
  nlohmann::json list = TRY(List(kind, label_selector, field_selector));
  std::vector<nlohmann::json> items;
  items.reserve(list["items"].size());
  for (auto& item : list["items"]) items.push_back(std::move(item));
  return items;
}

// Returns true when on_event asked to end the watch, and false when the server ended it or stop
// was requested, so a caller that wants more starts again on false. An error from on_event, an
// ERROR event or an unreadable event ends it with that error.
Result<bool> Client::Watch(const Kind& kind, const WatchOptions& options,
                          const std::function<Result<bool>(const WatchEvent&)>& on_event, std::stop_token stop) {
  Resource r = TRY(ResourceFor(kind));
  std::string ns = TRY(Bind(r, namespace_, ""));
  std::string path = BasePath(r, ns) + "?watch=true&allowWatchBookmarks=true";
  if (!options.label_selector.empty()) path += "&labelSelector=" + Escape(options.label_selector);
  if (!options.field_selector.empty()) path += "&fieldSelector=" + Escape(options.field_selector);
  if (!options.resource_version.empty()) path += "&resourceVersion=" + Escape(options.resource_version);
  // At least one second, which also keeps the upper bound of the clamp below from falling under
  // its lower bound.
  auto seconds = std::max<std::chrono::seconds::rep>(1, options.timeout.count());
  // --request-timeout bounds every request: the server ends the watch a
  // second before it, so the watch ends cleanly instead of being cut.
  for (auto limit : {impl_->settings.timeout, impl_->settings.deadline}) {
    // With 300 seconds asked for and a limit of 30 seconds, the watch runs 29. A limit of 500 ms
    // counts as 0 whole seconds and is raised to 1. A limit of zero means none.
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    if (limit.count() > 0) seconds = std::clamp<std::chrono::seconds::rep>(whole - 1, 1, seconds);
  }
  path += fmt::format("&timeoutSeconds={}", seconds);
  // The server ends the watch at timeoutSeconds; the request's own limit
  // leaves it a little more, so a server that does not is cut off.
  std::chrono::milliseconds limit = std::chrono::seconds(seconds + 10);
  if (request_limit_.count() > 0 && request_limit_ < limit) limit = request_limit_;

  // Pieces of the answer can break anywhere, even inside an event. What follows the last newline
  // waits here until the rest arrives.
  std::string pending;
  std::optional<Result<bool>> ended;  // set by an event that ends the watch
  auto on_body = [&](std::string_view piece) -> bool {
    pending.append(piece);
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(pending.data() + start, nl - start);
      if (line.find_first_not_of(" \r\t") == std::string_view::npos) continue;
      auto event = nlohmann::json::parse(line, nullptr, false);
      const nlohmann::json* type = json::Member(event, "type");
      const nlohmann::json* object = json::Member(event, "object");
      if (event.is_discarded() || type == nullptr || !type->is_string() || object == nullptr || !object->is_object()) {
        ended = Failf("the server's watch of {} sent an event that cannot be read", r.plural);
        return false;
      }
      // The object of an ERROR event is a status, so it is turned into an HTTP answer and yields
      // the same kind of error as a failed request: code 410 becomes a 410 answer. A code outside
      // 400 to 599 is treated as 500.
      if (*type == "ERROR") {
        auto code = json::OptionalInt(*object, "code", "a watch's error event");
        HttpResponse status{code && *code >= 400 && *code <= 599 ? long(*code) : 500, {}, object->dump()};
        ended = Fail(StatusError(status, "GET"));
        return false;
      }
      WatchEvent e{type->get<std::string>(), *object};
      // A bookmark only carries a newer resourceVersion, so its object is passed on untouched.
      if (e.object.is_object() && e.type != "BOOKMARK") {
        if (!e.object.contains("apiVersion")) e.object["apiVersion"] = kind.api_version;
        if (!e.object.contains("kind")) e.object["kind"] = kind.kind;
      }
      auto done = on_event(e);
      if (!done || *done) {
        ended = std::move(done);
        return false;
      }
    }
    // Drops the lines already handled. Without this the buffer would grow for as long as the watch
    // runs, and the size check below would count old events.
    pending.erase(0, start);
    // One event is one line; a line past the answer cap is no event.
    if (pending.size() > kMaxAnswerBytes) {
      ended = Failf("the server's watch of {} sent an event larger than {} bytes", r.plural, kMaxAnswerBytes);
      return false;
    }
    return true;
  };
  HttpResponse resp = TRY(impl_->transport->Stream(
      HttpRequest{.method = "GET", .path = path, .limit = limit}, on_body, stop));
  // A result set by an event comes before the checks below, so it is not lost when stop is
  // requested at the same moment.
  if (ended) return std::move(*ended);
  if (stop.stop_requested()) return false;
  if (resp.status < 200 || resp.status > 299) return Fail(StatusError(resp, "GET"));
  return false;
}

namespace {
// A write made ready to send. path is what BasePath returns and ends in the plural; callers that
// address one object append its name.
struct Target {
  Client::Resource resource;
  std::string path;  // of the named object
  nlohmann::json object;
};
}  // namespace

static Result<Target> TargetOf(Client& c, const nlohmann::json& object, const std::string& bound) {
  if (!object.is_object()) return Fail("the object to write is not a JSON object");
  Kind kind = KindOf(object);
  Client::Resource r = TRY(c.ResourceFor(kind));
  std::string ns = TRY(Bind(r, bound, NamespaceOf(object)));
  Target t{r, BasePath(r, ns), object};
  // The body must agree with the URL: a namespaced object gets the namespace settled by Bind, a
  // cluster-scoped one loses any it had. Only the copy in Target is changed, not the caller's
  // object.
  if (r.namespaced)
    t.object["metadata"]["namespace"] = ns;
  else if (t.object["metadata"].is_object())
    t.object["metadata"].erase("namespace");
  return t;
}

namespace {
// The body of a write. Text that is not UTF-8 cannot be sent as JSON: that is
// a clear error before anything is written, never an abort.
Result<std::string> body(const nlohmann::json& object) {
  try {
    return object.dump();
  } catch (const nlohmann::json::exception& e) {
    return Failf("the object to write cannot be sent: {}", e.what());
  }
}
}  // namespace

Result<nlohmann::json> Client::Create(const nlohmann::json& object) {
  Target t = TRY(TargetOf(*this, object, namespace_));
  // An empty name is allowed only with generateName, from which the server makes one. The POST
  // goes to the collection, so the name is not needed in the URL.
  const auto* generate_name = json::At(t.object, {"metadata", "generateName"});
  if (NameOf(t.object).empty() && !(generate_name != nullptr && generate_name->is_string()))
    return Fail("resource name may not be empty");
  // Stored runs inside Logged, so a strict client's write that lost fields counts as failed and is
  // not recorded. If body fails, the method returns before anything is sent.
  return Logged({"create", KindOf(t.object), NameOf(t.object), NamespaceOf(t.object), t.object},
                Stored(t.object, impl_->Call(request_limit_, "POST", t.path + WriteQuery(), TRY(body(t.object)),
                                             "application/json")));
}

Result<nlohmann::json> Client::Update(const nlohmann::json& object) {
  Target t = TRY(TargetOf(*this, object, namespace_));
  TRY(CheckName(NameOf(t.object)));
  auto answer = Stored(t.object, impl_->Call(request_limit_, "PUT", t.path + "/" + Escape(NameOf(t.object)) + WriteQuery(),
                                             TRY(body(t.object)), "application/json"));
  // In a dry run the object may exist only as a planned create, and the update then replaces that
  // entry's whole object. Returning here keeps it from being logged as a separate update as well.
  if (!answer && IsNotFound(answer.error()))
    if (auto planned = ChangePlanned(KindOf(t.object), NameOf(t.object), NamespaceOf(t.object),
                                     [&](nlohmann::json& o) { o = t.object; }))
      return *planned;
  return Logged({"update", KindOf(t.object), NameOf(t.object), NamespaceOf(t.object), t.object}, std::move(answer));
}

// Unlike Update, this neither looks for lost fields nor falls back to a planned create, so in a
// dry run the status of an object not yet on the server stays a 404.
Result<nlohmann::json> Client::UpdateStatus(const nlohmann::json& object) {
  Target t = TRY(TargetOf(*this, object, namespace_));
  TRY(CheckName(NameOf(t.object)));
  return Logged({"update status", KindOf(t.object), NameOf(t.object), NamespaceOf(t.object), t.object},
                impl_->Call(request_limit_, "PUT", t.path + "/" + Escape(NameOf(t.object)) + "/status" + WriteQuery(),
                            TRY(body(t.object)), "application/json"));
}

Result<void> Client::Delete(const Kind& kind, const std::string& name) {
  Resource r = TRY(ResourceFor(kind));
  TRY(CheckName(name));
  std::string ns = TRY(Bind(r, namespace_, ""));
  // A missing object is returned as an error, not taken as already deleted. Only dryRun is added
  // to the URL, since a delete sends no fields to validate.
  TRY(Logged({"delete", kind, name, ns, nullptr},
             impl_->Call(request_limit_, "DELETE", BasePath(r, ns) + "/" + Escape(name) + (dry_run_ ? "?dryRun=All" : ""))));
  return {};
}

// In a merge patch a null removes the key and an array replaces the old one whole. The answer is
// not checked for lost fields, even for a strict client.
Result<nlohmann::json> Client::Patch(const Kind& kind, const std::string& name, const nlohmann::json& merge_patch) {
  Resource r = TRY(ResourceFor(kind));
  TRY(CheckName(name));
  std::string ns = TRY(Bind(r, namespace_, ""));
  if (!merge_patch.is_object()) return Fail("a merge patch must be a JSON object");
  auto answer = impl_->Call(request_limit_, "PATCH", BasePath(r, ns) + "/" + Escape(name) + WriteQuery(), TRY(body(merge_patch)),
                            "application/merge-patch+json");
  // The same patch is applied locally to the planned object, so the log keeps one create with the
  // change already in it.
  if (!answer && IsNotFound(answer.error()))
    if (auto planned = ChangePlanned(kind, name, ns, [&](nlohmann::json& o) { o.merge_patch(merge_patch); }))
      return *planned;
  return Logged({"patch", kind, name, ns, merge_patch}, std::move(answer));
}

Result<CreateOrPatchResult> Client::CreateOrPatch(const Kind& kind, const std::string& name,
                                                  const std::function<Result<void>(nlohmann::json&)>& change) {
  Resource r = TRY(ResourceFor(kind));
  auto current = Get(kind, name);
  // Only "not found" leads to a create. Any other failure says nothing about whether the object
  // exists.
  if (!current && !IsNotFound(current.error())) return std::unexpected(current.error());
  nlohmann::json obj;
  if (current) {
    obj = *current;
  } else {
    obj = NewObject(kind, name);
    if (r.namespaced) obj["metadata"]["namespace"] = namespace_;
  }
  // change edits obj in place, so the state before it is kept to work out the patch and to check
  // name and namespace.
  const nlohmann::json before = obj;
  TRY(change(obj));
  if (NameOf(obj) != name || (r.namespaced && NamespaceOf(obj) != NamespaceOf(before)))
    return Fail("the change function may not alter the object's name or namespace");
  if (!current) return CreateOrPatchResult{TRY(Create(obj)), Operation::kCreated};
  // Only the difference is sent: raising replicas from 3 to 5 gives {"spec":{"replicas":5}}.
  // Without a difference no request is made, and the object is returned as it was read.
  nlohmann::json patch = CreateMergePatch(before, obj);
  if (patch.empty()) return CreateOrPatchResult{before, Operation::kUnchanged};
  return CreateOrPatchResult{TRY(Patch(kind, name, patch)), Operation::kPatched};
}

// The path is sent exactly as given, so the caller has to escape names in it and add any query.
Result<nlohmann::json> Client::GetPath(const std::string& path) {
  if (!impl_) return Fail("the Kubernetes client is not connected");
  return impl_->Call(request_limit_, "GET", path);
}

// Sends neither dryRun nor fieldValidation and logs nothing, even for a dry-run client. It
// therefore suits requests that store nothing, such as the access reviews.
Result<nlohmann::json> Client::PostPath(const std::string& path, const nlohmann::json& body) {
  if (!impl_) return Fail("the Kubernetes client is not connected");
  return impl_->Call(request_limit_, "POST", path, body.dump(), "application/json");
}

}  // namespace lumadm::kube
