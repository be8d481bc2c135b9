// The ports server's line handling: a client's bytes, sent in one piece.
// Every complete line is echoed back in order; a line over the limit closes
// the connection after the lines before it were answered.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <thread>

#include "fuzz/check.h"
#include "ports/server.h"
#include "ports/testing.h"

namespace {

using namespace lumadm::ports;

class QuietReporter : public Reporter {
 public:
  void Info(std::string_view m) override { lumadm::fuzz::RequireUTF8(m, "a log record that is not UTF-8"); }
  void Error(std::string_view) override {}
  bool Print(std::string_view) override { return true; }
};

constexpr size_t kMaxLine = 512;

int serverPort() {
  static int port = [] {
    ::signal(SIGPIPE, SIG_IGN);
    // Never destroyed: its loop runs until the process ends.
    auto* log = new QuietReporter;
    auto* server = new Server(*log, ServerLimits{.max_line = kMaxLine, .max_connections = 64});
    server->startTCPServer(0);
    std::thread([server] { server->Serve(); }).detach();
    return server->TCPPorts().at(0);
  }();
  return port;
}

// What the server must answer, computed without it.
std::string expectedEcho(std::string_view in, bool* too_long) {
  std::string out;
  size_t start = 0;
  *too_long = false;
  for (;;) {
    size_t nl = in.find('\n', start);
    size_t len = (nl == std::string_view::npos ? in.size() : nl + 1) - start;
    if (len > kMaxLine || (nl == std::string_view::npos && len >= kMaxLine)) {
      *too_long = true;
      return out;
    }
    if (nl == std::string_view::npos) return out;
    out += "Echo: ";
    out += in.substr(start, nl + 1 - start);
    start = nl + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  Fd c = Dial(SOCK_STREAM, serverPort());
  lumadm::fuzz::Require(static_cast<bool>(c), "cannot reach the server");
  // Closed with a reset: tens of thousands of runs must not use up the
  // loopback's ports in TIME_WAIT.
  linger off{1, 0};
  ::setsockopt(c.get(), SOL_SOCKET, SO_LINGER, &off, sizeof off);
  if (!SendAll(c, in)) return 0;  // closed early over a long line
  ::shutdown(c.get(), SHUT_WR);
  bool closed = false;
  std::string got = ReadAll(c, &closed, 5000);
  lumadm::fuzz::Require(closed, "the server kept a finished connection open");
  bool too_long = false;
  std::string want = expectedEcho(in, &too_long);
  if (too_long) {
    // The close may reset the connection before every answer arrived.
    lumadm::fuzz::Require(want.starts_with(got), "the echo differs from the complete lines sent");
  } else {
    lumadm::fuzz::Require(got == want, "the echo differs from the complete lines sent");
  }
  return 0;
}
