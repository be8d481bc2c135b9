/*
 * Starts kubesim servers inside the test process and checks them as an HTTP client sees them. A
 * fixture gives each of its tests a fresh TLS server; its helpers open a client, send one request,
 * check the status and hand back the parsed JSON for closer checks. What a client cannot see, such
 * as recorded requests, store compaction and injected faults, is reached by calling the Server
 * object directly. Controllers work in the background, so tests that depend on them poll until the
 * result shows up. The last test leaves the fixture aside to cover plain HTTP, manifests loaded at
 * start and the written kubeconfig.
 */
#include "sim/kubesim/server.h"
#include "sim/kubesim/admission.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace lumadm::kubesim {
namespace {

using json = nlohmann::json;

// The process id keeps test processes that run side by side out of each other's files. Within one
// process the same name gives the same path, so a later write replaces the earlier content.
std::string TempPath(const std::string& name) {
  return (std::filesystem::temp_directory_path() / ("kubesim-" + std::to_string(getpid()) + "-" + name)).string();
}

// The stream is a temporary that ends with its statement, so the content is flushed and the file
// closed before the path is returned.
std::string WriteFile(const std::string& name, const std::string& content) {
  std::string p = TempPath(name);
  std::ofstream(p) << content;
  return p;
}

// gtest builds a new fixture object for each test, so objects, faults, tokens and recorded
// requests do not carry over from one test to the next.
class ServerTest : public ::testing::Test {
 protected:
  // Sets the token and the token delay after taking the caller's options, so values a test puts
  // there are overwritten. The fixed token is what Client sends by default, and the 50 ms delay
  // keeps the token test short. ASSERT_TRUE leaves only this function, not the test that called
  // it.
  void StartServer(Options o = {}) {
    o.token = "admin-token";
    o.token_delay = std::chrono::milliseconds(50);
    auto s = Server::Start(o);
    ASSERT_TRUE(s) << s.error().message;
    // On a restart within a test this assignment destroys the previous server, after the new one
    // is already running.
    server = std::move(*s);
  }
  void SetUp() override { StartServer(); }
  void TearDown() override {
    // The pointer is null when the start failed. A test may have stopped the server itself, so
    // Stop has to accept being called again.
    if (server) server->Stop();
  }

  // A client of the TLS server that trusts its CA; `token` empty sends none.
  std::unique_ptr<httplib::SSLClient> Client(const std::string& token = "admin-token", bool client_cert = false) {
    std::unique_ptr<httplib::SSLClient> c;
    if (client_cert) {
      // SSLClient takes the certificate and key as file paths, so the PEM text from the server is
      // first written out.
      std::string cert = WriteFile("client.crt", server->Certificates().client_cert);
      std::string key = WriteFile("client.key", server->Certificates().client_key);
      c = std::make_unique<httplib::SSLClient>("127.0.0.1", server->Port(), cert, key);
    } else {
      c = std::make_unique<httplib::SSLClient>("127.0.0.1", server->Port());
    }
    // The CA is read from the current server on each call, so a client made after a restart trusts
    // the new server.
    c->set_ca_cert_path(WriteFile("ca.crt", server->Certificates().ca_cert).c_str());
    c->enable_server_certificate_verification(true);
    // Skipping the call leaves the Authorization header out, which is what the "no credentials"
    // case needs; an empty bearer token would be a different request.
    if (!token.empty()) c->set_bearer_token_auth(token.c_str());
    return c;
  }

  // Opens a new connection per call. Without a response it records a failure and returns null
  // JSON; a body that is not JSON gives a discarded value, as the last argument of parse turns
  // exceptions off.
  json GetJson(const std::string& path, int want_status = 200) {
    auto r = Client()->Get(path.c_str());
    EXPECT_TRUE(r) << path;
    if (!r) return json();
    EXPECT_EQ(r->status, want_status) << path << ": " << r->body;
    return json::parse(r->body, nullptr, false);
  }

  json Send(const std::string& method, const std::string& path, const json& body, int want_status,
            const std::string& content_type = "application/json") {
    auto c = Client();
    // A method other than POST, PUT or PATCH ends up as DELETE, which ignores the body and the
    // content type. Callers pass nullptr as the body there.
    httplib::Result r = method == "POST"    ? c->Post(path.c_str(), body.dump(), content_type.c_str())
                        : method == "PUT"   ? c->Put(path.c_str(), body.dump(), content_type.c_str())
                        : method == "PATCH" ? c->Patch(path.c_str(), body.dump(), content_type.c_str())
                                            : c->Delete(path.c_str());
    EXPECT_TRUE(r) << method << " " << path;
    if (!r) return json();
    EXPECT_EQ(r->status, want_status) << method << " " << path << ": " << r->body;
    return json::parse(r->body, nullptr, false);
  }

