/*
 * Runs http::Client against servers on the loopback address and checks the responses, the error
 * texts and the single retry after a dropped connection. Server answers fixed routes through
 * httplib, while DroppingServer works on raw sockets, which lets it close a connection at an exact
 * point. Both serve from a thread started in the constructor and joined in the destructor, so
 * requests must finish while the server object is in scope. Tests that send several requests share
 * one Client among them, so options left over from an earlier request would show up as failures.
 */
#include "http/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "sim/kubesim/server.h"

namespace lumadm::http {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// A plain HTTP server on a free local port with a few fixed routes.
class Server {
 public:
  Server() {
    s_.Get("/hello", [this](const httplib::Request& req, httplib::Response& res) {
      ++hits_;
      last_connection_ = req.get_header_value("Connection");
      last_custom_ = req.get_header_value("X-Custom");
      res.set_header("X-Answer", "42");
      res.set_content("hello", "text/plain");
    });
    s_.Post("/echo", [](const httplib::Request& req, httplib::Response& res) { res.set_content(req.body, "text/plain"); });
    // The size matters to two checks: 100000 bytes exceed the 1000-byte cap of body_over_cap and
    // exactly meet the cap of the last request in that test.
    s_.Get("/big", [](const httplib::Request&, httplib::Response& res) { res.set_content(std::string(100000, 'b'), "text/plain"); });
    s_.Get("/long-header", [](const httplib::Request&, httplib::Response& res) {
      // 1 MiB in one header line, well over the 100 KiB at which libcurl gives up.
      res.set_header("X-Big", std::string(1 << 20, 'h'));
      res.set_content("x", "text/plain");
    });
    // 64 MiB of zeros in about 64 KiB of gzip.
    s_.Get("/gzip-bomb", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Encoding", "gzip");
      res.set_content(kubesim::GzipZeros(64u << 20), "application/json");
    });
    s_.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      // Ten times the 200 ms limit of the time_limit case, so the client gives up long before the
      // answer.
      std::this_thread::sleep_for(2s);
      res.set_content("late", "text/plain");
    });
    s_.Get("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/hello"); });
    s_.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("no", "text/plain");
    });
    // Binding comes before the thread starts, so port_ is set by the time the constructor returns
    // and Url() can be used at once.
    port_ = s_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { s_.listen_after_bind(); });
    while (!s_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~Server() {
    s_.stop();
    // Joining works only after stop(): until then the thread stays inside listen_after_bind().
    thread_.join();
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  std::atomic<int> hits_{0};
  std::string last_connection_, last_custom_;

 private:
  httplib::Server s_;
  std::thread thread_;
  int port_ = 0;
};

// A server that answers the first request of each connection, keeping it
// open, and closes it unanswered on the second: what a client meets when
// an API server drops a kept-alive connection between two requests.
class DroppingServer {
 public:
  DroppingServer() {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zero-initialised, so the port is 0 and the kernel picks a free one; getsockname() below
    // reads back which.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    ::listen(listen_, 8);
    // Connections are served one after another: the next accept() waits until the current
    // connection is closed. A failed accept(), as after the destructor's shutdown, ends the
    // thread.
    thread_ = std::thread([this] {
      for (;;) {
        int fd = ::accept(listen_, nullptr, nullptr);
        if (fd < 0) return;
        ++connections;
        for (int n = 1;; ++n) {
          std::string head;
          char ch;
          while (head.find("\r\n\r\n") == std::string::npos && ::read(fd, &ch, 1) == 1) head += ch;
          // The read loop ended without a blank line, so the client closed the connection or the
          // read failed. Such a partial request is not counted.
          if (head.find("\r\n\r\n") == std::string::npos) break;
          ++requests;
          if (n == 2) break;  // dropped unanswered
          // Content-Length tells the client where the answer ends without a close, so it can keep
          // the connection for its next request. The write below sends sizeof answer - 1 bytes to
          // leave out the terminating NUL.
          const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
          if (::write(fd, answer, sizeof answer - 1) < 0) break;
        }
        ::close(fd);
      }
    });
  }
  ~DroppingServer() {
    ::shutdown(listen_, SHUT_RDWR);
    ::close(listen_);
    thread_.join();
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // Atomic because the server thread counts while the test thread reads.
  std::atomic<int> connections{0}, requests{0};

 private:
  int listen_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(HttpClient, AGetOnADroppedConnectionIsSentOnceMoreOnANewOne) {
  DroppingServer server;
  // Declared after the server and so destroyed first: that closes the kept-alive connection on
  // which the server thread is blocked in read(). In the opposite order the server's join() would
  // wait forever.
  Client client;
  auto first = client.Do({.method = "GET", .url = server.Url("/a")});
  ASSERT_TRUE(first) << first.error().message;
  auto second = client.Do({.method = "GET", .url = server.Url("/b")});
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->body, "ok");
  // /a is request 1 on connection 1; /b is request 2 there and is dropped; its repeat is request 3
  // on connection 2, where it is the first and gets answered.
  EXPECT_EQ(server.connections, 2);
  EXPECT_EQ(server.requests, 3);
}

TEST(HttpClient, Exchanges) {
  Server server;
  Client client;
  struct Case {
    std::string name;
    Request request;
    long status;
    std::string body;
  } cases[] = {
      {"get", {.url = server.Url("/hello")}, 200, "hello"},
      {"post_body", {.method = "POST", .url = server.Url("/echo"), .body = "ping"}, 200, "ping"},
      {"status_is_a_response", {.url = server.Url("/missing")}, 404, "no"},
      {"redirect_not_followed", {.url = server.Url("/moved")}, 302, ""},
      {"redirect_followed", {.url = server.Url("/moved"), .follow_redirects = true}, 200, "hello"},
  };
  for (const auto& c : cases) {
    auto r = client.Do(c.request);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->body, c.body) << c.name;
  }
  auto r = client.Do({.url = server.Url("/hello"), .headers = {"Connection: close", "X-Custom: v"}});
  ASSERT_TRUE(r);
  // Looked up in lower case because the client lower-cases header names, though the server sends
  // X-Answer.
  EXPECT_EQ(r->headers["x-answer"], "42");
  EXPECT_EQ(server.last_connection_, "close");
  EXPECT_EQ(server.last_custom_, "v");
}

TEST(HttpClient, FailuresNameTheRequest) {
  Server server;
  Client client;
  struct Case {
    std::string name;
    Request request;
    // Compared as a prefix: for time_limit and refused the text after the colon comes from
    // libcurl, so only the method and URL are fixed.
    std::string error;
  } cases[] = {
      {"body_over_cap", {.url = server.Url("/big"), .max_body = 1000},
       "Get \"" + server.Url("/big") + "\": response body larger than 1000 bytes"},
      {"time_limit", {.url = server.Url("/slow"), .timeout = 200ms}, "Get \"" + server.Url("/slow") + "\": "},
      {"progress_stops", {.url = server.Url("/big"), .progress = [](size_t, size_t) { return false; }},
       "Get \"" + server.Url("/big") + "\": transfer stopped"},
      // Capped after decompression, not on the wire.
      {"gzip_bomb", {.url = server.Url("/gzip-bomb"), .accept_gzip = true, .max_body = 8u << 20},
       "Get \"" + server.Url("/gzip-bomb") + "\": response body larger than 8 MiB"},
      {"header_line_too_long", {.url = server.Url("/long-header")},
       "Get \"" + server.Url("/long-header") + "\": a response header line is longer than 100 KiB"},
      {"scheme", {.url = "file:///etc/passwd"}, "Get \"file:///etc/passwd\": only http and https URLs are supported"},
      {"refused", {.method = "DELETE", .url = "http://127.0.0.1:1/x"}, "Delete \"http://127.0.0.1:1/x\": "},
  };
  for (const auto& c : cases) {
    auto r = client.Do(c.request);
    ASSERT_FALSE(r) << c.name;
    EXPECT_THAT(r.error().message, StartsWith(c.error)) << c.name;
  }
  // The handle is still good after failures.
  auto ok = client.Do({.url = server.Url("/big"), .max_body = 100000});
  ASSERT_TRUE(ok) << ok.error().message;
  // A body of exactly max_body bytes passes, as only a larger one is over the cap.
  EXPECT_EQ(ok->body.size(), 100000u);
}

TEST(HttpClient, ProgressSeesTheBody) {
  Server server;
  Client client;
  size_t last = 0;
  auto r = client.Do({.url = server.Url("/big"), .progress = [&](size_t got, size_t) {
                        // Overwritten on each call, so the check below sees the final count, which
                        // must cover the whole body.
                        last = got;
                        return true;
                      }});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(last, 100000u);
}

}  // namespace
}  // namespace lumadm::http
