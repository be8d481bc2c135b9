#include "sim/kubesim/server.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <httplib.h>
#include <re2/re2.h>
#include <zlib.h>

#include "sim/kubesim/admission.h"
#include "sim/kubesim/api.h"
#include "sim/kubesim/controllers.h"
#include "sim/kubesim/operator.h"
#include "sim/kubesim/statefulset.h"
#include "sim/kubesim/discovery.h"
#include "sim/kubesim/yaml.h"

namespace lumadm::kubesim {

using json = nlohmann::json;

// Turns one record into the JSON object that Record writes as a log line. Optional request fields
// appear only when they are set, and the request body is left out; it stays available through
// Requests().
json RequestRecord::ToJson() const {
  json j = {{"method", method}, {"path", path},   {"query", query},           {"auth", auth},
            {"credential", credential},
            {"user", user},     {"status", status}, {"userAgent", user_agent}};
  if (!content_type.empty()) j["contentType"] = content_type;
  if (!accept.empty()) j["accept"] = accept;
  if (!impersonate_user.empty()) j["impersonateUser"] = impersonate_user;
  if (!impersonate_uid.empty()) j["impersonateUid"] = impersonate_uid;
  if (!impersonate_groups.empty()) j["impersonateGroups"] = impersonate_groups;
  if (!impersonate_extra.empty()) {
    json extra = json::object();
    // Repeated keys gather in one array: the pairs (scopes, a) and (scopes, b) become {"scopes":
    // ["a", "b"]}. push_back on the null value that extra[k] creates turns it into an array.
    for (const auto& [k, v] : impersonate_extra) extra[k].push_back(v);
    j["impersonateExtra"] = extra;
  }
  return j;
}

// Reads a rule strictly: an unknown field is an error, so a misspelt name cannot leave a rule that
// silently does something else. Fields not given keep the defaults of FaultRule.
Result<FaultRule> ParseFaultRule(const std::string& json_text) {
  // With exceptions off, broken JSON gives a discarded value, which is not an object, so bad
  // syntax and a wrong top-level type end in the same error.
  json j = json::parse(json_text, nullptr, false);
  if (!j.is_object()) return Failf("a fault rule must be a JSON object: {}", json_text);
  FaultRule r;
  // get<>() throws when a field holds an incompatible type, such as text for "nth"; the catch
  // turns that into an ordinary error result.
  try {
    for (auto& [k, v] : j.items()) {
      if (k == "method") r.method = v.get<std::string>();
      else if (k == "path") r.path_regex = v.get<std::string>();
      else if (k == "nth") r.nth = v.get<int>();
      else if (k == "times") r.times = v.get<int>();
      else if (k == "code") r.code = v.get<int>();
      else if (k == "reason") r.reason = v.get<std::string>();
      else if (k == "message") r.message = v.get<std::string>();
      else if (k == "retryAfterSeconds") r.retry_after_seconds = v.get<int>();
      else if (k == "rawBody") r.raw_body = v.get<std::string>();
      else if (k == "delayMs") r.delay_ms = v.get<int>();
      else if (k == "contentType") r.content_type = v.get<std::string>();
      else if (k == "cut") r.cut = v.get<std::string>();
      else if (k == "gzipBombMiB") r.gzip_bomb_mib = v.get<int>();
      else return Failf("unknown fault rule field \"{}\"", k);
    }
  } catch (const json::exception&) {
    return Failf("a fault rule field has the wrong type: {}", json_text);
  }
  // The checks run after the loop because fields come in any order, and so they also cover the
  // values that were left at their defaults.
  if (r.code < 100 || r.code > 599) return Failf("fault rule code {} is not an HTTP status", r.code);
  if (!r.cut.empty() && r.cut != "truncate" && r.cut != "abort")
    return Failf("fault rule cut \"{}\" is neither \"truncate\" nor \"abort\"", r.cut);
  // Serve shifts this number left by 20 to get bytes, so the top value of 4096 stands for 4 GiB of
  // unpacked zeros.
  if (r.gzip_bomb_mib < 0 || r.gzip_bomb_mib > 4096) return Failf("fault rule gzipBombMiB {} is out of range", r.gzip_bomb_mib);
  // Compiled here only to test it, so that a bad pattern is reported when the rule is read and not
  // when MatchFault first tries it on a request. Quiet keeps RE2 from logging the failure itself.
  if (!r.path_regex.empty() && !RE2(r.path_regex, RE2::Quiet).ok())
    return Failf("fault rule path is not a valid pattern: {}", r.path_regex);
  return r;
}

// Returns n zero bytes as one gzip stream. Input is fed in pieces of at most 1 MiB and only the
// compressed output is kept, so memory use stays far below n. With n == 0 the loop never runs and
// the result is an empty string, not an empty gzip stream.
std::string GzipZeros(size_t n) {
  z_stream z{};
  // Window bits of 15 plus 16 ask zlib for a gzip header and trailer in place of the zlib ones, to
  // match the Content-Encoding that Serve sends.
  deflateInit2(&z, 9, Z_DEFLATED, 16 + 15, 9, Z_DEFAULT_STRATEGY);
  std::string zeros(1 << 20, '\0'), out;
  char buf[1 << 16];
  for (size_t done = 0; done < n;) {
    size_t chunk = std::min(zeros.size(), n - done);
    done += chunk;
    // deflate moves next_in forward as it reads, so each round points it back at the start of the
    // same zero buffer.
    z.next_in = reinterpret_cast<Bytef*>(zeros.data());
    z.avail_in = unsigned(chunk);
    // Only the last piece may finish the stream, which writes the trailer. For n of 2.5 MiB the
    // pieces are 1, 1 and 0.5 MiB, and the third one goes in with Z_FINISH.
    int flush = done == n ? Z_FINISH : Z_NO_FLUSH;
    // A completely filled output buffer means deflate may still hold more, so it is called again
    // until it leaves some room.
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      deflate(&z, flush);
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  return out;
}

namespace {

// Gives 24 random bytes as 48 lowercase hex digits. Start uses it for the default admin token and
// for the signing key. The text has no dots, so it cannot be taken for a three-part signed token.
std::string RandomToken() {
  unsigned char b[24];
  RAND_bytes(b, sizeof b);
  std::string s;
  for (unsigned char c : b) s += fmt::format("{:02x}", c);
  return s;
}

// Encodes in the URL alphabet without padding, as the parts of a JSON Web Token need. The single
// byte 0xfb is "+w==" in plain base64 and becomes "-w".
std::string Base64Url(const std::string& in) {
  std::string s = Base64Encode(in);
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

// Undoes Base64Url: maps the two letters back and pads to a multiple of four, so six characters
// get two '=' signs before decoding.
std::optional<std::string> FromBase64Url(std::string s) {
  for (char& c : s) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (s.size() % 4) s += '=';
  return Base64Decode(s);
}

// Returns the raw 32-byte HMAC-SHA256, not hex. The string is built with an explicit length
// because the bytes may include zeros.
std::string Hmac(const std::string& key, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &n);
  return std::string(reinterpret_cast<char*>(out), n);
}

// Adds no indentation: it base64-encodes the whole PEM text, since the "-data" fields of a
// kubeconfig hold PEM encoded once more.
std::string Indent(const std::string& pem) { return Base64Encode(pem); }

}  // namespace

// A Go duration ("32s", "1m30s", "500ms", "1h0m0s"), as clients send the
// timeout parameter. Nothing when it does not parse.
std::optional<std::chrono::milliseconds> ParseGoDuration(const std::string& s) {
  // A request without the timeout parameter arrives here as empty text, and Serve then applies no
  // bound.
  if (s.empty()) return std::nullopt;
  double total_ms = 0;
  size_t i = 0;
  // Each round takes one number and the unit after it and adds them up: "1m30s" gives 60000 +
  // 30000 = 90000 ms. A leading sign or a number without a unit, even a bare "0", makes the whole
  // text invalid.
  while (i < s.size()) {
    size_t start = i;
    while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.')) ++i;
    if (start == i) return std::nullopt;
    double n = std::strtod(s.substr(start, i - start).c_str(), nullptr);
    size_t u = i;
    while (i < s.size() && !std::isdigit(static_cast<unsigned char>(s[i])) && s[i] != '.') ++i;
    std::string unit = s.substr(u, i - u);
    if (unit == "h") total_ms += n * 3600000;
    else if (unit == "m") total_ms += n * 60000;
    else if (unit == "s") total_ms += n * 1000;
    else if (unit == "ms") total_ms += n;
    else if (unit == "us" || unit == "\u00b5s") total_ms += n / 1000;
    else if (unit == "ns") total_ms += n / 1000000;
    else return std::nullopt;
  }
  // The cast drops fractions of a millisecond, so "1500us" gives 1 ms.
  return std::chrono::milliseconds(static_cast<int64_t>(total_ms));
}

// Shuts down every accepted connection of this process to 127.0.0.1:port.
void ShutdownConnections(int port) {
  // Walks this process's open descriptors through Linux's /proc, since the library offers no list
  // of its connections here. If the directory cannot be opened, ec takes the error and the loop
  // has nothing to visit.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = -1;
    try {
      fd = std::stoi(entry.path().filename().string());
    } catch (...) {
      continue;
    }
    struct stat st {};
    // The listing also shows files, pipes and the descriptor of the directory itself; only sockets
    // go on.
    if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    // getsockname gives the local end. An accepted connection has the server's port there, while a
    // client socket in this same process has a port of its own and is left alone.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.ss_family != AF_INET) continue;
    if (ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port) != port) continue;
    int listening = 0;
    socklen_t optlen = sizeof listening;
    // The listening socket has the same local port but must be left to the library's stop(), so it
    // is skipped.
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optlen) == 0 && listening) continue;
    // Shuts down without closing: the library still owns the descriptor and closes it once its
    // blocked read returns. Closing it here could let the number be reused under the library's
    // hands.
    shutdown(fd, SHUT_RDWR);
  }
}