  // Owned by the fixture and replaced by StartServer; clients read its port and certificates when
  // they are made, so one made before a restart does not follow the new server.
  std::unique_ptr<Server> server;
};

// Each row sends one request with its own mix of credentials and compares the answer with what the
// server recorded. The last row pairs a wrong token with a valid certificate: it gets 200 as the
// administrator, while the recorded scheme still names both.
TEST_F(ServerTest, Authentication) {
  server->AddToken("plugin-token", "jane");
  struct Case {
    const char* what;
    std::string token;
    bool cert;
    int status;
    const char* auth;
    const char* user;
  } cases[] = {
      {"admin token", "admin-token", false, 200, "Bearer", "kubesim-admin"},
      {"added token", "plugin-token", false, 200, "Bearer", "jane"},
      {"wrong token", "nope", false, 401, "Bearer", ""},
      {"no credentials", "", false, 401, "None", ""},
      {"client certificate", "", true, 200, "ClientCertificate", "kubesim-admin"},
      {"certificate wins over a token", "nope", true, 200, "ClientCertificate,Bearer", "kubesim-admin"},
  };
  std::map<std::string, std::string> fingerprints;
  for (const auto& c : cases) {
    // Empties the record so that the size check below sees this row's request alone.
    server->ClearRequests();
    auto r = Client(c.token, c.cert)->Get("/api/v1/namespaces");
    ASSERT_TRUE(r) << c.what << ": " << httplib::to_string(r.error());
    EXPECT_EQ(r->status, c.status) << c.what;
    if (c.status == 401) {
      EXPECT_EQ(json::parse(r->body)["reason"], "Unauthorized") << c.what;
    }
    auto log = server->Requests();
    ASSERT_EQ(log.size(), 1u) << c.what;
    EXPECT_EQ(log[0].auth, c.auth) << c.what;
    EXPECT_EQ(log[0].user, c.user) << c.what;
    EXPECT_EQ(log[0].status, c.status) << c.what;
    // Rows with a certificate are left out, since their credential need not be the token's
    // fingerprint.
    if (!c.token.empty() && !c.cert) {
      EXPECT_EQ(log[0].credential.rfind("sha256:", 0), 0u) << c.what;
      // The fingerprint must not contain the token it stands for.
      EXPECT_EQ(log[0].credential.find(c.token), std::string::npos) << c.what;
      fingerprints[c.token] = log[0].credential;
    }
  }
  EXPECT_NE(fingerprints["admin-token"], fingerprints["plugin-token"]);
  // The password is the valid admin token, so the 401 shows that the Basic scheme itself is
  // refused, not a wrong secret. This client is not given the CA file, hence no certificate
  // verification.
  httplib::Client basic("https://127.0.0.1:" + std::to_string(server->Port()));
  basic.enable_server_certificate_verification(false);
  basic.set_basic_auth("admin", "admin-token");
  auto r = basic.Get("/api/v1/namespaces");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
}

TEST_F(ServerTest, RequestLogNamesSchemeAndImpersonationButNoCredential) {
  // The server from SetUp has no request log, and the option is read at start, so it is replaced
  // by one that has.
  server->Stop();
  std::string log = TempPath("requests.log");
  // The server appends to its log, and the test parses the first line; a leftover file with the
  // same name would put an old request there.
  std::remove(log.c_str());
  Options o;
  o.request_log = log;
  StartServer(o);
  auto c = Client();
  // Headers is a multimap, so Impersonate-Group really goes out twice and must come back as a list
  // of both values.
  httplib::Headers h = {{"Impersonate-User", "jane"},
                        {"Impersonate-Group", "g1"},
                        {"Impersonate-Group", "g2"},
                        {"Impersonate-Uid", "u-1"},
                        {"Impersonate-Extra-Scopes", "view"},
                        {"User-Agent", "probe/1.0"}};
  auto r = c->Get("/api/v1/namespaces/default/configmaps?limit=500&timeout=32s", h);
  ASSERT_TRUE(r);
  // The file is read only after the server has stopped; the test counts on the request's line
  // being in it by then.
  server->Stop();
  std::ifstream in(log);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  EXPECT_EQ(text.find("admin-token"), std::string::npos);
  json line = json::parse(text.substr(0, text.find('\n')));
  EXPECT_EQ(line["method"], "GET");
  EXPECT_EQ(line["path"], "/api/v1/namespaces/default/configmaps");
  // The query is logged as sent, in its own field, and the path above comes without it.
  EXPECT_EQ(line["query"], "limit=500&timeout=32s");
  EXPECT_EQ(line["auth"], "Bearer");
  EXPECT_EQ(line["impersonateUser"], "jane");
  EXPECT_EQ(line["impersonateGroups"], json({"g1", "g2"}));
  EXPECT_EQ(line["impersonateUid"], "u-1");
  // The key is what follows "Impersonate-Extra-" in the header name, with its capital letter kept;
  // the values form a list even when there is one.
  EXPECT_EQ(line["impersonateExtra"]["Scopes"], json({"view"}));
  EXPECT_EQ(line["userAgent"], "probe/1.0");
  EXPECT_EQ(line["status"], 200);
}

TEST_F(ServerTest, DiscoveryFollowsCrds) {
  EXPECT_EQ(GetJson("/version")["gitVersion"], "v1.32.0");
  EXPECT_EQ(GetJson("/api")["versions"], json({"v1"}));
  json core = GetJson("/api/v1");
  // Both flags stay false if the entry is missing, so the check after the loop covers presence as
  // well as content.
  bool pods = false, pod_status = false;
  for (const auto& r : core["resources"]) {
    if (r["name"] == "pods") pods = r["namespaced"] == true && r["kind"] == "Pod" && r["shortNames"] == json({"po"});
    if (r["name"] == "pods/status") pod_status = true;
    if (r["name"] == "nodes") {
      EXPECT_EQ(r["namespaced"], false);
    }
  }
  EXPECT_TRUE(pods && pod_status);
  // Fetches the group list anew on each call, so the same check works before and after the CRD is
  // created.
  auto has_group = [&](const std::string& g) {
    json groups = GetJson("/apis")["groups"];
    for (const auto& x : groups)
      if (x["name"] == g) return true;
    return false;
  };
  EXPECT_TRUE(has_group("apps"));
  EXPECT_TRUE(has_group("coordination.k8s.io"));
  EXPECT_FALSE(has_group("vantrel.com"));
  GetJson("/apis/vantrel.com/v1alpha1", 404);

  // The body has no apiVersion or kind; the path alone tells the server what is being created.
  // Discovery must show the new group by the next request, without a restart.
  Send("POST", "/apis/apiextensions.k8s.io/v1/customresourcedefinitions", json::parse(R"({
    "metadata":{"name":"lumidorclusters.lumidor.vantrel.com"},
    "spec":{"group":"lumidor.vantrel.com","scope":"Cluster",
            "names":{"plural":"lumidorclusters","kind":"LumidorCluster"},
            "versions":[{"name":"v1beta2","served":true,"storage":true}]}})"), 201);
  EXPECT_TRUE(has_group("lumidor.vantrel.com"));
  json rl = GetJson("/apis/lumidor.vantrel.com/v1beta2");
  // The CRD declares no status subresource, so the list holds the kind itself and no "/status"
  // entry as pods have.
  ASSERT_EQ(rl["resources"].size(), 1u);
  EXPECT_EQ(rl["resources"][0]["namespaced"], false);
  EXPECT_TRUE(GetJson("/openapi/v3")["paths"].contains("apis/lumidor.vantrel.com/v1beta2"));

  // A cluster-scoped kind has no namespaced path.
  GetJson("/apis/lumidor.vantrel.com/v1beta2/namespaces/default/lumidorclusters", 404);
  GetJson("/api/v1/namespaces/default/nodes/x", 404);
  GetJson("/apis/nope.io/v1/things", 404);
  json created = Send("POST", "/apis/lumidor.vantrel.com/v1beta2/lumidorclusters",
                      {{"apiVersion", "lumidor.vantrel.com/v1beta2"}, {"kind", "LumidorCluster"},
                       {"metadata", {{"name", "c1"}}}}, 201);
  // For a cluster-scoped kind the server must not fill in a default namespace.
  EXPECT_FALSE(created["metadata"].contains("namespace"));
}

// Walks one ConfigMap through its life, so the steps build on each other: the patches need the
// object created first, and the stale update needs those patches to have moved its version on.
TEST_F(ServerTest, VerbsOverHttp) {
  const std::string base = "/api/v1/namespaces/default/configmaps";
  Send("POST", base, {{"metadata", {{"name", "a"}, {"labels", {{"x", "1"}}}}}, {"data", {{"k", "v"}}}}, 201);
  Send("POST", base, {{"metadata", {{"name", "b"}}}}, 201);
  // %3D is an escaped "=", so this asks for x=1. The next request gives just the key, which
  // matches objects that have the label with whatever value. Only "a" carries it.
  EXPECT_EQ(GetJson(base + "?labelSelector=x%3D1")["items"].size(), 1u);
  EXPECT_EQ(GetJson(base + "?labelSelector=x")["items"].size(), 1u);
  EXPECT_EQ(GetJson(base + "?fieldSelector=metadata.name%3Db")["items"].size(), 1u);
  // The set expression is never closed, so the selector cannot be parsed and the answer is 400,
  // not an empty list.
  EXPECT_EQ(GetJson(base + "?labelSelector=x%20in%20(", 400)["reason"], "BadRequest");
  // In a merge patch null removes a key: {"k":"v"} patched with k null and m "2" leaves exactly
  // {"m":"2"}.
  EXPECT_EQ(Send("PATCH", base + "/a", {{"data", {{"k", nullptr}, {"m", "2"}}}}, 200,
                 "application/merge-patch+json")["data"],
            json({{"m", "2"}}));
  EXPECT_EQ(Send("PATCH", base + "/a", json::parse(R"([{"op":"add","path":"/data/j","value":"3"}])"), 200,
                 "application/json-patch+json")["data"]["j"],
            "3");
  EXPECT_EQ(Send("PATCH", base + "/a", {{"data", {{"s", "4"}}}}, 200,
                 "application/strategic-merge-patch+json")["data"]["s"],
            "4");
  Send("PATCH", base + "/a", {{"data", {{"s", "4"}}}}, 415, "text/plain");
  // The patch is well formed but removes a path that does not exist, so it is 422, unlike the 415
  // for a patch type the server does not take.
  Send("PATCH", base + "/a", json::parse(R"([{"op":"remove","path":"/nope"}])"), 422, "application/json-patch+json");
  // Posted directly because Send serialises a JSON value and so cannot produce a broken body.
  auto r = Client()->Post(base.c_str(), "{not json", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  r = Client()->Post(base.c_str(), "\x0a\x02", "application/vnd.kubernetes.protobuf");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 415);
  json put = GetJson(base + "/a");
  // The object has been patched since it was created, so version "1" is out of date and the update
  // must be refused with 409 instead of overwriting newer data.
  put["metadata"]["resourceVersion"] = "1";
  EXPECT_EQ(Send("PUT", base + "/a", put, 409)["reason"], "Conflict");
  // The in-memory record keeps the request body even when the request was refused.
  EXPECT_EQ(json::parse(server->Requests().back().body)["metadata"]["resourceVersion"], "1");
  Send("DELETE", base + "/a", nullptr, 200);
  Send("DELETE", base + "/a", nullptr, 404);
  // Server-side apply creates, then merges.
  Send("PATCH", base + "/applied?fieldManager=helm", {{"metadata", {{"name", "applied"}}}, {"data", {{"a", "1"}}}},
       201, "application/apply-patch+yaml");
  EXPECT_EQ(GetJson(base + "/applied")["data"]["a"], "1");
}

TEST_F(ServerTest, WatchStreamsEvents) {
  const std::string base = "/api/v1/namespaces/default/configmaps";
  json first = Send("POST", base, {{"metadata", {{"name", "before"}}}}, 201);
  // Starting from this version leaves out the object just created; the watch reports what is
  // written after it.
  std::string rv = first["metadata"]["resourceVersion"];
  std::vector<json> events;
  // The request blocks until the server ends the watch after two seconds, so it runs on its own
  // thread. The events are read only after join, which is why the vector needs no lock.
  std::thread watcher([&] {
    std::string buffer;
    Client()->Get((base + "?watch=1&timeoutSeconds=2&labelSelector=w&resourceVersion=" + rv).c_str(),
                  [&](const char* data, size_t n) {
                    buffer.append(data, n);
                    size_t nl;
                    // A chunk may end in the middle of an event or hold several. Complete lines
                    // are parsed and removed, and an unfinished tail waits for the next chunk.
                    while ((nl = buffer.find('\n')) != std::string::npos) {
                      events.push_back(json::parse(buffer.substr(0, nl)));
                      buffer.erase(0, nl + 1);
                    }
                    return true;
                  });
  });
  // Gives the watch time to open, so that the writes below normally reach it live.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Send("POST", base, {{"metadata", {{"name", "a"}, {"labels", {{"w", "1"}}}}}}, 201);
  Send("POST", base, {{"metadata", {{"name", "unlabelled"}}}}, 201);
  Send("PATCH", base + "/a", {{"data", {{"k", "v"}}}}, 200, "application/merge-patch+json");
  // Removing the label takes the object out of the selected set, so this watcher sees a deletion
  // although the object still exists.
  Send("PATCH", base + "/a", {{"metadata", {{"labels", {{"w", nullptr}}}}}}, 200, "application/merge-patch+json");
  watcher.join();
  // Four writes give three events: "a" created, its data patched, its label removed. The
  // unlabelled object does not match the selector.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["type"], "ADDED");
  EXPECT_EQ(events[0]["object"]["kind"], "ConfigMap");
  EXPECT_EQ(events[1]["type"], "MODIFIED");
  EXPECT_EQ(events[2]["type"], "DELETED");  // stopped matching the selector

  // Without a resourceVersion the watch starts with the current objects.
  std::string body;
  Client()->Get((base + "?watch=true&timeoutSeconds=1&fieldSelector=metadata.name%3Dbefore").c_str(),
                [&](const char* d, size_t n) { body.append(d, n); return true; });
  EXPECT_EQ(json::parse(body.substr(0, body.find('\n')))["type"], "ADDED");

  // Compaction drops the event history, so the old version can no longer be continued. The watch
  // then reports code 410 as an ERROR event in the stream, which tells a client to list again.
  server->store().Compact();
  body.clear();
  Client()->Get((base + "?watch=1&resourceVersion=" + rv).c_str(),
                [&](const char* d, size_t n) { body.append(d, n); return true; });
  json err = json::parse(body.substr(0, body.find('\n')));
  EXPECT_EQ(err["type"], "ERROR");
  EXPECT_EQ(err["object"]["code"], 410);
}

// Helm 4's informers ask for watch-list: the initial objects, then the
// bookmark that ends them; without it their waits never start.
TEST_F(ServerTest, WatchListEndsTheInitialEventsWithABookmark) {
  const std::string base = "/api/v1/namespaces/default/configmaps";
  Send("POST", base, {{"metadata", {{"name", "one"}}}}, 201);
  Send("POST", base, {{"metadata", {{"name", "two"}}}}, 201);
  std::vector<json> events;
  std::string buffer;
  // The four-second limit leaves room for a bookmark on the idle watch after the initial events.
  Client()->Get((base + "?watch=1&sendInitialEvents=true&allowWatchBookmarks=true&resourceVersionMatch=NotOlderThan"
                        "&timeoutSeconds=4")
                    .c_str(),
                [&](const char* data, size_t n) {
                  buffer.append(data, n);
                  size_t nl;
                  while ((nl = buffer.find('\n')) != std::string::npos) {
                    events.push_back(json::parse(buffer.substr(0, nl)));
                    buffer.erase(0, nl + 1);
                  }
                  return true;
                });
  // At least four: two objects, the bookmark that closes the initial list and one idle bookmark.
  // Further idle bookmarks depend on timing.
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events[0]["type"], "ADDED");
  EXPECT_EQ(events[1]["type"], "ADDED");
  EXPECT_EQ(events[2]["type"], "BOOKMARK");
  EXPECT_EQ(events[2]["object"]["metadata"]["annotations"]["k8s.io/initial-events-end"], "true");
  // "two" was the last object written and comes second, so its version is also the point up to
  // which the initial list is complete.
  EXPECT_EQ(events[2]["object"]["metadata"]["resourceVersion"], events[1]["object"]["metadata"]["resourceVersion"]);
  // An idle watch that allows bookmarks gets plain ones now and then, which
  // is also how the server notices a client that went away.
  EXPECT_EQ(events[3]["type"], "BOOKMARK");
  EXPECT_FALSE(events[3]["object"]["metadata"].contains("annotations"));

