/*
 * Drives Transport against a local FakeServer and checks what the server received, then runs
 * credential plugins written as shell scripts. Tests that need credentials start from TlsSettings,
 * since Transport attaches them only over TLS; the others fill in a Settings with the plain server
 * URL. A request is sent with Do and then read back from server.Requests(). Where a cache age or a
 * retry wait matters, a FakeClock stands in for the system clock, so time moves without real
 * waiting. Two of the plugin tests count runs in a file beside the script, which shows when a
 * credential was fetched again.
 */
#include "kube/transport.h"

#include <gtest/gtest.h>

#include "kube/exec_plugin.h"
#include <re2/re2.h>

#include "kube/testing.h"
#include "tests/support/temp_dir.h"

namespace lumadm::kube {
namespace {
using testing::FakeServer;
using ::lumadm::testing::TempDir;
using testing::TestCerts;

// Trusts the test CA, so the server's certificate verifies. No client certificate or token is set;
// each test adds its own.
Settings TlsSettings(const FakeServer& server) {
  Settings s;
  s.server = server.Url();
  s.ca_file = TestCerts().ca;
  return s;
}

// Leaves the status unset, which httplib sends as 200. Enough for tests that only look at the
// request.
void AnswerJson(FakeServer& server) {
  server.Handle([](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
}

TEST(Transport, HeadersOverTls) {
  FakeServer server(true);
  AnswerJson(server);
  Settings s = TlsSettings(server);
  s.token = "secret-token";
  s.impersonate_user = "bob";
  s.impersonate_uid = "u-1";
  s.impersonate_groups = {"devs", "ops"};
  // The key holds two characters that EscapeHeaderKey must escape: '/' becomes %2F, and '%'
  // becomes %25 because it is the escape sign itself. Two values under one key must give two
  // headers of the same name.
  s.impersonate_extra = {{"scopes/x%", {"a", "b"}}};
  s.timeout = std::chrono::seconds(90);
  s.user_agent = DefaultUserAgent();
  Transport t(s);
  auto r = t.Do({.method = "GET", .path = "/api/v1/pods?labelSelector=a%3Db"});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200);
  auto seen = server.Requests().back();
  EXPECT_EQ(seen.Header("authorization"), "Bearer secret-token");
  EXPECT_EQ(seen.Header("impersonate-user"), "bob");
  EXPECT_EQ(seen.Header("impersonate-uid"), "u-1");
  // Each group travels in a header of its own, in the order of the settings, not joined by commas.
  EXPECT_EQ(seen.Headers("impersonate-group"), (std::vector<std::string>{"devs", "ops"}));
  // The escape is sent as %2F; the lookup spells it in lower case, as header names do not depend
  // on case. On a mismatch the lambda lists the names that did arrive.
  EXPECT_EQ(seen.Headers("impersonate-extra-scopes%2fx%25"), (std::vector<std::string>{"a", "b"})) << [&] {
    std::string all;
    for (auto& [k, v] : seen.headers) all += k + "; ";
    return all;
  }();
  EXPECT_TRUE(RE2::FullMatch(seen.Header("user-agent"), R"(lumadm/v\d+\.\d+\.\d+ \(linux/\w+\) kubernetes/unknown)"))
      << seen.Header("user-agent");
  EXPECT_NE(seen.Header("accept-encoding").find("gzip"), std::string::npos);
  // The path already carried a '?', so the timeout is appended with '&'. 90 s is written as the Go
  // duration 1m30s, and the query is seen decoded: a%3Db reads a=b.
  EXPECT_EQ(seen.query, "labelSelector=a=b&timeout=1m30s");
}

// The token is set on purpose: over plain HTTP, Once skips the whole credentials block, so no
// Authorization header may appear.
TEST(Transport, CompressionOffAndNoCredentialsOverPlainHttp) {
  FakeServer server(false);
  AnswerJson(server);
  Settings s;
  s.server = server.Url();
  s.token = "secret-token";
  s.disable_compression = true;
  Transport t(s);
  ASSERT_TRUE(t.Do({.path = "/api", .discovery = true}));
  auto seen = server.Requests().back();
  EXPECT_EQ(seen.Header("authorization"), "");
  EXPECT_EQ(seen.Header("accept-encoding").find("gzip"), std::string::npos);
  EXPECT_EQ(seen.query, "timeout=32s");  // discovery's own limit when none is set
}

TEST(Transport, TokenFileIsReReadAndWins) {
  FakeServer server(true);
  AnswerJson(server);
  TempDir dir;
  Settings s = TlsSettings(server);
  s.token = "static";
  // The trailing newline must be trimmed before the token goes into the header: "first\n" is sent
  // as "Bearer first".
  s.token_file = dir.Write("token", "first\n");
  FakeClock clock;
  Transport t(s, clock);
  ASSERT_TRUE(t.Do({.path = "/a"}));
  // The clock has not moved since the first read, so the new content must not show in the next
  // request.
  dir.Write("token", "second");
  ASSERT_TRUE(t.Do({.path = "/b"}));
  // The age must exceed one minute for a new read; at exactly 60 s the cached token would still be
  // served.
  clock.Advance(std::chrono::seconds(61));
  ASSERT_TRUE(t.Do({.path = "/c"}));
  auto seen = server.Requests();
  EXPECT_EQ(seen[0].Header("authorization"), "Bearer first");
  EXPECT_EQ(seen[1].Header("authorization"), "Bearer first");  // cached for a minute
  EXPECT_EQ(seen[2].Header("authorization"), "Bearer second");
}

// The first two calls are answered 429 and the third 200, so one Do makes three requests.
TEST(Transport, RetryAfterOn429) {
  FakeServer server(false);
  int calls = 0;
  server.Handle([&](const httplib::Request&, httplib::Response& res) {
    if (++calls < 3) {
      res.status = 429;
      res.set_header("Retry-After", "3");
      res.set_content(R"({"kind":"Status","status":"Failure","reason":"TooManyRequests","code":429})", "application/json");
      return;
    }
    res.set_content("{}", "application/json");
  });
  Settings s;
  s.server = server.Url();
  FakeClock clock;
  auto start = clock.Now();
  Transport t(s, clock);
  // A POST is repeated like a GET: the retry looks at the status and the Retry-After header, not
  // at the method, and the same body is sent again.
  auto r = t.Do({.method = "POST", .path = "/x", .body = "{}"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(calls, 3);
  // Two waits of 3 s each, both under the 10 s cap. They pass on the fake clock only.
  EXPECT_EQ(clock.Now() - start, std::chrono::seconds(6));
}

TEST(Transport, ClientCertificatesAndServerName) {
  FakeServer server(true, /*want_client_cert=*/true);
  AnswerJson(server);
  const auto& certs = TestCerts();
  // Each case edits a fresh TlsSettings. Its ok is true when the request must end in a 200; an
  // error from Do and any other status both count as refused.
  struct Case {
    const char* name;
    std::function<void(Settings&)> set;
    bool ok;
  };
  const Case cases[] = {
      {"cert and key files", [&](Settings& s) { s.cert_file = certs.client_cert; s.key_file = certs.client_key; }, true},
      {"cert and key data",
       [&](Settings& s) {
         // The PEM text itself goes into the settings here, which Once passes on apart from the
         // file paths.
         s.cert_data = ::lumadm::testing::ReadFile(certs.client_cert);
         s.key_data = ::lumadm::testing::ReadFile(certs.client_key);
       },
       true},
      {"no client cert", [](Settings&) {}, false},
      {"tls-server-name matches a certificate name",
       [&](Settings& s) {
         s.cert_file = certs.client_cert;
         s.key_file = certs.client_key;
         // Replaces the name the server's certificate is checked against, while the connection
         // still goes to the address in the URL.
         s.tls_server_name = "kube.test";
       },
       true},
      {"tls-server-name the certificate lacks",
       [&](Settings& s) {
         s.cert_file = certs.client_cert;
         s.key_file = certs.client_key;
         s.tls_server_name = "other.test";
       },
       false},
      {"unknown CA", [&](Settings& s) { s.ca_file.clear(); s.cert_file = certs.client_cert; s.key_file = certs.client_key; }, false},
      {"insecure", [&](Settings& s) { s.ca_file.clear(); s.insecure_skip_tls_verify = true; s.cert_file = certs.client_cert; s.key_file = certs.client_key; }, true},
  };
  for (const auto& c : cases) {
    Settings s = TlsSettings(server);
    c.set(s);
    // A new Transport for each case brings a new http::Client, so a connection kept alive from an
    // earlier case cannot hide a handshake that should fail.
    Transport t(s);
    auto r = t.Do({.path = "/version"});
    EXPECT_EQ(bool(r) && r->status == 200, c.ok) << c.name << (r ? "" : ": " + r.error().message);
  }
  // With a server name the Host header still names the real address.
  EXPECT_EQ(server.Requests().back().Header("host"), "127.0.0.1:" + std::to_string(server.port()));
}

// A credential plugin written as a shell script.
std::string Plugin(const TempDir& dir, const std::string& body) {
  // Mode 0700 lets the script be executed. The file name is fixed, so a second call with the same
  // directory replaces the earlier script.
  return dir.Write("plugin.sh", "#!/bin/sh\n" + body, std::filesystem::perms(0700));
}

// The first run of the plugin gives tok-1, which the server answers with 401. Do then calls Once
// with refresh_credentials set, the plugin runs again and gives tok-2, and that request succeeds.
TEST(ExecPlugin, TokenEnvironmentAndRerunAfter401) {
  TempDir dir;
  // The count is kept in a file because each run is a new process. The script also saves the
  // environment it was given, for the checks at the end.
  std::string plugin = Plugin(dir, R"(n=$(cat "$0.count" 2>/dev/null || echo 0); n=$((n+1)); echo $n > "$0.count"
printf '%s' "$KUBERNETES_EXEC_INFO" > "$0.info"; echo "$EXTRA" > "$0.env"
echo '{"apiVersion":"client.authentication.k8s.io/v1beta1","kind":"ExecCredential","status":{"token":"tok-'$n'"}}'
)");
  FakeServer server(true);
  server.Handle([](const httplib::Request& req, httplib::Response& res) {
    res.status = req.get_header_value("Authorization") == "Bearer tok-1" ? 401 : 200;
    res.set_content("{}", "application/json");
  });
  Settings s = TlsSettings(server);
  s.exec = ExecConfig{plugin, {}, {{"EXTRA", "from-env"}}, "client.authentication.k8s.io/v1beta1", "", true, "Never"};
  s.exec_cluster.server = s.server;
  s.exec_cluster.certificate_authority_data = "CA";
  s.exec_cluster.config = {{"audience", "x"}};
  Transport t(s);
  auto r = t.Do({.path = "/api"});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200);
  auto seen = server.Requests();
  // Exactly two requests: the refused one and its single repeat.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].Header("authorization"), "Bearer tok-2");
  auto info = nlohmann::json::parse(::lumadm::testing::ReadFile(plugin + ".info"));
  EXPECT_EQ(info["apiVersion"], "client.authentication.k8s.io/v1beta1");
  EXPECT_EQ(info["kind"], "ExecCredential");
  EXPECT_EQ(info["spec"]["interactive"], false);
  EXPECT_EQ(info["spec"]["cluster"]["server"], s.server);
  // The settings hold the raw bytes "CA"; the plugin gets them in base64, Q0E=.
  EXPECT_EQ(info["spec"]["cluster"]["certificate-authority-data"], "Q0E=");
  EXPECT_EQ(info["spec"]["cluster"]["config"]["audience"], "x");
  EXPECT_EQ(::lumadm::testing::ReadFile(plugin + ".env"), "from-env\n");
}

// Calls RunExecPlugin directly, without a server, and checks the start of the message for each way
// a plugin can fail.
TEST(ExecPlugin, FailuresAreClear) {
  TempDir dir;
  const std::string v1b1 = "client.authentication.k8s.io/v1beta1";
  struct Case {
    const char* name;
    std::string script;  // empty: a command that does not exist
    std::string want;
  };
  const Case cases[] = {
      {"missing command", "",
       "exec: executable no-such-plugin-xyz not found\n\nIt looks like you are trying to use a client-go credential "
       "plugin that is not installed."},
      {"exit code", "exit 3", "exec: executable " + dir.path() + "/plugin.sh failed with exit code 3"},
      {"garbage", "echo not json", "decoding stdout: the output of"},
      {"other version", R"(echo '{"apiVersion":"client.authentication.k8s.io/v1","kind":"ExecCredential","status":{"token":"t"}}')",
       "exec plugin is configured to use API version client.authentication.k8s.io/v1beta1, plugin returned version "
       "client.authentication.k8s.io/v1"},
      {"no status", R"(echo '{"apiVersion":"client.authentication.k8s.io/v1beta1","kind":"ExecCredential"}')",
       "exec plugin didn't return a status field"},
      {"cert without key",
       R"(echo '{"apiVersion":"client.authentication.k8s.io/v1beta1","kind":"ExecCredential","status":{"clientCertificateData":"x"}}')",
       "exec plugin returned only certificate or key, not both"},
      {"empty status", R"(echo '{"apiVersion":"client.authentication.k8s.io/v1beta1","kind":"ExecCredential","status":{}}')",
       "exec plugin didn't return a token or cert/key pair"},
      // Read as absent, a token of another type was reported as missing.
      {"token is a number",
       R"(echo '{"apiVersion":"client.authentication.k8s.io/v1beta1","kind":"ExecCredential","status":{"token":5}}')",
       "decoding stdout: the status " + dir.path() + "/plugin.sh returned: \"token\" is a number, not a string"},
  };
  for (const auto& c : cases) {
    // A case without a script names a command that does not exist. The install hint carries
    // terminal escape sequences around "install-it".
    ExecConfig x{c.script.empty() ? "no-such-plugin-xyz" : Plugin(dir, c.script + "\n"), {}, {}, v1b1,
                 "Run \x1b[1minstall-it\x1b[0m", false, "Never"};
    auto r = RunExecPlugin(x, {});
    // Stops the test here, because the next lines read r.error(), which exists only on failure.
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().message.starts_with(c.want)) << c.name << ": " << r.error().message;
    if (c.script.empty()) {
      // The hint ends the message with its escape sequences removed.
      EXPECT_TRUE(r.error().message.ends_with("\n\nRun install-it")) << r.error().message;
    }
  }
}

// Both calls pass false for refresh_credentials, yet the count goes from 1 to 2: the expiry time
// in the past is what makes the script run again. No server is contacted.
TEST(ExecPlugin, ExpiryIsHonoured) {
  TempDir dir;
  std::string plugin = Plugin(dir, R"(n=$(cat "$0.count" 2>/dev/null || echo 0); n=$((n+1)); echo $n > "$0.count"
echo '{"apiVersion":"client.authentication.k8s.io/v1","kind":"ExecCredential","status":{"token":"t'$n'","expirationTimestamp":"2001-01-01T00:00:00Z"}}'
)");
  Settings s;
  s.server = "https://expiry.test";
  s.exec = ExecConfig{plugin, {}, {}, "client.authentication.k8s.io/v1", "", false, "Never"};
  EXPECT_EQ(ExecCredentialFor(s, false)->token, "t1");
  EXPECT_EQ(ExecCredentialFor(s, false)->token, "t2");  // already expired: run again
}

}  // namespace
}  // namespace lumadm::kube
