/*
 * Runs servers on free local ports and talks to them over sockets. The ServerTest fixture opens
 * one TCP and one UDP listener, serves them on a thread of its own and stops it in TearDown; the
 * ServerPortsTest cases open ports without calling Serve. Several tests end with Ping, which shows
 * that the server still answers a normal client after whatever was done to it.
 */
#include "ports/server.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <gtest/gtest.h>
#include <fmt/format.h>

#include <thread>

#include "ports/testing.h"

namespace lumadm::ports {
namespace {

// A server on one free TCP and one free UDP port, serving on its own thread.
class ServerTest : public ::testing::Test {
 protected:
  // Port numbers are read before the thread starts, so the listeners are open and known by the
  // time a test dials.
  void Start(ServerLimits limits = {}) {
    server_ = std::make_unique<Server>(log_, limits);
    server_->startTCPServer(0);
    server_->startUDPServer(0);
    ASSERT_EQ(server_->TCPPorts().size(), 1u);
    ASSERT_EQ(server_->UDPPorts().size(), 1u);
    tcp_ = server_->TCPPorts()[0];
    udp_ = server_->UDPPorts()[0];
    thread_ = std::thread([this] { server_->Serve(); });
  }
  void TearDown() override {
    if (server_) {
      server_->Stop();
      thread_.join();
    }
  }

  // A well-behaved client: one line, one reply.
  std::string Ping() {
    Fd c = Dial(SOCK_STREAM, tcp_);
    if (!c || !SendAll(c, "ping\n")) return "<no connection>";
    // Eleven bytes: "Echo: " is six and "ping\n" five.
    return ReadN(c, 11);
  }