// The HTTP side: httplib server, authentication, faults, the request log and
// the watch streams.
class Server::Http {
 public:
  explicit Http(Server& s) : s_(s) {}

  // Sets up the server, binds, and only then starts the accept thread, so that a taken port comes
  // back to the caller as an error and a free port chosen by the system is known on return.
  Result<int> Listen() {
    if (s_.options_.tls) {
      const Pki& pki = s_.pki_;
      // The library runs this callback while it constructs the server; returning false makes
      // is_valid() fail below.
      auto svr = std::make_unique<httplib::SSLServer>([&pki](SSL_CTX& ctx) {
        // These BIOs read the PEM text in place without copying it, so the strings in pki must
        // stay alive until parsing is done.
        BIO* cb = BIO_new_mem_buf(pki.server_cert.data(), static_cast<int>(pki.server_cert.size()));
        BIO* kb = BIO_new_mem_buf(pki.server_key.data(), static_cast<int>(pki.server_key.size()));
        BIO* ab = BIO_new_mem_buf(pki.ca_cert.data(), static_cast<int>(pki.ca_cert.size()));
        X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
        EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
        X509* ca = PEM_read_bio_X509(ab, nullptr, nullptr, nullptr);
        // The certificate goes in before the key, because OpenSSL then also checks that the key
        // belongs to it. The context takes its own references, which is why both are still freed
        // below.
        bool ok = cert && key && ca && SSL_CTX_use_certificate(&ctx, cert) == 1 &&
                  SSL_CTX_use_PrivateKey(&ctx, key) == 1;
        if (ok) {
          X509_STORE* store = SSL_CTX_get_cert_store(&ctx);
          // Client certificates are verified against this CA; Authenticate later reads the outcome
          // of that check.
          X509_STORE_add_cert(store, ca);
          // The name list and the names in it pass to the context, so the CA's name is copied
          // first; the CA certificate itself is freed below.
          X509_NAME* name = X509_NAME_dup(X509_get_subject_name(ca));
          STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
          sk_X509_NAME_push(names, name);
          SSL_CTX_set_client_CA_list(&ctx, names);
          // Ask for a client certificate but let token users in without one.
          SSL_CTX_set_verify(&ctx, SSL_VERIFY_PEER, nullptr);
          SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
        }
        X509_free(cert);
        EVP_PKEY_free(key);
        X509_free(ca);
        BIO_free(cb);
        BIO_free(kb);
        BIO_free(ab);
        return ok;
      });
      if (!svr->is_valid()) return Fail("cannot set up TLS for the test API server");
      svr_ = std::move(svr);
    } else {
      svr_ = std::make_unique<httplib::Server>();
    }
    // A connection holds one worker while it is served and a watch holds it for its whole life, so
    // this number bounds how many watches and other connections can be open together.
    svr_->new_task_queue = [] { return new httplib::ThreadPool(64); };
    svr_->set_keep_alive_max_count(1000);
    svr_->set_keep_alive_timeout(30);
    // 64 << 20 is a limit of 64 MiB per request body.
    svr_->set_payload_max_length(64 << 20);
    // Headers and body leave in separate writes: without this, Nagle holds
    // the body until the client's delayed acknowledgement (40 ms a request).
    svr_->set_tcp_nodelay(true);
    // All methods and paths lead to Serve; routing is done there and in Dispatch, so that the
    // library's own route matching never bypasses the log, authentication or faults for these
    // methods.
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { Serve(req, res); };
    svr_->Get(".*", handler);
    svr_->Post(".*", handler);
    svr_->Put(".*", handler);
    svr_->Patch(".*", handler);
    svr_->Delete(".*", handler);
    svr_->Options(".*", handler);
    int port = s_.options_.port;
    if (port == 0) {
      port = svr_->bind_to_any_port("127.0.0.1");
      if (port < 0) return Fail("cannot bind a free port on 127.0.0.1");
    } else if (!svr_->bind_to_port("127.0.0.1", port)) {
      return Failf("cannot listen on 127.0.0.1:{}: the port is taken or not allowed", port);
    }
    port_ = port;
    // loop_ended_ is set once the accept loop has returned, and Stop repeats its work until it
    // sees that.
    thread_ = std::thread([this] {
      svr_->listen_after_bind();
      loop_ended_ = true;
    });
    // Waits up to about five seconds for the accept loop to run, so that a caller can normally
    // connect at once. The port is returned even if the wait runs out.
    for (int i = 0; i < 5000 && !svr_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return port;
  }

  void Stop() {
    // There is no thread to join when Listen failed before starting it.
    if (thread_.joinable()) {
      // The library ignores stop() until its accept loop runs, and a loaded
      // machine may start that thread late: a single stop() could be lost and
      // the join below would never return. Repeat until the loop has ended.
      // It also waits out idle keep-alive connections before its workers end;
      // cut them, including any accepted meanwhile, so stopping is prompt.
      for (int i = 0; !loop_ended_; ++i) {
        svr_->stop();
        // Every 50th round at 2 ms each, so the connections are cut at the start and then about
        // every 100 ms.
        if (port_ > 0 && i % 50 == 0) ShutdownConnections(port_);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      thread_.join();
    }
  }

  // Stays 0 until the bind has succeeded; Stop uses that to tell whether there are connections to
  // cut.
  int port_ = 0;

 private:
  // Handles one request from start to finish on a worker thread. The record is filled before any
  // decision is made, so refused and faulted requests reach the log as well.
  void Serve(const httplib::Request& req, httplib::Response& res) {
    RequestRecord rec;
    rec.method = req.method;
    rec.path = req.path;
    auto q = req.target.find('?');
    // Taken from the raw target, so the log shows the query as the client sent it, before any
    // decoding.
    if (q != std::string::npos) rec.query = req.target.substr(q + 1);
    rec.user_agent = req.get_header_value("User-Agent");
    rec.body = req.body;
    rec.content_type = req.get_header_value("Content-Type");
    rec.accept = req.get_header_value("Accept");
    rec.impersonate_user = req.get_header_value("Impersonate-User");
    rec.impersonate_uid = req.get_header_value("Impersonate-Uid");
    for (size_t i = 0; i < req.get_header_value_count("Impersonate-Group"); ++i)
      rec.impersonate_groups.push_back(req.get_header_value("Impersonate-Group", i));
    for (const auto& [k, v] : req.headers) {
      static const std::string kExtra = "impersonate-extra-";
      std::string lower = k;
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      // Header names ignore case, so the prefix is tested on a lowercase copy, while the stored
      // key keeps the sender's case: "Impersonate-Extra-Scopes: a" is recorded as (Scopes, a).
      if (lower.rfind(kExtra, 0) == 0) rec.impersonate_extra.emplace_back(k.substr(kExtra.size()), v);
    }
    Authenticate(req, rec);
    if (rec.user.empty() && !IsHealth(req.path)) {
      // A request without a known user gets 401 before the fault rules are looked at, so it does
      // not advance their counters. Health checks need no user.
      Reply(res, ApiAnswer::From(Unauthorized()));
    } else if (auto fault = s_.MatchFault(req.method, req.path)) {
      // The branches below are tried in order and the first that fits decides: timeout, gzip body,
      // cut, plain delay, raw body, then an error status. A rule with both "cut" and "rawBody"
      // therefore cuts the normal answer and ignores the raw one.
      auto delay = std::chrono::milliseconds(fault->delay_ms);
      auto timeout = ParseGoDuration(req.get_param_value("timeout"));
      if (timeout && *timeout < delay) {
        // The client's own bound on the request ends it first, as a real server does.
        std::this_thread::sleep_for(*timeout);
        Reply(res, ApiAnswer::From(MakeStatus(
                       504, "Timeout", "Timeout: request did not complete within requested timeout - context deadline exceeded")));
      } else if (fault->gzip_bomb_mib > 0) {
        std::this_thread::sleep_for(delay);
        // The rule's own code is not used in this branch. The header tells the client to unpack
        // the small body into the full size.
        res.status = 200;
        res.set_header("Content-Encoding", "gzip");
        res.set_content(GzipZeros(size_t(fault->gzip_bomb_mib) << 20), "application/octet-stream");
      } else if (!fault->cut.empty()) {
        std::this_thread::sleep_for(delay);
        // The request is really carried out before its answer is cut, so a create or delete takes
        // effect in the store even though the client sees a broken reply.
        SafeDispatch(req, res);
        // The provider runs after Serve has returned, when local variables are gone, so it shares
        // ownership of the body.
        auto body = std::make_shared<std::string>(std::move(res.body));
        res.body.clear();
        size_t half = body->size() / 2;
        if (fault->cut == "truncate") {
          // The declared length is the full size but only half is sent. For 100 bytes, the first
          // call writes 50, and the next one, at offset 50, returns false, which ends the
          // connection with 50 bytes still owed.
          res.set_content_provider(body->size(), "application/json",
                                   [body, half](size_t offset, size_t, httplib::DataSink& sink) {
                                     if (offset < half) sink.write(body->data() + offset, half - offset);
                                     return offset < half;  // false: the connection is closed short
                                   });
        } else {
          // A watch's answer has no body yet: it is closed at once.
          auto sent = std::make_shared<bool>(false);
          // Sends one chunk and then stops without the closing chunk, so the client can tell that
          // the stream broke off. For a watch this takes the place of the provider that StartWatch
          // has just set.
          res.set_chunked_content_provider("application/octet-stream",
                                           [body, half, sent](size_t, httplib::DataSink& sink) {
                                             if (*sent) return false;  // closed before the last chunk
                                             *sent = true;
                                             if (half > 0) sink.write(body->data(), half);
                                             return half > 0;
                                           });
        }
      } else if (fault->delay_ms > 0 && fault->raw_body.empty() && fault->code == 200) {
        // A slow but otherwise normal answer.
        std::this_thread::sleep_for(delay);
        // Only a rule with code 200, a delay and no raw body comes here; with any other code the
        // delay is followed by the error status below.
        SafeDispatch(req, res);
      } else if (!fault->raw_body.empty()) {
        std::this_thread::sleep_for(delay);
        res.status = fault->code;
        // The text goes out exactly as given, with the rule's content type, so it can also be
        // something that is not valid JSON.
        res.set_content(fault->raw_body, fault->content_type);
      } else {
        std::this_thread::sleep_for(delay);
        json details = nullptr;
        // The wait is given both in the details of the Status object and in the HTTP header, since
        // a client may read either one.
        if (fault->retry_after_seconds > 0) {
          details = {{"retryAfterSeconds", fault->retry_after_seconds}};
          res.set_header("Retry-After", std::to_string(fault->retry_after_seconds));
        }
        Reply(res, ApiAnswer::From(MakeStatus(fault->code, fault->reason, fault->message, details)));
      }
    } else {
      SafeDispatch(req, res);
    }
    // Read after every branch has set its status. For a watch, this is the status it opened with,
    // and the record is made when the stream starts, not when it ends.
    rec.status = res.status;
    s_.Record(std::move(rec));
  }

  void SafeDispatch(const httplib::Request& req, httplib::Response& res) {
    try {
      Dispatch(req, res);
    } catch (const std::exception& e) {
      // A body shape the checks missed: answer, never take the server down.
      Reply(res, ApiAnswer::From(InternalError(e.what())));
    }
  }

  // Matches the three paths exactly, without subpaths. Serve lets them through without a user and
  // Dispatch answers them.
  static bool IsHealth(const std::string& path) {
    return path == "/healthz" || path == "/livez" || path == "/readyz";
  }

  // A client certificate signed by our CA wins over a bearer token, as the
  // real authenticator chain has it.
  void Authenticate(const httplib::Request& req, RequestRecord& rec) {
    // Leaves rec.user empty when nobody could be identified, which Serve turns into a 401.
    // rec.auth lists the kinds of credential sent and rec.credential holds a fingerprint, so the
    // log never holds the secret itself.
    std::string authz = req.get_header_value("Authorization");
    std::string cert_user, cert_fingerprint;
    bool has_cert = false;
    if (req.ssl) {
      // This call returns a new reference to the certificate, which is released below.
      X509* peer = SSL_get1_peer_certificate(req.ssl);
      if (peer) {
        has_cert = true;
        unsigned char* der = nullptr;
        // Given a null pointer, i2d_X509 allocates the buffer itself, so it has to be freed with
        // OPENSSL_free.
        int n = i2d_X509(peer, &der);
        if (n > 0) cert_fingerprint = Fingerprint(std::string(reinterpret_cast<char*>(der), static_cast<size_t>(n)));
        OPENSSL_free(der);
        // The user name is the common name of the subject, taken only if the chain verified.
        if (SSL_get_verify_result(req.ssl) == X509_V_OK) {
          char cn[256] = {0};
          X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn);
          cert_user = cn;
        }
        X509_free(peer);
      }
    }
    std::string scheme = authz.rfind("Bearer ", 0) == 0 ? "Bearer" : authz.rfind("Basic ", 0) == 0 ? "Basic" : "";
    if (has_cert) {
      // When both are sent the log says so, for example "ClientCertificate,Bearer", whichever one
      // decides the user.
      rec.auth = scheme.empty() ? "ClientCertificate" : "ClientCertificate," + scheme;
      rec.credential = cert_fingerprint;
      rec.user = cert_user;
      // A certificate that yields no name falls through to the token, whose fingerprint then
      // replaces the certificate's.
      if (!rec.user.empty()) return;
    }
    if (scheme == "Bearer") {
      if (!has_cert) rec.auth = "Bearer";
      // Skips the seven characters of "Bearer ".
      std::string token = authz.substr(7);
      rec.credential = Fingerprint(token);
      if (auto id = s_.Authenticate(token)) rec.user = id->user;
      return;
    }
    if (scheme == "Basic") {
      if (!has_cert) rec.auth = "Basic";  // never accepted
      rec.credential = Fingerprint(authz.substr(6));
      return;
    }
    // A certificate that gave no name does not make the request anonymous; the user stays empty.
    if (has_cert) return;
    rec.auth = "None";
    if (s_.options_.anonymous) rec.user = "system:anonymous";
  }

  // Tells credentials apart in the log without revealing them.
  static std::string Fingerprint(const std::string& secret) {
    // Keeps the first 8 bytes of the SHA-256, shown as 16 hex digits. The same secret gives the
    // same text each time, so requests can be matched up in the log.
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(secret.data(), secret.size(), md, &n, EVP_sha256(), nullptr);
    std::string out = "sha256:";
    for (unsigned int i = 0; i < 8 && i < n; ++i) out += fmt::format("{:02x}", md[i]);
    return out;
  }

  void Reply(httplib::Response& res, const ApiAnswer& a) {
    res.status = a.status;
    // Text that is not valid UTF-8 is replaced instead of making dump() throw. That matters
    // because SafeDispatch also answers through Reply from inside its catch block.
    res.set_content(a.body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
  }

  // Picks the answer by path, with the fixed endpoints first and the general resource handler
  // last.
  void Dispatch(const httplib::Request& req, httplib::Response& res) {
    const std::string& path = req.path;
    if (IsHealth(path)) {
      res.status = 200;
      res.set_content("ok", "text/plain");
      return;
    }
    if (path == "/version" || path == "/version/") {
      Reply(res, {200, VersionInfo(s_.options_.server_version), std::nullopt});
      return;
    }
    if (req.method == "GET") {
      // Two layers: an empty optional means the path is not a discovery path and the search goes
      // on, while a filled one holds either the document or an error to send.
      if (auto d = Discovery(s_.store_, path, fmt::format("127.0.0.1:{}", s_.port_))) {
        Reply(res, *d ? ApiAnswer{200, **d, std::nullopt} : ApiAnswer::From(d->error()));
        return;
      }
      if (auto d = OpenApi(s_.store_, path)) {
        Reply(res, *d ? ApiAnswer{200, **d, std::nullopt} : ApiAnswer::From(d->error()));
        return;
      }
    }
    if (req.method == "POST" && path == "/apis/authorization.k8s.io/v1/selfsubjectaccessreviews") {
      Reply(res, ReviewAccess(req.body));
      return;
    }
    if (req.method == "POST" && path == "/apis/authorization.k8s.io/v1/selfsubjectrulesreviews") {
      Reply(res, ReviewRules(req.body));
      return;
    }
    ApiRequest ar;
    ar.method = req.method;
    ar.path = path;
    for (const auto& [k, v] : req.params) ar.params.emplace(k, v);
    ar.content_type = req.get_header_value("Content-Type");
    ar.body = req.body;
    auto answer = HandleResource(s_.store_, ar);
    // No answer means the path names no resource that the store knows, which is different from a
    // missing object.
    if (!answer) {
      Reply(res, ApiAnswer::From(MakeStatus(404, "NotFound", "the server could not find the requested resource")));
      return;
    }
    // A watch comes back as a specification instead of a body and is turned into a stream here.
    if (answer->watch) {
      StartWatch(res, std::move(*answer->watch));
      return;
    }
    Reply(res, *answer);
  }

  // Yes to every review but for the rights denied (Server::DenyAccess).
  ApiAnswer ReviewAccess(const std::string& body) {
    json review = json::parse(body, nullptr, false);
    if (!review.is_object() || !review.contains("spec") || !review["spec"].is_object() ||
        !review["spec"].contains("resourceAttributes") || !review["spec"]["resourceAttributes"].is_object())
      return ApiAnswer::From(BadRequest("a SelfSubjectAccessReview needs spec.resourceAttributes"));
    const json& a = review["spec"]["resourceAttributes"];
    // Builds the same text that DenyAccess is given, as "verb resource/subresource.group" with
    // empty parts left out: "list pods", "create pods/exec", "get deployments/scale.apps". The
    // match is exact, so a denied right must be spelt this way.
    std::string right = a.value("verb", "") + " " + a.value("resource", "");
    if (!a.value("subresource", "").empty()) right += "/" + a.value("subresource", "");
    if (!a.value("group", "").empty()) right += "." + a.value("group", "");
    bool denied;
    {
      // Held only for the lookup, since callers may change the denied rights while requests are
      // being served.
      std::lock_guard lock(s_.mu_);
      denied = s_.denied_.count(right) > 0;
    }
    review["status"] = {{"allowed", !denied}};
    if (denied) review["status"]["reason"] = "denied by kubesim";
    return {201, review, std::nullopt};
  }

  // Every right, as one wildcard rule; with rights denied, "incomplete" and
  // no rules, so that the client asks about each right.
  ApiAnswer ReviewRules(const std::string& body) {
    json review = json::parse(body, nullptr, false);
    if (!review.is_object() || !review.contains("spec") || !review["spec"].is_object())
      return ApiAnswer::From(BadRequest("a SelfSubjectRulesReview needs a spec"));
    bool any_denied;
    {
      std::lock_guard lock(s_.mu_);
      any_denied = !s_.denied_.empty();
    }
    review["status"] = {{"resourceRules", json::array()}, {"nonResourceRules", json::array()},
                        {"incomplete", any_denied}};
    if (!any_denied)
      review["status"]["resourceRules"].push_back({{"verbs", {"*"}}, {"apiGroups", {"*"}}, {"resources", {"*"}}});
    return {201, review, std::nullopt};
  }

  // Sets up a stream that the library pulls from: it calls the provider again and again after
  // Serve has returned. The first call sends the initial objects, and each later one waits briefly
  // for events and sends what it found. Returning true without writing means "call again";
  // returning false drops the connection.
  void StartWatch(httplib::Response& res, WatchSpec spec) {
    struct State {
      WatchSpec spec;
      bool sent_initial = false;
      std::chrono::steady_clock::time_point deadline;
      std::chrono::steady_clock::time_point last_write;
    };
    // Shared, because the state must outlive this call and last from one provider call to the
    // next.
    auto st = std::make_shared<State>();
    // Read from spec before the next line moves it away.
    st->deadline = std::chrono::steady_clock::now() + spec.timeout;
    st->spec = std::move(spec);
    res.status = 200;
    // Held by reference: the store belongs to the Server, whose Stop ends the HTTP threads before
    // the store goes away.
    Store& store = s_.store_;
    // Not plain "application/json", so that the stream is not held back by
    // response compression.
    res.set_chunked_content_provider("application/json;stream=watch", [st, &store](size_t, httplib::DataSink& sink) {
      if (!st->sent_initial) {
        st->sent_initial = true;
        std::string out;
        for (const auto& obj : st->spec.initial) out += json{{"type", "ADDED"}, {"object", obj}}.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
        st->spec.initial.clear();
        // This marked bookmark tells the client that the initial objects are complete and which
        // resource version they stand for.
        if (st->spec.initial_events_end) {
          json mark = {{"apiVersion", st->spec.type.ApiVersion()},
                       {"kind", st->spec.type.kind},
                       {"metadata",
                        {{"resourceVersion", std::to_string(st->spec.after)},
                         {"annotations", {{"k8s.io/initial-events-end", "true"}}}}}};
          out += json{{"type", "BOOKMARK"}, {"object", mark}}.dump() + "\n";
        }
        st->last_write = std::chrono::steady_clock::now();
        if (!out.empty() && !sink.write(out.data(), out.size())) return false;
        return true;
      }
      if (store.IsShutDown() || std::chrono::steady_clock::now() >= st->deadline) {
        // Ends the stream with its closing chunk, so the client sees a normal end and not a broken
        // connection.
        sink.done();
        return true;
      }
      // Waits at most 500 ms, so that a shutdown or an idle bookmark is not held up for long, and
      // never much past the deadline: with 120 ms left it waits 120. The floor of 1 ms below
      // covers a deadline that passes between the check above and this line.
      auto wait = std::min<std::chrono::milliseconds>(
          std::chrono::milliseconds(500),
          std::chrono::duration_cast<std::chrono::milliseconds>(st->deadline - std::chrono::steady_clock::now()));
      auto events = store.EventsSince(st->spec.after, std::max(wait, std::chrono::milliseconds(1)));
      std::string out;
      // The store can no longer continue from this version. The client gets the Status as an ERROR
      // event and the stream ends, so that it can list again and start a new watch.
      if (!events) {
        out = json{{"type", "ERROR"}, {"object", events.error().status}}.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
        sink.write(out.data(), out.size());
        sink.done();
        return true;
      }
      for (const auto& e : *events) {
        // Moves on even for events this watch filters out; otherwise they would be read again in
        // the next call, and bookmarks would carry an old version.
        st->spec.after = e.rv;
        if (auto line = WatchEventFor(st->spec, e)) out += line->dump() + "\n";
      }
      // A watch holds one of the server's worker threads, and a client that
      // went away is only noticed when a write fails. Idle watches that allow
      // bookmarks get one every few seconds (the real server sends them too),
      // so abandoned watches end instead of exhausting the workers.
      auto now = std::chrono::steady_clock::now();
      if (out.empty() && st->spec.bookmarks && now - st->last_write >= std::chrono::seconds(2)) {
        json mark = {{"apiVersion", st->spec.type.ApiVersion()},
                     {"kind", st->spec.type.kind},
                     {"metadata", {{"resourceVersion", std::to_string(st->spec.after)}}}};
        out = json{{"type", "BOOKMARK"}, {"object", mark}}.dump() + "\n";
      }
      if (out.empty()) return true;
      st->last_write = now;
      // A failed write returns false, which ends the watch and frees its worker.
      return sink.write(out.data(), out.size());
    });
  }

  Server& s_;
  std::unique_ptr<httplib::Server> svr_;
  std::thread thread_;
  // Written by the accept thread and read by Stop on another thread, hence atomic.
  std::atomic<bool> loop_ended_{false};
};

Server::Server(Options options) : options_(std::move(options)) {}

// Also cleans up when Start gives up halfway, since Stop passes over the parts that were never
// created.
Server::~Server() { Stop(); }

// Builds a running server or returns an error. The order matters: the key, the log and the
// manifests are in place before the port opens, so the first request already sees the loaded
// objects. Every early return destroys the half-built server, which runs Stop.
Result<std::unique_ptr<Server>> Server::Start(Options options) {
  // A client that hangs up mid-answer must not end the process.
  signal(SIGPIPE, SIG_IGN);
  if (options.token.empty()) options.token = RandomToken();
  std::unique_ptr<Server> s(new Server(std::move(options)));
  // Made anew for each server, so a service account token issued by one server does not verify on
  // another.
  s->signing_key_ = RandomToken();
  if (s->options_.tls) {
    auto pki = GeneratePki();
    if (!pki) return FailWrap("cannot make certificates", pki.error());
    s->pki_ = std::move(*pki);
  }
  if (!s->options_.request_log.empty()) {
    // Append mode keeps the lines of earlier runs.
    s->log_ = std::fopen(s->options_.request_log.c_str(), "a");
    if (!s->log_) return Failf("cannot open the request log {}: {}", s->options_.request_log, std::strerror(errno));
  }
  for (const auto& file : s->options_.manifests) {
    std::ifstream in(file);
    if (!in) return Failf("cannot read manifest {}", file);
    std::stringstream ss;
    ss << in.rdbuf();
    if (auto r = s->Load(ss.str()); !r) return FailWrap("cannot load " + file, r.error());
  }
  s->AddController(MakeTokenController(s->options_.token_delay));
  s->AddController(MakeVolumeBinder());
  if (s->options_.workloads) s->AddController(MakeWorkloadController());
  if (s->options_.statefulsets) s->AddController(MakeStatefulSetController());
  if (s->options_.operators) s->AddController(MakeOperatorStandIn(s->options_.operator_delay, s->options_.operators_not_ready));
  if (s->options_.nodes) TRY(s->StartNodes());
  s->http_ = std::make_unique<Http>(*s);
  auto port = s->http_->Listen();
  if (!port) return std::unexpected(port.error());
  s->port_ = *port;
  // The raw pointer stays valid when the unique_ptr is moved to the caller, and Stop joins this
  // thread before the Server is destroyed.
  s->controller_thread_ = std::thread([p = s.get()] { p->RunControllers(); });
  return s;
}

void Server::Stop() {
  // Only the first call does the work, so an explicit Stop followed by the destructor is fine. A
  // second caller returns at once, without waiting for the first to finish.
  if (stopping_.exchange(true)) return;
  // Comes first because watch streams check IsShutDown; until they end they would hold the workers
  // that http_->Stop waits for.
  store_.Shutdown();
  if (http_) http_->Stop();
  if (controller_thread_.joinable()) controller_thread_.join();
  // Closed last, once the threads that write records have ended.
  if (log_) {
    std::fclose(log_);
    log_ = nullptr;
  }
}

std::string Server::Url() const { return fmt::format("{}://127.0.0.1:{}", options_.tls ? "https" : "http", port_); }

// Writes the config as text with a token context, which is the current one. With TLS it adds the
// CA and a second context, "kubesim-cert", that uses the client certificate; without TLS there is
// no certificate to offer.
std::string Server::Kubeconfig(const std::string& ns) const {
  std::string cluster = fmt::format("- name: kubesim\n  cluster:\n    server: {}\n", Url());
  if (options_.tls) cluster += fmt::format("    certificate-authority-data: {}\n", Indent(pki_.ca_cert));
  std::string users = fmt::format("- name: kubesim\n  user:\n    token: {}\n", options_.token);
  std::string contexts = fmt::format("- name: kubesim\n  context:\n    cluster: kubesim\n    user: kubesim\n    namespace: {}\n", ns);
  if (options_.tls) {
    users += fmt::format("- name: kubesim-cert\n  user:\n    client-certificate-data: {}\n    client-key-data: {}\n",
                         Indent(pki_.client_cert), Indent(pki_.client_key));
    contexts += fmt::format(
        "- name: kubesim-cert\n  context:\n    cluster: kubesim\n    user: kubesim-cert\n    namespace: {}\n", ns);
  }
  return "apiVersion: v1\nkind: Config\npreferences: {}\nclusters:\n" + cluster + "users:\n" + users +
         "contexts:\n" + contexts + "current-context: kubesim\n";
}

Result<void> Server::WriteKubeconfig(const std::string& path, const std::string& ns) const {
  // Writes a neighbouring file and renames it over the target, so that a reader finds either the
  // old content or the complete new one. Being in the same directory keeps the rename within one
  // file system.
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    if (!out) return Failf("cannot write kubeconfig {}", path);
    out << Kubeconfig(ns);
    // Flushes before the rename so that a full disk shows up as an error and the old file stays in
    // place.
    if (!out.flush()) return Failf("cannot write kubeconfig {}", path);
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) return Failf("cannot write kubeconfig {}: {}", path, std::strerror(errno));
  return {};
}

Result<json> Server::Get(const std::string& api_version, const std::string& kind, const std::string& ns,
                         const std::string& name) const {
  // The store is keyed by resource type, so the version and kind are looked up first; a kind from
  // a CRD is found only once that CRD is in the store.
  auto t = store_.ResolveKind(api_version, kind);
  if (!t) return Failf("no kind \"{}\" is registered for version \"{}\"", kind, api_version);
  auto r = store_.Get(*t, ns, name);
  if (!r) return Fail(r.error().ToError());
  return *r;
}

Result<json> Server::List(const std::string& api_version, const std::string& kind, const std::string& ns,
                          const std::string& label_selector) const {
  auto t = store_.ResolveKind(api_version, kind);
  if (!t) return Failf("no kind \"{}\" is registered for version \"{}\"", kind, api_version);
  // TRY returns a selector that does not parse to the caller as an error, before the store is
  // asked.
  auto sel = TRY(LabelSelector::Parse(label_selector));
  auto r = store_.List(*t, ns, sel, FieldSelector());
  if (!r) return Fail(r.error().ToError());
  return *r;
}

// Adds an object from inside the process, without going through HTTP, so no fault rule or request
// record applies.
Result<json> Server::Create(json obj) {
  if (!obj.is_object() || !obj.contains("apiVersion") || !obj.contains("kind")) return Fail("the object needs apiVersion and kind");
  auto t = store_.ResolveKind(obj.value("apiVersion", ""), obj.value("kind", ""));
  if (!t) return Failf("no kind \"{}\" is registered for version \"{}\"", obj.value("kind", ""), obj.value("apiVersion", ""));
  std::string ns;
  // A namespaced object without a namespace goes to "default"; for a cluster-wide kind ns stays
  // empty, whatever its metadata says.
  if (t->namespaced) {
    ns = obj.contains("metadata") ? obj["metadata"].value("namespace", "") : "";
    if (ns.empty()) ns = "default";
  }
  WriteOptions o;
  o.internal = true;
  auto r = store_.Create(*t, ns, std::move(obj), o);
  if (!r) return Fail(r.error().ToError());
  return *r;
}

// Hands the object to the store as it is; unlike Create, it neither checks the kind nor fills in a
// namespace here.
Result<json> Server::Put(json obj) {
  auto r = store_.Put(std::move(obj));
  if (!r) return Fail(r.error().ToError());
  return *r;
}

Result<void> Server::Delete(const std::string& api_version, const std::string& kind, const std::string& ns,
                            const std::string& name) {
  auto t = store_.ResolveKind(api_version, kind);
  if (!t) return Failf("no kind \"{}\" is registered for version \"{}\"", kind, api_version);
  auto r = store_.Delete(*t, ns, name);
  if (!r) return Fail(r.error().ToError());
  return {};
}

// Puts the documents into the store one after another and stops at the first that fails. Those
// stored before it remain.
Result<void> Server::Load(const std::string& yaml_text) {
  auto docs = TRY(ParseYamlDocuments(yaml_text));
  // Namespaces and CRDs first, so the rest has somewhere to go.
  auto rank = [](const json& o) {
    std::string k = o.value("kind", "");
    return k == "Namespace" ? 0 : k == "CustomResourceDefinition" ? 1 : 2;
  };
  // A stable sort keeps the order of the text among documents of the same rank, so objects that
  // build on earlier ones still follow them.
  std::stable_sort(docs.begin(), docs.end(), [&](const json& a, const json& b) { return rank(a) < rank(b); });
  for (auto& d : docs) {
    // Names the document in an error, for example "ConfigMap settings", with "?" for a part that
    // is missing.
    std::string what = fmt::format("{} {}", d.value("kind", "?"),
                                   d.contains("metadata") ? d["metadata"].value("name", "?") : "?");
    if (auto r = Put(d); !r) return FailWrap(what, r.error());
  }
  return {};
}

void Server::AddToken(const std::string& token, const std::string& user) {
  std::lock_guard lock(mu_);
  // Adding the same token again replaces its user.
  extra_tokens_[token] = user;
}

void Server::AddFault(FaultRule rule) {
  std::lock_guard lock(mu_);
  // The counter of matching requests starts at zero, and rules are tried in the order they were
  // added.
  faults_.push_back({std::move(rule), 0});
}

// Takes a right in the form that ReviewAccess builds, such as "list deployments.apps". It changes
// what the two review endpoints answer; Dispatch itself does not consult it.
void Server::DenyAccess(const std::string& right) {
  std::lock_guard lock(mu_);
  denied_.insert(right);
}

void Server::AllowAccess(const std::string& right) {
  std::lock_guard lock(mu_);
  // Once the last denied right is gone, ReviewRules goes back to its single wildcard rule. Erasing
  // a right that was not denied does nothing.
  denied_.erase(right);
}

void Server::ClearFaults() {
  std::lock_guard lock(mu_);
  // The counters go with the rules, so a rule added again starts counting from zero.
  faults_.clear();
}

// Returns a copy of the first rule that fires, so Serve can sleep and answer without holding the
// lock. The pattern must cover the whole path, and the query is not part of it.
std::optional<FaultRule> Server::MatchFault(const std::string& method, const std::string& path) {
  std::lock_guard lock(mu_);
  for (auto& f : faults_) {
    if (!f.rule.method.empty() && f.rule.method != method) continue;
    if (!f.rule.path_regex.empty() && !RE2::FullMatch(path, f.rule.path_regex)) continue;
    // Counts the requests that match the rule, not only those it fires on. With nth 2 and times 3
    // it fires on matches 2, 3 and 4, and the fifth fails the test n >= 2 + 3. With times 0 it
    // fires from the nth match on without end.
    int n = ++f.seen;
    if (n < f.rule.nth) continue;
    if (f.rule.times > 0 && n >= f.rule.nth + f.rule.times) continue;
    // Rules further down do not see this request, so their counters stand still while an earlier
    // rule fires.
    return f.rule;
  }
  return std::nullopt;
}

// Writing the line and storing the record under one lock keeps lines from mixing and gives the
// file and Requests() the same order.
void Server::Record(RequestRecord r) {
  std::lock_guard lock(mu_);
  if (log_) {
    std::string line = r.ToJson().dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    std::fwrite(line.data(), 1, line.size(), log_);
    // Flushed after each line so that the log can be read while the server is running.
    std::fflush(log_);
  }
  requests_.push_back(std::move(r));
}

std::vector<RequestRecord> Server::Requests() const {
  std::lock_guard lock(mu_);
  // Returns a copy made under the lock, so the caller can go through it while new requests arrive.
  return requests_;
}

void Server::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

void Server::AddController(std::unique_ptr<Controller> controller) {
  // Waits while RunControllers is handing out a round of events. A controller added late gets only
  // the events of later rounds.
  std::lock_guard lock(ctrl_mu_);
  controllers_.push_back(std::move(controller));
}

void Server::RunControllers() {
  // Starting from version 0 lets the controllers also see the objects loaded from manifests before
  // this thread began.
  uint64_t after = 0;
  auto next_tick = std::chrono::steady_clock::now();
  while (!stopping_) {
    // The wait is short so that the loop notices stopping_ and the next tick even when nothing
    // changes.
    auto events = store_.EventsSince(after, std::chrono::milliseconds(100));
    if (!events) {
      after = store_.CurrentRv();  // fell behind the log: carry on from now
      continue;
    }
    std::lock_guard lock(ctrl_mu_);
    // A controller that trips over an odd object skips it and carries on.
    for (const auto& e : *events) {
      // Advanced before the controllers run, so an event that makes one of them throw is not
      // delivered again.
      after = e.rv;
      for (auto& c : controllers_) {
        try {
          c->OnEvent(*this, e);
        } catch (const std::exception& ex) {
          std::fprintf(stderr, "kubesim: controller %s: %s\n", c->Name().c_str(), ex.what());
        }
      }
    }
    // The next tick is set from the end of this one, so slow controllers get at least 100 ms
    // between ticks and missed ticks are not made up.
    if (std::chrono::steady_clock::now() >= next_tick) {
      for (auto& c : controllers_) {
        try {
          c->Tick(*this);
        } catch (const std::exception& ex) {
          std::fprintf(stderr, "kubesim: controller %s: %s\n", c->Name().c_str(), ex.what());
        }
      }
      next_tick = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    }
  }
}

// Tries the admin token, then the added tokens, then a signed service account token. An empty
// token is refused at once.
std::optional<Server::Identity> Server::Authenticate(const std::string& token) const {
  if (token.empty()) return std::nullopt;
  if (token == options_.token) return Identity{"kubesim-admin", {"system:masters", "system:authenticated"}};
  {
    // The inner block releases mu_ before the signature check and the store lookup below.
    std::lock_guard lock(mu_);
    if (auto it = extra_tokens_.find(token); it != extra_tokens_.end())
      return Identity{it->second, {"system:authenticated"}};
  }
  // header.payload.signature, signed with this server's key.
  auto d1 = token.find('.');
  // For "a.b.c" the dots are at 1 and 3: the signed part is "a.b" and the signature "c". Fewer
  // than two dots means it is no signed token.
  auto d2 = token.find('.', d1 == std::string::npos ? 0 : d1 + 1);
  if (d1 == std::string::npos || d2 == std::string::npos) return std::nullopt;
  std::string signing_input = token.substr(0, d2);
  // Signs the first two parts again and compares the encoded text. The header is not read, so the
  // check is HMAC-SHA256 whatever algorithm it names.
  if (Base64Url(Hmac(signing_key_, signing_input)) != token.substr(d2 + 1)) return std::nullopt;
  auto payload = FromBase64Url(token.substr(d1 + 1, d2 - d1 - 1));
  if (!payload) return std::nullopt;
  json claims = json::parse(*payload, nullptr, false);
  if (!claims.is_object()) return std::nullopt;
  std::string ns = claims.value("kubernetes.io/serviceaccount/namespace", "");
  std::string secret = claims.value("kubernetes.io/serviceaccount/secret.name", "");
  std::string account = claims.value("kubernetes.io/serviceaccount/service-account.name", "");
  // The token lives only as long as its Secret holds it.
  auto t = store_.ResolveKind("v1", "Secret");
  auto s = store_.Get(*t, ns, secret);
  // Secret data is held in base64, so the token is encoded before it is compared. Deleting the
  // Secret or changing its token ends the login, even though the signature still fits.
  if (!s || !s->contains("data") || (*s)["data"].value("token", "") != Base64Encode(token)) return std::nullopt;
  return Identity{"system:serviceaccount:" + ns + ":" + account,
                  {"system:serviceaccounts", "system:serviceaccounts:" + ns, "system:authenticated"}};
}

// Builds a signed three-part token with the claim names that Authenticate reads back, so both must
// change together. Nothing is stored here: the token works only once the named Secret holds it
// under data.token.
std::string Server::IssueServiceAccountToken(const std::string& ns, const std::string& account,
                                             const std::string& uid, const std::string& secret) const {
  json header = {{"alg", "HS256"}, {"kid", "kubesim"}};
  json claims = {{"iss", "kubernetes/serviceaccount"},
                 {"kubernetes.io/serviceaccount/namespace", ns},
                 {"kubernetes.io/serviceaccount/secret.name", secret},
                 {"kubernetes.io/serviceaccount/service-account.name", account},
                 {"kubernetes.io/serviceaccount/service-account.uid", uid},
                 {"sub", "system:serviceaccount:" + ns + ":" + account}};
  // The keys come out sorted and no time or random value goes in, so the same arguments give the
  // same token again on the same server.
  std::string input = Base64Url(header.dump(-1, ' ', false, json::error_handler_t::replace)) + "." + Base64Url(claims.dump(-1, ' ', false, json::error_handler_t::replace));
  return input + "." + Base64Url(Hmac(signing_key_, input));
}

}  // namespace lumadm::kubesim