  // The real server refuses watch-list without bookmarks.
  auto r = Client()->Get((base + "?watch=1&sendInitialEvents=true").c_str());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
}

TEST_F(ServerTest, FaultInjection) {
  FaultRule rule;
  rule.method = "GET";
  rule.path_regex = "/api/v1/namespaces/default/configmaps/.*";
  // With times left at 1 just the second match fails: the first request gets the ordinary 404 for
  // a missing object, the second 429, the third 404 again.
  rule.nth = 2;
  rule.code = 429;
  rule.reason = "TooManyRequests";
  rule.message = "slow down";
  rule.retry_after_seconds = 3;
  server->AddFault(rule);
  FaultRule garbage;
  // No method is set, so the rule applies to any; nth and times keep their defaults, so it hits
  // the first matching request.
  garbage.path_regex = "/api/v1/nodes";
  garbage.code = 502;
  garbage.raw_body = "<html>bad gateway</html>";
  server->AddFault(garbage);

  auto c = Client();
  EXPECT_EQ(c->Get("/api/v1/namespaces/default/configmaps/x")->status, 404);
  auto second = c->Get("/api/v1/namespaces/default/configmaps/x");
  EXPECT_EQ(second->status, 429);
  EXPECT_EQ(second->get_header_value("Retry-After"), "3");
  json st = json::parse(second->body);
  EXPECT_EQ(st["reason"], "TooManyRequests");
  EXPECT_EQ(st["details"]["retryAfterSeconds"], 3);
  EXPECT_EQ(c->Get("/api/v1/namespaces/default/configmaps/x")->status, 404);  // once only
  EXPECT_EQ(c->Get("/api/v1/namespaces")->status, 200);
  auto g = c->Get("/api/v1/nodes");
  EXPECT_EQ(g->status, 502);
  EXPECT_EQ(g->body, "<html>bad gateway</html>");

  // A slow answer: served after the delay, unless the client's timeout
  // parameter runs out first.
  FaultRule slow;
  // The pattern must match the whole path, so paths below the namespace are not slowed down. The
  // query is not part of the path, so the request with a timeout parameter still matches.
  slow.path_regex = "/api/v1/namespaces/default";
  // Zero keeps the rule active for both requests below; the default of 1 would be used up by the
  // first.
  slow.times = 0;
  slow.code = 200;
  slow.delay_ms = 1000;
  server->AddFault(slow);
  EXPECT_EQ(c->Get("/api/v1/namespaces/default")->status, 200);
  // The 200 ms timeout runs out before the 1000 ms delay, so the answer is 504; the request before
  // it had no timeout and was served once the delay had passed.
  auto cut = c->Get("/api/v1/namespaces/default?timeout=200ms");
  EXPECT_EQ(cut->status, 504);
  EXPECT_EQ(json::parse(cut->body)["reason"], "Timeout");
}