  // Declared before server_, which is built on a reference to it, so it is destroyed later.
  FakeReporter log_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
  int tcp_ = 0, udp_ = 0;
};

TEST_F(ServerTest, AnnouncesEachListener) {
  Start();
  auto lines = log_.Lines();
  EXPECT_EQ(lines[0], fmt::format("OUT TCP server listening on port {}\n", tcp_));
  EXPECT_EQ(lines[1], fmt::format("OUT UDP server listening on port {}\n", udp_));
}

TEST_F(ServerTest, AnswersEveryCompleteLine) {
  Start();
  struct Case {
    std::string name;
    std::vector<std::string> chunks;  // written one by one, with a pause
    std::string want;
  } cases[] = {
      {"two lines and a partial one", {"a\nb\nc"}, "Echo: a\nEcho: b\n"},
      {"a line split across writes", {"hel", "lo\n"}, "Echo: hello\n"},
      {"empty lines", {"\n\n"}, "Echo: \nEcho: \n"},
      {"binary bytes", {std::string("\0\xff\x1b[2J\r\n", 8)}, std::string("Echo: \0\xff\x1b[2J\r\n", 14)},
      {"nothing", {}, ""},
  };
  for (const auto& c : cases) {
    Fd fd = Dial(SOCK_STREAM, tcp_);
    ASSERT_TRUE(fd) << c.name;
    for (const auto& chunk : c.chunks) {
      ASSERT_TRUE(SendAll(fd, chunk)) << c.name;
      // The pause makes it likely that the server meets the chunks in separate reads; without it
      // TCP could merge them.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::shutdown(fd.get(), SHUT_WR);
    bool closed = false;
    // After the half-close the server reads end of file, answers the complete lines and closes;
    // the trailing "c" gets no reply.
    EXPECT_EQ(ReadAll(fd, &closed), c.want) << c.name;
    EXPECT_TRUE(closed) << c.name << ": the server keeps a finished connection open";
  }
}

TEST_F(ServerTest, LogsReceivedLinesSafely) {
  Start();
  Fd fd = Dial(SOCK_STREAM, tcp_);
  ASSERT_TRUE(SendAll(fd, "ping\n\x1b]0;owned\x07\n"));
  ::shutdown(fd.get(), SHUT_WR);
  ReadAll(fd);
  ASSERT_TRUE(log_.WaitFor("owned"));
  auto lines = log_.Lines();
  // Entries 0 and 1 are the two listener announcements.
  EXPECT_EQ(lines[2], fmt::format("INFO Received TCP message on port {} : ping\n", tcp_));
  EXPECT_EQ(lines[3], fmt::format("INFO Received TCP message on port {} : \\x1b]0;owned\\x07\n", tcp_));
}

TEST_F(ServerTest, BoundsTheLengthOfALine) {
  // At 65536 bytes the line passes. At 65537 the server either finds the feed and counts one byte
  // too many, or holds 65536 bytes without a feed, which it refuses as well.
  Start();
  struct Case {
    std::string name;
    size_t length;  // line feed included
    bool answered;
  } cases[] = {
      {"just at the limit", 64 * 1024, true},
      {"one byte over", 64 * 1024 + 1, false},
      {"several megabytes", 8 * 1024 * 1024, false},
  };
  for (const auto& c : cases) {
    Fd fd = Dial(SOCK_STREAM, tcp_);
    ASSERT_TRUE(fd) << c.name;
    std::string line(c.length - 1, 'x');
    line += '\n';
    // The server may close while we still write; that is the point.
    std::thread writer([&] { SendAll(fd, line); });
    if (c.answered) {
      EXPECT_EQ(ReadN(fd, 6 + line.size()), "Echo: " + line) << c.name;
    } else {
      bool closed = false;
      EXPECT_EQ(ReadAll(fd, &closed), "") << c.name;
      EXPECT_TRUE(closed) << c.name;
    }
    // The thread uses this iteration's fd and line by reference, so it must end before they do.
    writer.join();
  }
  EXPECT_TRUE(log_.WaitFor("a line is longer than 65536 bytes"));
  EXPECT_EQ(Ping(), "Echo: ping\n");
}

TEST_F(ServerTest, SurvivesClientsThatMisbehave) {
  Start();
  // Clients that vanish mid-line, with a close and with a reset.
  for (bool reset : {false, true}) {
    Fd fd = Dial(SOCK_STREAM, tcp_);
    ASSERT_TRUE(SendAll(fd, "half a li"));
    if (reset) {
      // Lingering for zero seconds makes close send a reset instead of an orderly end.
      linger l{1, 0};
      ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
  }
  // A client that sends many lines and never reads its replies.
  Fd greedy = Dial(SOCK_STREAM, tcp_);
  ::fcntl(greedy.get(), F_SETFL, O_NONBLOCK);
  std::string burst;
  // A burst is 4096 * 5 = 20480 bytes. The server stops reading once its replies back up, so the
  // non-blocking send is expected to fail well before 2000 bursts, some 40 MB.
  for (int i = 0; i < 4096; ++i) burst += "ping\n";
  size_t sent = 0;
  for (int i = 0; i < 2000; ++i) {
    ssize_t n = ::send(greedy.get(), burst.data(), burst.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  EXPECT_GT(sent, 0u);
  // Idle connections.
  std::vector<Fd> idle;
  for (int i = 0; i < 200; ++i) idle.push_back(Dial(SOCK_STREAM, tcp_));

  EXPECT_EQ(Ping(), "Echo: ping\n");
}

TEST_F(ServerTest, MakesRoomForNewClientsAtTheConnectionLimit) {
  Start({.max_connections = 20});
  std::vector<Fd> idle;
  // Clients 21 to 30 each push out the oldest, and Ping pushes out one more, so the first 11 are
  // gone. Its reply also shows that the earlier clients have been accepted, as they queued first.
  for (int i = 0; i < 30; ++i) idle.push_back(Dial(SOCK_STREAM, tcp_));
  EXPECT_EQ(Ping(), "Echo: ping\n");
  // The oldest idle connections were the ones closed.
  bool closed = false;
  ReadAll(idle.front(), &closed, 1000);
  EXPECT_TRUE(closed);
  closed = false;
  ReadAll(idle.back(), &closed, 100);
  EXPECT_FALSE(closed);
}

TEST_F(ServerTest, ClosesAConnectionOverTheBufferBudget) {
  // Each partial line has 61440 bytes, under the 65536 line limit; together they are 122880, over
  // the budget of 102400. The second one crosses it and is closed.
  Start({.buffer_budget = 100 * 1024});
  // Two partial lines within the line limit, together over the budget.
  Fd a = Dial(SOCK_STREAM, tcp_);
  ASSERT_TRUE(SendAll(a, std::string(60 * 1024, 'a')));
  // Let the server take in all of the first before the second arrives.
  for (int unacked = 1, i = 0; unacked > 0 && i < 500; ++i) {
    ::ioctl(a.get(), SIOCOUTQ, &unacked);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Nothing unacknowledged means the bytes reached the kernel on the server's side; the sleep
  // gives the loop time to read them.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  Fd b = Dial(SOCK_STREAM, tcp_);
  SendAll(b, std::string(60 * 1024, 'b'));
  bool closed = false;
  ReadAll(b, &closed, 2000);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(log_.WaitFor("over its limit of 102400"));
  // The first still completes its line.
  ASSERT_TRUE(SendAll(a, "\n"));
  // Closing b took its bytes out of the total, so a fits again: 61441 bytes in, 61447 back.
  EXPECT_EQ(ReadN(a, 6 + 60 * 1024 + 1).size(), 6 + 60 * 1024 + 1u);
}

TEST_F(ServerTest, EchoesDatagrams) {
  Start();
  struct Case {
    std::string name, sent, want;
  } cases[] = {
      {"ping", "ping", "Echo: ping"},
      {"empty datagram", "", "Echo: "},
      {"longer than 1024 bytes is cut", std::string(3000, 'u'), "Echo: " + std::string(1024, 'u')},
  };
  for (const auto& c : cases) {
    Fd fd = Dial(SOCK_DGRAM, udp_);
    ASSERT_EQ(::send(fd.get(), c.sent.data(), c.sent.size(), 0), static_cast<ssize_t>(c.sent.size()));
    pollfd p{fd.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1) << c.name;
    // Larger than the 1030 bytes of the longest expected reply, so an uncut one would show up as a
    // mismatch.
    char buf[4096];
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(std::max<ssize_t>(n, 0))), c.want) << c.name;
  }
  EXPECT_TRUE(log_.WaitFor(fmt::format("INFO Received UDP message on port {}: ping\n", udp_)));
}

TEST_F(ServerTest, KeepsAnsweringDuringADatagramFlood) {
  Start();
  Fd flood = Dial(SOCK_DGRAM, udp_);
  ::fcntl(flood.get(), F_SETFL, O_NONBLOCK);
  for (int i = 0; i < 20000; ++i) ::send(flood.get(), "flood", 5, 0);
  // A flood may cost a datagram; a well-behaved client asks again.
  Fd fd = Dial(SOCK_DGRAM, udp_);
  // The second socket has a port of its own, so replies to the flood do not arrive on it as the
  // answer.
  std::string got;
  for (int attempt = 0; attempt < 10 && got.empty(); ++attempt) {
    ::send(fd.get(), "ping", 4, 0);
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 1000) == 1) {
      char buf[64];
      ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
      if (n > 0) got.assign(buf, static_cast<size_t>(n));
    }
  }
  EXPECT_EQ(got, "Echo: ping");
  EXPECT_EQ(Ping(), "Echo: ping\n");
}

TEST(ServerPortsTest, APortThatCannotBeOpenedIsLoggedAndTheOthersServed) {
  Fd taken_tcp = BoundSocket(SOCK_STREAM);
  // On Linux SO_REUSEADDR, which the server sets, does not get past a listening socket, so the
  // server's bind must fail.
  ASSERT_EQ(::listen(taken_tcp.get(), 1), 0);
  Fd taken_udp = BoundSocket(SOCK_DGRAM);
  int tport = PortOf(taken_tcp), uport = PortOf(taken_udp);

  FakeReporter log;
  Server server(log);
  server.startTCPServer(tport);
  server.startTCPServer(0);
  server.startUDPServer(uport);
  server.startUDPServer(0);
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], fmt::format("ERROR Error starting TCP server on port {}: listen tcp :{}: bind: "
                                  "Address already in use\n",
                                  tport, tport));
  EXPECT_EQ(lines[2], fmt::format("ERROR Error starting UDP server on port {}: listen udp :{}: bind: "
                                  "Address already in use\n",
                                  uport, uport));
  ASSERT_EQ(server.TCPPorts().size(), 1u);
  ASSERT_EQ(server.UDPPorts().size(), 1u);
  EXPECT_NE(server.TCPPorts()[0], tport);
}

TEST(ServerPortsTest, AListenerIsDroppedWhenItCannotBeAnnounced) {
  FakeReporter log;
  // A listener whose announcement fails is closed by open before epoll or the port list learns of
  // it.
  log.print_ok = false;
  Server server(log);
  server.startTCPServer(0);
  server.startUDPServer(0);
  EXPECT_TRUE(server.TCPPorts().empty());
  EXPECT_TRUE(server.UDPPorts().empty());
}

TEST_F(ServerTest, ServesIPv6Clients) {
  Start();
  Fd probe(::socket(AF_INET6, SOCK_STREAM, 0));
  // Creating an IPv6 socket can succeed on a host without an IPv6 loopback address, so a bind is
  // tried too.
  if (!probe || !BoundSocket(SOCK_STREAM, 0, true)) GTEST_SKIP() << "no IPv6 loopback here";
  Fd fd = Dial(SOCK_STREAM, tcp_, true);
  ASSERT_TRUE(fd);
  ASSERT_TRUE(SendAll(fd, "ping\n"));
  EXPECT_EQ(ReadN(fd, 11), "Echo: ping\n");
}

}  // namespace
}  // namespace lumadm::ports
