/*
 * Checks kubeconfig parsing and loading on inline texts and on files in temporary directories,
 * with no API server. The load tests set KUBECONFIG and HOME through ScopedEnv, then go through
 * the file chain, the reader and the merge. The parse tests call ParseKubeConfig directly with a
 * text, a name for messages and a base directory for relative paths. The two shared documents
 * overlap in cow-cluster and red-user, so a merged result shows which file supplied an entry.
 * Failures are judged by message text, sometimes only by its start or a part of it.
 */
#include "kube/kubeconfig.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "kube/testing.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace lumadm::kube {
namespace {
using ::lumadm::testing::ScopedEnv;
using ::lumadm::testing::TempDir;

// The merge vectors of kubectl's own documentation example.
constexpr const char* kFile1 = R"(
clusters:
- name: cow-cluster
  cluster: {server: "http://cow.org:8080"}
users:
- name: red-user
  user: {token: red-token}
contexts:
- name: federal-context
  context: {cluster: cow-cluster, user: red-user, namespace: hammer-ns}
)";
// Collides with kFile1 on cow-cluster and red-user, and sets fields there that kFile1 leaves out,
// so a field-by-field merge would show up. Its current-context names a context that only kFile1
// defines.
constexpr const char* kFile2 = R"(
clusters:
- name: cow-cluster
  cluster: {server: "http://a-different-cow.org", insecure-skip-tls-verify: true, disable-compression: true}
- name: donkey-cluster
  cluster: {server: "http://donkey.org:8080"}
users:
- name: red-user
  user: {token: a-different-red-token, username: extra}
- name: yellow-user
  user: {token: yellow-token}
current-context: federal-context
)";

TEST(KubeConfigLoad, FirstFileWinsPerKeyAndFirstCurrentContext) {
  TempDir dir;
  std::string f1 = dir.Write("one", kFile1), f2 = dir.Write("two", kFile2);
  // The list repeats f1, has an empty element between the double colons and ends in a path that
  // does not exist. The chain drops the repeat and the empty element but keeps the missing path;
  // skipping that one is left to the load.
  ScopedEnv env({{"KUBECONFIG", f1 + ":" + f2 + ":" + f1 + "::" + dir.path() + "/missing"}});
  EXPECT_EQ(KubeConfigChain(""), (std::vector<std::string>{f1, f2, dir.path() + "/missing"}));
  auto cfg = LoadKubeConfig("");
  ASSERT_TRUE(cfg) << cfg.error().message;
  EXPECT_EQ(cfg->clusters.at("cow-cluster").server, "http://cow.org:8080");
  // The second file sets this flag and the next to true. False here means the whole entry came
  // from the first file, including the fields it never mentions.
  EXPECT_FALSE(cfg->clusters.at("cow-cluster").insecure_skip_tls_verify);
  EXPECT_FALSE(cfg->clusters.at("cow-cluster").disable_compression);
  EXPECT_TRUE(cfg->clusters.contains("donkey-cluster"));
  EXPECT_EQ(cfg->users.at("red-user").token, "red-token");
  EXPECT_EQ(cfg->users.at("red-user").username, "");  // not merged in from the second file
  EXPECT_TRUE(cfg->users.contains("yellow-user"));
  // kFile1 has no current-context, so the first non-empty value is the one in the second file.
  EXPECT_EQ(cfg->current_context, "federal-context");
}

TEST(KubeConfigLoad, ExplicitPathAloneAndMissingExplicitFileFails) {
  TempDir dir;
  std::string f1 = dir.Write("one", kFile1), f2 = dir.Write("two", kFile2);
  // KUBECONFIG names a readable file, so consulting it despite the explicit path would show as
  // donkey-cluster or a current-context below.
  ScopedEnv env({{"KUBECONFIG", f2}});
  auto cfg = LoadKubeConfig(f1);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->current_context, "");  // the env file's current-context is not used
  EXPECT_FALSE(cfg->clusters.contains("donkey-cluster"));

  // The same absent file would be skipped in a KUBECONFIG list; named explicitly it is an error.
  auto missing = LoadKubeConfig(dir.path() + "/nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "stat " + dir.path() + "/nope: no such file or directory");
}