TEST_F(ServerTest, ServiceAccountTokenBecomesACredential) {
  Send("POST", "/api/v1/namespaces", {{"metadata", {{"name", "lumidor"}}}}, 201);
  // The Secret comes first: it is filled once its account exists.
  Send("POST", "/api/v1/namespaces/lumidor/secrets",
       {{"metadata", {{"name", "lumidor-secret"}, {"annotations", {{"kubernetes.io/service-account.name", "lumidor"}}}}},
        {"type", "kubernetes.io/service-account-token"}},
       201);
  // Six times the 50 ms token delay, so data still missing afterwards is due to the missing
  // account and not to the wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(GetJson("/api/v1/namespaces/lumidor/secrets/lumidor-secret").contains("data"));
  Send("POST", "/api/v1/namespaces/lumidor/serviceaccounts", {{"metadata", {{"name", "lumidor"}}}}, 201);
  json secret;
  // Polls for up to 400 times 50 ms, about 20 seconds plus request time, and stops as soon as the
  // token is there. A slow machine gets its time without slowing the normal run.
  for (int i = 0; i < 400; ++i) {
    secret = GetJson("/api/v1/namespaces/lumidor/secrets/lumidor-secret");
    if (secret.contains("data") && secret["data"].contains("token")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(secret["data"].contains("token"));
  EXPECT_EQ(*Base64Decode(secret["data"]["ca.crt"]), server->Certificates().ca_cert);
  EXPECT_EQ(*Base64Decode(secret["data"]["namespace"]), "lumidor");
  std::string token = *Base64Decode(secret["data"]["token"]);

  server->ClearRequests();
  EXPECT_EQ(Client(token)->Get("/api/v1/namespaces/lumidor/secrets")->status, 200);
  EXPECT_EQ(server->Requests().back().user, "system:serviceaccount:lumidor:lumidor");
  // Keeps everything up to and including the last dot and replaces the signature, so the claims
  // are genuine and just the signature check can fail.
  std::string forged = token.substr(0, token.rfind('.') + 1) + "AAAA";
  EXPECT_EQ(Client(forged)->Get("/api/v1/namespaces")->status, 401);
  Send("DELETE", "/api/v1/namespaces/lumidor/secrets/lumidor-secret", nullptr, 200);
  // The token's signature is still good, but it counts only as long as its Secret holds it;
  // deleting the Secret revokes it.
  EXPECT_EQ(Client(token)->Get("/api/v1/namespaces")->status, 401);
}

TEST_F(ServerTest, ClaimWithVolumeNameBinds) {
  Send("POST", "/api/v1/persistentvolumes",
       json::parse(R"({"metadata":{"name":"pv1"},"spec":{"capacity":{"storage":"1Gi"},"accessModes":["ReadWriteOnce"],
                       "hostPath":{"path":"/data"}}})"),
       201);
  Send("POST", "/api/v1/namespaces/default/persistentvolumeclaims",
       json::parse(R"({"metadata":{"name":"c1"},"spec":{"volumeName":"pv1","accessModes":["ReadWriteOnce"],
                       "resources":{"requests":{"storage":"1Gi"}}}})"),
       201);
  json claim, pv;
  // Waits until claim and volume both report Bound, as a client could read one before the other
  // has been updated.
  for (int i = 0; i < 400; ++i) {
    claim = GetJson("/api/v1/namespaces/default/persistentvolumeclaims/c1");
    pv = GetJson("/api/v1/persistentvolumes/pv1");
    if (claim["status"]["phase"] == "Bound" && pv["status"]["phase"] == "Bound") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(claim["status"]["phase"], "Bound");
  EXPECT_EQ(pv["status"]["phase"], "Bound");
  // The volume was posted without a claimRef, so this shows that binding wrote the claim's name
  // back into it.
  EXPECT_EQ(pv["spec"]["claimRef"]["name"], "c1");
}

