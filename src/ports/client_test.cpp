/*
 * Runs the port checks over the loopback against real sockets and compares results and log lines.
 * ServerThread supplies live echo ports, while Peer holds hand-made sockets that refuse, stay
 * silent or hang up. The cases cover full runs, address forms, the exact text of each failure, and
 * a run that goes on past failures. Where a peer is running, the expected texts are built from
 * port numbers read back from the sockets or the server.
 */
#include "ports/client.h"

#include <gtest/gtest.h>
#include <fmt/format.h>

#include <thread>

#include "ports/server.h"
#include "ports/testing.h"

namespace lumadm::ports {
namespace {

using std::chrono::milliseconds;

// Short waits keep the failure cases quick; the defaults are two seconds.
const ClientTimeouts kQuick{milliseconds(300), milliseconds(300)};

// Serves echo ports on a thread of its own for the life of the object. The servers are started
// before the thread, so a test can read the port lists once the constructor returns.
class ServerThread {
 public:
  ServerThread(int tcp_count, int udp_count) : server_(log_) {
    for (int i = 0; i < tcp_count; ++i) server_.startTCPServer(0);
    for (int i = 0; i < udp_count; ++i) server_.startUDPServer(0);
    thread_ = std::thread([this] { server_.Serve(); });
  }
  ~ServerThread() {
    // Stop must come first: join waits for Serve to return, and destroying a thread that is still
    // joinable would end the process.
    server_.Stop();
    thread_.join();
  }
  std::vector<int> TCP() const { return server_.TCPPorts(); }
  std::vector<int> UDP() const { return server_.UDPPorts(); }