TEST(KubeConfigLoad, HomeDefaultAndNothingFound) {
  TempDir home;
  // HOME points at an empty temporary directory, which also keeps the real configuration of
  // whoever runs the test out of the result.
  ScopedEnv env({{"KUBECONFIG", std::nullopt}, {"HOME", home.path()}});
  // Starts as true, so the false expected below must have been written by the load itself.
  bool found = true;
  auto none = LoadKubeConfig("", &found);
  ASSERT_TRUE(none);
  EXPECT_FALSE(found);
  // Only the file is new; the environment stays as it was, so the second load differs from the
  // first by this alone.
  home.Write(".kube/config", kFile1);
  auto cfg = LoadKubeConfig("", &found);
  ASSERT_TRUE(cfg);
  EXPECT_TRUE(found);
  EXPECT_TRUE(cfg->contexts.contains("federal-context"));
}

TEST(KubeConfigParse, RelativePathsResolveAgainstTheDefiningFile) {
  // Everything relative here is resolved against /home/me/.kube, the directory passed as the last
  // argument; no such files need to exist.
  auto cfg = ParseKubeConfig(R"(
clusters:
- name: c
  cluster: {server: "https://x", certificate-authority: certs/ca.crt}
users:
- name: u
  user:
    client-certificate: ../u.crt
    client-key: /abs/u.key
    tokenFile: tok
    exec: {command: ./bin/plugin, apiVersion: client.authentication.k8s.io/v1beta1, args: null, env: null}
- name: bare
  user:
    exec: {command: aws, apiVersion: client.authentication.k8s.io/v1beta1}
)",
                             "cfg", "/home/me/.kube");
  ASSERT_TRUE(cfg) << cfg.error().message;
  EXPECT_EQ(cfg->clusters.at("c").certificate_authority, "/home/me/.kube/certs/ca.crt");
  const KubeUser& u = cfg->users.at("u");
  // The ".." is folded away: /home/me/.kube/../u.crt becomes /home/me/u.crt.
  EXPECT_EQ(u.client_certificate, "/home/me/u.crt");
  EXPECT_EQ(u.client_key, "/abs/u.key");
  EXPECT_EQ(u.token_file, "/home/me/.kube/tok");
  // A command with a slash in it is treated as a path and resolved like the other files, unlike
  // the bare name checked below.
  EXPECT_EQ(u.exec->command, "/home/me/.kube/bin/plugin");
  // An explicit null for args or env reads as an empty list, not as a type error.
  EXPECT_TRUE(u.exec->args.empty());
  EXPECT_EQ(cfg->users.at("bare").exec->command, "aws");  // left for a PATH lookup
}