TEST(ServerStartTest, PlainModeLoadsManifestsAndWritesKubeconfig) {
  // The ConfigMap comes before the namespace it lives in, so loading succeeds only if namespaces
  // are created first, whatever their place in the file.
  std::string manifest = WriteFile("objects.yaml", R"(
apiVersion: v1
kind: ConfigMap
metadata: {name: seeded, namespace: team}
data: {port: "8080", flag: "true"}
---
apiVersion: v1
kind: Namespace
metadata: {name: team}
)");
  Options o;
  o.tls = false;
  o.manifests = {manifest};
  auto s = Server::Start(o);
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ((*s)->Url().rfind("http://127.0.0.1:", 0), 0u);
  auto cm = (*s)->Get("v1", "ConfigMap", "team", "seeded");
  ASSERT_TRUE(cm) << cm.error().message;
  EXPECT_EQ((*cm)["data"]["port"], "8080");  // quoted scalars stay strings
  std::string kc = TempPath("kubeconfig");
  ASSERT_TRUE((*s)->WriteKubeconfig(kc, "team"));
  std::ifstream in(kc);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_NE(ss.str().find("namespace: team"), std::string::npos);
  EXPECT_NE(ss.str().find("server: " + (*s)->Url()), std::string::npos);
  httplib::Client c((*s)->Url());
  // No token was set in the options, so this is the one the server generated at start.
  c.set_bearer_token_auth((*s)->Token().c_str());
  EXPECT_EQ(c.Get("/api/v1/namespaces/team/configmaps/seeded")->status, 200);
  (*s)->Stop();

  Options bad;
  bad.tls = false;
  // The bracket is never closed, so the YAML cannot be parsed. Start must return an error that
  // names the file, since several manifests may be given.
  bad.manifests = {WriteFile("bad.yaml", "kind: [unclosed")};
  auto b = Server::Start(bad);
  ASSERT_FALSE(b);
  EXPECT_NE(b.error().message.find("bad.yaml"), std::string::npos) << b.error().message;
  // A file that does not exist must fail the start as well, not be skipped.
  bad.manifests = {TempPath("missing.yaml")};
  EXPECT_FALSE(Server::Start(bad));
}

}  // namespace
}  // namespace lumadm::kubesim