 private:
  FakeReporter log_;
  Server server_;
  std::thread thread_;
};

TEST(ClientTest, EveryPortAnswers) {
  ServerThread server(3, 1);
  auto tcp = server.TCP();
  auto udp = server.UDP();
  FakeReporter log;
  auto r = CheckPorts("127.0.0.1", tcp, udp, log);
  ASSERT_TRUE(r.has_value()) << r.error().message;

  std::vector<std::string> want = {
      "INFO Testing ports against the server located at 127.0.0.1...",
      "INFO Checking TCP ports...",
  };
  // Ports are checked one after another, so the order of the lines is fixed. The TCP echo keeps
  // the newline of "ping\n"; the UDP datagram has none.
  for (int p : tcp) {
    want.push_back(fmt::format("INFO Checking TCP port {}", p));
    want.push_back(fmt::format("INFO Response from TCP port {}: Echo: ping\n", p));
  }
  want.push_back("INFO Checking UDP ports...");
  want.push_back(fmt::format("INFO Response from UDP port {}: Echo: ping", udp[0]));
  EXPECT_EQ(log.Lines(), want);
}

TEST(ClientTest, AddressForms) {
  ServerThread server(1, 1);
  bool v6 = static_cast<bool>(BoundSocket(SOCK_STREAM, 0, true));
  for (std::string address : {"127.0.0.1", "localhost", "[::1]"}) {
    if (address == "[::1]" && !v6) continue;  // no IPv6 loopback here
    FakeReporter log;
    auto r = CheckPorts(address, server.TCP(), server.UDP(), log);
    EXPECT_TRUE(r.has_value()) << address << ": " << r.error().message;
  }
}

// A peer for one failure: what it holds open while the client runs.
struct Peer {
  std::vector<Fd> fds;
  std::thread thread;
  int port = 0;
  // Runs before fds is destroyed, so the listener stays open until the thread that accepts on it
  // has finished.
  ~Peer() {
    if (thread.joinable()) thread.join();
  }
};

TEST(ClientTest, EachFailureIsNamedAtItsPort) {
  struct Case {
    std::string name;
    bool tcp;
    std::function<void(Peer&)> setup;
    std::string want;  // the error log line, {0} standing for the port
  } cases[] = {
      {"nothing listens on the TCP port", true,
       [](Peer& p) {
         p.fds.push_back(BoundSocket(SOCK_STREAM));  // bound, not listening: refused
         p.port = PortOf(p.fds[0]);
       },
       "ERROR TCP port {0} is not accessible: dial tcp 127.0.0.1:{0}: connect: Connection refused"},
      {"a listener that never answers", true,
       [](Peer& p) {
         // The kernel completes the handshake for a listening socket without accept, so connecting
         // and sending succeed and only the read runs out of time.
         p.fds.push_back(BoundSocket(SOCK_STREAM));
         ::listen(p.fds[0].get(), 4);
         p.port = PortOf(p.fds[0]);
       },
       "ERROR Failed to read from TCP port {0}: read tcp 127.0.0.1:{0}: no reply within 300ms"},
      {"a peer that hangs up without answering", true,
       [](Peer& p) {
         p.fds.push_back(BoundSocket(SOCK_STREAM));
         ::listen(p.fds[0].get(), 4);
         p.port = PortOf(p.fds[0]);
         // accept blocks until the client connects, so it needs its own thread; c closes when the
         // thread ends, which the client reads as EOF.
         int l = p.fds[0].get();
         p.thread = std::thread([l] {
           Fd c(::accept(l, nullptr, nullptr));
           char buf[16];
           ::recv(c.get(), buf, sizeof buf, 0);  // unread data would turn the close into a reset
         });
       },
       "ERROR Failed to read from TCP port {0}: read tcp 127.0.0.1:{0}: the connection was closed without a "
       "reply (EOF)"},
      {"nothing listens on the UDP port", false,
       [](Peer& p) { p.port = PortOf(BoundSocket(SOCK_DGRAM)); },
       "ERROR Failed to read from UDP port {0}: read udp 127.0.0.1:{0}: Connection refused"},
      {"a UDP peer that never answers", false,
       [](Peer& p) {
         // Keeping the socket open makes the kernel queue the datagram; a closed one would be
         // answered with a refusal, as in the case before.
         p.fds.push_back(BoundSocket(SOCK_DGRAM));
         p.port = PortOf(p.fds[0]);
       },
       "ERROR Failed to read from UDP port {0}: read udp 127.0.0.1:{0}: no reply within 300ms"},
  };
  for (const auto& c : cases) {
    Peer peer;
    c.setup(peer);
    FakeReporter log;
    auto r = c.tcp ? checkTCPPort("127.0.0.1", peer.port, log, kQuick)
                   : checkUDPPort("127.0.0.1", peer.port, log, kQuick);
    ASSERT_FALSE(r.has_value()) << c.name;
    std::string want = fmt::format(fmt::runtime(c.want), peer.port);
    EXPECT_EQ(log.Lines().back(), want) << c.name;
    // The returned error is the log line without its port prefix, so it must occur inside the
    // expected text.
    EXPECT_NE(want.find(r.error().message), std::string::npos) << c.name << ": " << r.error().message;
  }
}

TEST(ClientTest, AnUnbracketedIPv6AddressIsRefusedBeforeAnyTraffic) {
  FakeReporter log;
  auto tcp = checkTCPPort("::1", 6443, log, kQuick);
  auto udp = checkUDPPort("::1", 4789, log, kQuick);
  ASSERT_FALSE(tcp.has_value());
  ASSERT_FALSE(udp.has_value());
  // Three lines only, as checkUDPPort logs no line of its own at the start. The last colon splits
  // "::1:6443" into host "::1" and port "6443", and the colons left in the host cause the refusal.
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "INFO Checking TCP port 6443",
                             "ERROR TCP port 6443 is not accessible: dial tcp ::1:6443: address ::1:6443: too many "
                             "colons in address (write an IPv6 address in brackets, as in [::1])",
                             "ERROR UDP port 4789 is not accessible: dial udp ::1:4789: address ::1:4789: too many "
                             "colons in address (write an IPv6 address in brackets, as in [::1])",
                         }));
}

TEST(ClientTest, GoesOnAfterAFailureAndReturnsTheLastOne) {
  ServerThread server(2, 1);
  Fd refused = BoundSocket(SOCK_STREAM);
  Fd silent = BoundSocket(SOCK_STREAM);
  ::listen(silent.get(), 4);
  // The order is refused, live, silent, live. The silent port replaces the first error, and the
  // live ports after it do not clear it.
  std::vector<int> tcp = {PortOf(refused), server.TCP()[0], PortOf(silent), server.TCP()[1]};
  FakeReporter log;
  // The live ports must answer in time on a loaded machine too, so the reply
  // wait is the real one.
  auto r = CheckPorts("127.0.0.1", tcp, server.UDP(), log, ClientTimeouts{});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, fmt::format("read tcp 127.0.0.1:{0}: no reply within 2s", PortOf(silent)));
  EXPECT_TRUE(log.WaitFor(fmt::format("Response from TCP port {}", server.TCP()[1])));
  EXPECT_TRUE(log.WaitFor(fmt::format("Response from UDP port {}", server.UDP()[0])));
}

}  // namespace
}  // namespace lumadm::ports