TEST(KubeConfigParse, DataFieldsAndExtensions) {
  auto cfg = ParseKubeConfig(R"(
clusters:
- name: c
  cluster:
    server: https://x
    certificate-authority-data: aGVsbG8=
    extensions:
    - name: client.authentication.k8s.io/exec
      extension: {audience: me}
users:
- name: u
  user:
    as: bob
    as-groups: [g1, g2]
    as-user-extra: {scopes: [a, b]}
    exec:
      command: p
      apiVersion: client.authentication.k8s.io/v1
      interactiveMode: Never
      provideClusterInfo: true
      env: [{name: A, value: "1"}]
)",
                             "cfg", "/d");
  ASSERT_TRUE(cfg) << cfg.error().message;
  EXPECT_EQ(cfg->clusters.at("c").certificate_authority_data, "hello");
  // Only the inner extension value is kept, without the name that selected it from the list.
  EXPECT_EQ(cfg->clusters.at("c").exec_extension, nlohmann::json({{"audience", "me"}}));
  const KubeUser& u = cfg->users.at("u");
  EXPECT_EQ(u.as_groups, (std::vector<std::string>{"g1", "g2"}));
  EXPECT_EQ(u.as_user_extra.at("scopes"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(u.exec->provide_cluster_info);
  // Each name/value map becomes a pair, and the list order is kept.
  EXPECT_EQ(u.exec->env, (std::vector<std::pair<std::string, std::string>>{{"A", "1"}}));
}

TEST(KubeConfigParse, BadInputIsAClearError) {
  struct Case {
    const char* name;
    const char* text;
    const char* want;
  };
  // One extension list written out in full: the loop adds 200,001 values and the closing line one
  // more, so 200,002 in all, just over the limit of 200,000 named in the expected message.
  std::string plain_values =
      "clusters:\n- name: c\n  cluster:\n    extensions:\n    - name: client.authentication.k8s.io/exec\n"
      "      extension: [";
  for (int i = 0; i < 200'001; ++i) plain_values += "v,";
  plain_values += "v]\n";
  std::string deep = "clusters: " + std::string(3000, '[') + std::string(3000, ']') + "\n";
  // Each wanted text is matched as a prefix. That lets the "not yaml" case leave out the YAML
  // reader's own wording after the file name.
  const Case cases[] = {
      {"duplicate cluster", "clusters:\n- name: a\n  cluster: {server: x}\n- name: a\n  cluster: {server: y}\n",
       "error loading config file \"f\": error converting *[]NamedCluster into *map[string]*api.Cluster: duplicate "
       "name \"a\" in list"},
      {"duplicate user", "users:\n- name: u\n- name: u\n",
       "error loading config file \"f\": error converting *[]NamedAuthInfo into *map[string]*api.AuthInfo: duplicate "
       "name \"u\" in list"},
      {"not yaml", "clusters: [unclosed\n", "error loading config file \"f\": "},
      {"not a map", "- a\n- b\n", "error loading config file \"f\": the document is not a map"},
      {"bad bool", "clusters:\n- name: a\n  cluster: {insecure-skip-tls-verify: maybe}\n",
       "error loading config file \"f\": cluster \"a\": field \"insecure-skip-tls-verify\" must be true or false"},
      {"bad base64", "users:\n- name: u\n  user: {client-key-data: '***'}\n",
       "error loading config file \"f\": user \"u\": field \"client-key-data\" is not valid base64"},
      {"list where map", "contexts: {a: b}\n", "error loading config file \"f\": field \"contexts\" must be a list"},
      // A few hundred bytes of aliases standing for a billion values.
      {"alias bomb in an extension",
       "clusters:\n- name: c\n  cluster:\n    extensions:\n    - name: client.authentication.k8s.io/exec\n"
       "      extension:\n        a: &a [x,x,x,x,x,x,x,x,x]\n        b: &b [*a,*a,*a,*a,*a,*a,*a,*a,*a]\n"
       "        c: &c [*b,*b,*b,*b,*b,*b,*b,*b,*b]\n        d: &d [*c,*c,*c,*c,*c,*c,*c,*c,*c]\n"
       "        e: &e [*d,*d,*d,*d,*d,*d,*d,*d,*d]\n        f: &f [*e,*e,*e,*e,*e,*e,*e,*e,*e]\n"
       "        g: &g [*f,*f,*f,*f,*f,*f,*f,*f,*f]\n        h: &h [*g,*g,*g,*g,*g,*g,*g,*g,*g]\n",
       "error loading config file \"f\": cluster \"c\": an extension expands to more than 200000 values (excessive "
       "aliasing)"},
      // As many values without a single alias: not called aliasing.
      {"too many plain values in an extension", plain_values.c_str(),
       "error loading config file \"f\": cluster \"c\": an extension holds more than 200000 values"},
      {"nested past the reader's depth", deep.c_str(), "error loading config file \"f\": yaml: line 1: nested too deeply"},
  };
  for (const auto& c : cases) {
    // The name "f" is what the messages quote as the config file; nothing is read from disk.
    auto cfg = ParseKubeConfig(c.text, "f", "/d");
    ASSERT_FALSE(cfg) << c.name;
    EXPECT_TRUE(cfg.error().message.starts_with(c.want)) << c.name << ": " << cfg.error().message;
  }
  EXPECT_TRUE(ParseKubeConfig("", "f", "/d"));  // an empty file is an empty config
}

// Files that are not kubeconfigs get the true reason, and a pipe never blocks.
TEST(KubeConfigLoad, RefusesWhatIsNotARegularFile) {
  TempDir dir;
  std::string fifo = dir.path() + "/fifo", loop = dir.path() + "/loop";
  // Nobody ever opens the writing end, so a plain blocking open of this pipe for reading would
  // hang the test instead of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The link points at itself, so following it can never reach a file and the system gives up with
  // its own error.
  std::filesystem::create_symlink(loop, loop);
  struct Case {
    std::string path, want;
  } cases[] = {
      {fifo, "error loading config file \"" + fifo + "\": " + fifo + " is not a regular file"},
      {loop, "stat " + loop + ": Too many levels of symbolic links"},
      {dir.path(), "read " + dir.path() + ": is a directory"},
      {dir.path() + "/missing", "stat " + dir.path() + "/missing: no such file or directory"},
  };
  for (const auto& c : cases) {
    auto cfg = LoadKubeConfigFile(c.path);
    ASSERT_FALSE(cfg) << c.path;
    // Searched for anywhere in the message, so a prefix added around the reason does not matter.
    EXPECT_NE(cfg.error().message.find(c.want), std::string::npos) << cfg.error().message;
  }
}

}  // namespace
}  // namespace lumadm::kube
