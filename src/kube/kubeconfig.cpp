/*
 * Reads kubeconfig files into KubeConfig values and merges them. LoadKubeConfig walks the files
 * named by KubeConfigChain, LoadKubeConfigFile checks and reads each one, and ParseKubeConfig
 * turns its text into clusters, users and contexts. Inside the parser, problems travel as
 * ParseError exceptions: NamedList adds the entry's name and ParseKubeConfig turns them into a
 * Result with the file's name, so none reach a caller. Relative paths are resolved while parsing,
 * because after the merge the folder an entry came from is no longer known.
 */
#include "kube/kubeconfig.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

#include "kube/encoding.h"
#include "util/strings.h"

namespace lumadm::kube {
namespace fs = std::filesystem;

namespace {

// A parse problem inside one document; the loader adds the file name.
struct ParseError {
  // Says only what is wrong with the field; the place is put in front on the way out, as in: user
  // "admin": field "exec" must be a map.
  std::string message;
};

// A file can be endless.
constexpr uintmax_t kMaxFileSize = 64 * 1024 * 1024;

// An extension as JSON (it is handed to the credential plugin), within the
// bounds of the one YAML reader of the whole document.
nlohmann::json ExtensionToJson(const YAML::Node& node, YamlReader& reader) {
  // The reader's budget runs on from one extension to the next, so many modest extensions are
  // bounded together, not one by one.
  auto j = reader.ToJson(node, "an extension");
  if (!j) throw ParseError{j.error().message};
  return std::move(*j);
}

// A missing key and an explicit null both read as "". Any scalar is taken as written, so an
// unquoted 123 gives "123"; only lists and maps are refused. Looking up a key in a const node does
// not add it.
std::string Str(const YAML::Node& map, const char* key) {
  YAML::Node v = map[key];
  if (!v || v.IsNull()) return "";
  if (!v.IsScalar()) throw ParseError{fmt::format("field \"{}\" must be a string", key)};
  return v.Scalar();
}

bool Bool(const YAML::Node& map, const char* key) {
  YAML::Node v = map[key];
  if (!v || v.IsNull()) return false;
  bool out = false;
  // yaml-cpp's conversion also takes spellings such as yes and on. A list or map has no scalar
  // text, so the message shows "" for it.
  if (!v.IsScalar() || !YAML::convert<bool>::decode(v, out))
    throw ParseError{fmt::format("field \"{}\" must be true or false, not \"{}\"", key, v.IsScalar() ? v.Scalar() : "")};
  return out;
}

std::vector<std::string> StrList(const YAML::Node& map, const char* key) {
  std::vector<std::string> out;
  YAML::Node v = map[key];
  if (!v || v.IsNull()) return out;
  if (!v.IsSequence()) throw ParseError{fmt::format("field \"{}\" must be a list", key)};
  for (const auto& item : v) {
    if (!item.IsScalar()) throw ParseError{fmt::format("field \"{}\" must be a list of strings", key)};
    out.push_back(item.Scalar());
  }
  return out;
}

// Returns the decoded bytes, not the base64 text. An absent or empty field gives "" without being
// decoded.
std::string Data(const YAML::Node& map, const char* key) {
  std::string text = Str(map, key);
  if (text.empty()) return "";
  auto decoded = Base64Decode(text);
  if (!decoded) throw ParseError{fmt::format("field \"{}\" is not valid base64", key)};
  return *decoded;
}

// Relative paths in a stanza are relative to the file that defined it.
std::string Resolve(const std::string& path, const std::string& dir) {
  // With dir "/etc/kube", "../pki/ca.crt" becomes "/etc/pki/ca.crt". The work is purely on the
  // text, so the file need not exist, and an empty path stays empty instead of turning into the
  // folder itself.
  if (path.empty() || dir.empty() || fs::path(path).is_absolute()) return path;
  return (fs::path(dir) / path).lexically_normal().string();
}

// Named lists ("clusters", "users", "contexts") into a map; duplicates are
// refused as kubectl does.
template <typename T, typename F>
void NamedList(const YAML::Node& root, const char* list, const char* item, const char* go_type, std::map<std::string, T>& out,
               F parse) {
  // An absent or null list is allowed and leaves the map empty.
  YAML::Node v = root[list];
  if (!v || v.IsNull()) return;
  if (!v.IsSequence()) throw ParseError{fmt::format("field \"{}\" must be a list", list)};
  for (const auto& entry : v) {
    if (!entry.IsMap()) throw ParseError{fmt::format("entries of \"{}\" must be maps", list)};
    std::string name = Str(entry, "name");
    // An entry without a name is stored under "", so a second unnamed entry in the same list is a
    // duplicate too.
    if (out.contains(name))
      throw ParseError{fmt::format("error converting *[]Named{} into *map[string]*api.{}: duplicate name \"{}\" in list",
                                   go_type, go_type, name)};
    YAML::Node body = entry[item];
    if (body && !body.IsNull() && !body.IsMap())
      throw ParseError{fmt::format("\"{}\" of {} \"{}\" must be a map", item, list, name)};
    // A missing or null body is parsed as an empty map, so the entry still exists, with default
    // fields. Errors from the body are caught here because only this level knows which entry it
    // belongs to.
    try {
      out.emplace(name, parse(body ? body : YAML::Node(YAML::NodeType::Map)));
    } catch (const ParseError& e) {
      throw ParseError{fmt::format("{} \"{}\": {}", item, name, e.message)};
    }
  }
}

KubeCluster ParseCluster(const YAML::Node& n, const std::string& dir, YamlReader& reader) {
  KubeCluster c;
  c.server = Str(n, "server");
  c.tls_server_name = Str(n, "tls-server-name");
  c.insecure_skip_tls_verify = Bool(n, "insecure-skip-tls-verify");
  c.certificate_authority = Resolve(Str(n, "certificate-authority"), dir);
  c.certificate_authority_data = Data(n, "certificate-authority-data");
  c.proxy_url = Str(n, "proxy-url");
  c.disable_compression = Bool(n, "disable-compression");
  YAML::Node ext = n["extensions"];
  // Extensions that are not a list are ignored, and so are entries with other names; those are
  // never converted and cost nothing from the reader's budget. If the exec name occurs twice, the
  // later entry wins.
  if (ext && ext.IsSequence()) {
    for (const auto& e : ext) {
      if (e.IsMap() && Str(e, "name") == "client.authentication.k8s.io/exec" && e["extension"])
        c.exec_extension = ExtensionToJson(e["extension"], reader);
    }
  }
  return c;
}

ExecConfig ParseExec(const YAML::Node& n, const std::string& dir) {
  ExecConfig x;
  x.command = Str(n, "command");
  // A bare command is looked up on PATH; one with a separator is a path.
  if (x.command.find('/') != std::string::npos) x.command = Resolve(x.command, dir);
  x.args = StrList(n, "args");
  YAML::Node env = n["env"];
  if (env && !env.IsNull()) {
    if (!env.IsSequence()) throw ParseError{"field \"env\" must be a list"};
    // Order and repeated names are kept, since the variables go into a list of pairs and not a
    // map.
    for (const auto& e : env) {
      if (!e.IsMap()) throw ParseError{"entries of \"env\" must be maps with name and value"};
      x.env.emplace_back(Str(e, "name"), Str(e, "value"));
    }
  }
  x.api_version = Str(n, "apiVersion");
  x.install_hint = Str(n, "installHint");
  x.provide_cluster_info = Bool(n, "provideClusterInfo");
  x.interactive_mode = Str(n, "interactiveMode");
  return x;
}

KubeUser ParseUser(const YAML::Node& n, const std::string& dir) {
  KubeUser u;
  u.client_certificate = Resolve(Str(n, "client-certificate"), dir);
  u.client_certificate_data = Data(n, "client-certificate-data");
  u.client_key = Resolve(Str(n, "client-key"), dir);
  u.client_key_data = Data(n, "client-key-data");
  u.token = Str(n, "token");
  u.token_file = Resolve(Str(n, "tokenFile"), dir);
  u.as = Str(n, "as");
  u.as_uid = Str(n, "as-uid");
  u.as_groups = StrList(n, "as-groups");
  YAML::Node extra = n["as-user-extra"];
  if (extra && extra.IsMap()) {
    // Each value must be a list of strings; StrList looks it up again by the text of its key.
    for (const auto& kv : extra) u.as_user_extra[kv.first.Scalar()] = StrList(extra, kv.first.Scalar().c_str());
  }
  u.username = Str(n, "username");
  u.password = Str(n, "password");
  YAML::Node ap = n["auth-provider"];
  // Only the provider's name is kept; its configuration is not read.
  if (ap && ap.IsMap()) u.auth_provider = Str(ap, "name");
  YAML::Node exec = n["exec"];
  if (exec && !exec.IsNull()) {
    if (!exec.IsMap()) throw ParseError{"field \"exec\" must be a map"};
    u.exec = ParseExec(exec, dir);
  }
  return u;
}

// A context holds names and no paths, so the folder is not needed.
KubeContext ParseContext(const YAML::Node& n, const std::string&) {
  return KubeContext{Str(n, "cluster"), Str(n, "user"), Str(n, "namespace")};
}

}  // namespace

// On an error the partly filled cfg is dropped and only the message is returned. dir is the base
// for relative paths; when it is empty they stay as written.
Result<KubeConfig> ParseKubeConfig(const std::string& text, const std::string& name, const std::string& dir) {
  KubeConfig cfg;
  try {
    YAML::Node root = YAML::Load(text);
    if (!root || root.IsNull()) return cfg;  // an empty file is an empty config
    if (!root.IsMap()) throw ParseError{"the document is not a map of kubeconfig fields"};
    // One reader serves the whole document: the lambda below captures it by reference, so each
    // cluster draws on the same budget.
    YamlReader reader;
    NamedList(root, "clusters", "cluster", "Cluster", cfg.clusters,
              [&](const YAML::Node& n) { return ParseCluster(n, dir, reader); });
    NamedList(root, "users", "user", "AuthInfo", cfg.users, [&](const YAML::Node& n) { return ParseUser(n, dir); });
    NamedList(root, "contexts", "context", "Context", cfg.contexts,
              [&](const YAML::Node& n) { return ParseContext(n, dir); });
    cfg.current_context = Str(root, "current-context");
  } catch (const ParseError& e) {
    return Failf("error loading config file \"{}\": {}", name, e.message);
  } catch (const YAML::DeepRecursion& e) {
    // DeepRecursion derives from YAML::Exception, so its handler has to come first to be reached.
    // yaml-cpp counts lines from 0, hence the + 1.
    return Failf("error loading config file \"{}\": yaml: line {}: nested too deeply ({} levels)", name,
                 e.mark.line + 1, e.depth());
  } catch (const YAML::Exception& e) {
    return Failf("error loading config file \"{}\": {}", name, e.what());
  }
  return cfg;
}

Result<KubeConfig> LoadKubeConfigFile(const std::string& path) {
  std::error_code ec;
  auto status = fs::status(path, ec);
  // The true reason: a link loop or an unreadable folder is not a missing file.
  if (ec && ec != std::errc::no_such_file_or_directory) return Failf("stat {}: {}", path, ec.message());
  // A missing path may show as an error code or as a status that does not exist; both give the
  // same message.
  if (ec || !fs::exists(status)) return Failf("stat {}: no such file or directory", path);
  if (fs::is_directory(status)) return Failf("error loading config file \"{}\": read {}: is a directory", path, path);
  // A pipe or device would block the read or never end.
  if (!fs::is_regular_file(status)) {
    return Failf("error loading config file \"{}\": {} is not a regular file", path, path);
  }
  auto size = fs::file_size(path, ec);
  if (!ec && size > kMaxFileSize) {
    return Failf("error loading config file \"{}\": the file is larger than {} MiB", path, kMaxFileSize >> 20);
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return Failf("error loading config file \"{}\": open {}: permission denied", path, path);
  std::stringstream buf;
  // Read no more than the limit even if the file grows meanwhile.
  std::string text;
  char chunk[65536];
  // The loop may go one chunk past the limit, which is how a file that is too large is told from
  // one of exactly 67,108,864 bytes. A short last read sets the stream's fail state but still
  // delivers bytes, so gcount decides and not the stream.
  while (text.size() <= kMaxFileSize && in.read(chunk, sizeof chunk).gcount() > 0) {
    text.append(chunk, static_cast<size_t>(in.gcount()));
  }
  if (text.size() > kMaxFileSize) {
    return Failf("error loading config file \"{}\": the file is larger than {} MiB", path, kMaxFileSize >> 20);
  }
  buf << text;
  // Made absolute first: for a bare "config" the parent path would be empty, and Resolve would
  // then leave the relative paths alone.
  std::string dir = fs::absolute(fs::path(path), ec).parent_path().string();
  return ParseKubeConfig(buf.str(), path, dir);
}

std::vector<std::string> KubeConfigChain(const std::string& explicit_path) {
  if (!explicit_path.empty()) return {explicit_path};
  std::vector<std::string> out;
  const char* env = std::getenv("KUBECONFIG");
  // A KUBECONFIG that is set replaces the home file altogether: "a::b:a" gives a and b, and ":"
  // gives no files at all. An empty value counts as unset.
  if (env != nullptr && *env != '\0') {
    std::set<std::string> seen;
    std::stringstream list(env);
    std::string item;
    while (std::getline(list, item, ':')) {
      if (item.empty() || !seen.insert(item).second) continue;
      out.push_back(item);
    }
    return out;
  }
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') out.push_back((fs::path(home) / ".kube" / "config").string());
  return out;
}

// An explicit path that is missing is an error, while missing files of the default chain are not.
// A file that exists but cannot be loaded fails the whole call, and `found` is then left
// untouched. With no file at all the result is an empty config and `found` is false.
Result<KubeConfig> LoadKubeConfig(const std::string& explicit_path, bool* found) {
  KubeConfig merged;
  bool any = false;
  for (const auto& file : KubeConfigChain(explicit_path)) {
    std::error_code ec;
    if (explicit_path.empty() && !fs::exists(file, ec)) continue;  // missing files in a list are skipped
    KubeConfig one = TRY(LoadKubeConfigFile(file));
    any = true;
    // The first file to set a map key wins, whole.
    merged.clusters.merge(one.clusters);
    merged.users.merge(one.users);
    merged.contexts.merge(one.contexts);
    // An empty current-context counts as not set, so a later file can still supply it.
    if (merged.current_context.empty()) merged.current_context = one.current_context;
  }
  if (found != nullptr) *found = any;
  return merged;
}

}  // namespace lumadm::kube
