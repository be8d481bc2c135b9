/*
 * Runs the built `lumadm ports server` and `lumadm ports client` commands as child processes and
 * checks their exit statuses and printed text over real sockets. A global environment first moves
 * the test process into its own network namespace; if that fails it leaves a reason, and the
 * fixture then skips each test. The client's log is stripped of timestamps and mostly compared
 * whole against a list built from the shared port table, so the order of records counts too. The
 * namespace lasts across tests, so a listener or route left by one of them is seen by the next.
 */
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>

#include <gtest/gtest.h>
#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace lumadm::ports::e2e {
namespace {

using Process = ::lumadm::testing::BackgroundProcess;
using ::lumadm::testing::ReadFile;

const std::string kLumadm = std::string(LUMADM_BINARY_DIR) + "/lumadm";
// The order matters as well as the numbers: expected logs are built by walking this table and
// compared record by record, so it has to follow the order in which the client checks its ports.
constexpr std::array<int, 14> kTCP = {2379,  2380,  6443,  9091,  9099,  9443,  10248,
                                      10249, 10250, 10256, 10257, 10259, 30000, 50000};

// Each test process gets a network namespace of its own with only a loopback,
// so the fixed ports are free and nothing leaves the machine.
std::string& SkipReason() {
  // Empty means the namespace is ready. The environment writes the text through the returned
  // reference and the fixture's SetUp reads it.
  static std::string reason;
  return reason;
}

class NetNamespace : public ::testing::Environment {
 public:
  void SetUp() override {
    // unshare moves the calling thread, and children forked from it afterwards inherit the new
    // namespace. That is how the server, the client and the helper tools all come to share one
    // loopback.
    if (::unshare(CLONE_NEWNET) != 0) {
      SkipReason() = fmt::format(
          "network namespaces are unavailable here (unshare: {}; run as root); without one the fixed ports may "
          "be taken, so the ports end-to-end tests are skipped",
          std::strerror(errno));
      // Returning here also keeps the `ip` command below from acting on the machine's own network.
      return;
    }
    if (::lumadm::testing::RunProcess({"ip", "link", "set", "lo", "up"}).status != 0)
      SkipReason() = "could not bring up the loopback in the test namespace";
  }
};
// Registered during static initialization, so it is in place before the tests run. GoogleTest
// takes ownership of the object, hence no delete.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new NetNamespace);

// Log records without their timestamps ("INFO msg", "ERRO msg"); other lines as they are.
std::vector<std::string> Records(const std::string& text) {
  static const std::regex stamp(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)$)");
  std::vector<std::string> out;
  std::istringstream in(text);
  // getline drops the newline, so "a\nb\n" gives two records and the final newline adds no empty
  // third.
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    out.push_back(std::regex_match(line, m, stamp) ? m[1].str() : line);
  }
  return out;
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Waits until something listens on the port (TCP) or is bound to it (UDP).
bool Bound(int port, bool udp) {
  // Both address families are read because an IPv6 socket can serve IPv4 clients too and is then
  // listed only in the second table.
  const char* files[] = {udp ? "/proc/net/udp" : "/proc/net/tcp", udp ? "/proc/net/udp6" : "/proc/net/tcp6"};
  // The kernel prints ports as four upper-case hex digits, so 6443 is searched for as ":192B ".
  // The colon and the space keep it from matching digits inside an address.
  std::string want = fmt::format(":{:04X} ", port);
  // 250 rounds with a pause of 20 ms give a listener about five seconds to appear.
  for (int i = 0; i < 250; ++i) {
    for (const char* f : files) {
      std::istringstream in(ReadFile(f));
      for (std::string line; std::getline(in, line);) {
        // In an IPv6 row the colon before the local port stands at offset 38, after six characters
        // of row number and 32 address digits, so it falls just inside the limit of 40.
        auto pos = line.find(want);
        // The first address column is the local one; "0A" is LISTEN.
        if (pos != std::string::npos && pos < 40 && (udp || Contains(line, " 0A "))) return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

class PortsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so nothing is started on the fixed ports
    // outside a private namespace.
    if (!SkipReason().empty()) GTEST_SKIP() << SkipReason();
  }

  std::unique_ptr<Process> StartServer() {
    auto server = std::make_unique<Process>(std::vector<std::string>{kLumadm, "ports", "server"}, "server");
    // Waiting for this line keeps a client from running ahead of the server. EXPECT is used
    // because the ASSERT macros need a function that returns void.
    EXPECT_TRUE(server->WaitForOutput("Listening for connections...")) << server->Out() << server->Err();
    return server;
  }

  // The client's records when every port answers, with "Response" lines
  // carrying what the peer echoes.
  static std::vector<std::string> AllAnswer(const std::string& tcp_reply, const std::string& udp_reply) {
    std::vector<std::string> want = {"INFO Testing ports against the server located at 127.0.0.1...",
                                     "INFO Checking TCP ports..."};
    for (int p : kTCP) {
      want.push_back(fmt::format("INFO Checking TCP port {}", p));
      want.push_back(fmt::format("INFO Response from TCP port {}: {}", p, tcp_reply));
    }
    want.push_back("INFO Checking UDP ports...");
    want.push_back(fmt::format("INFO Response from UDP port 4789: {}", udp_reply));
    want.push_back("INFO All ports checked successfully");
    return want;
  }
};

TEST_F(PortsE2E, ClientNeedsExactlyOneAddress) {
  // No address and two addresses have to fail alike. Standard error is compared whole, so not even
  // one log record may precede the message.
  for (auto args : {std::vector<std::string>{}, std::vector<std::string>{"10.0.0.1", "10.0.0.2"}}) {
    std::vector<std::string> argv = {kLumadm, "ports", "client"};
    argv.insert(argv.end(), args.begin(), args.end());
    Process client(argv, "client");
    EXPECT_EQ(client.Wait(), 1);
    EXPECT_EQ(client.Err(), "Error: expected exactly one argument, the server to check ports against\n");
    EXPECT_EQ(client.Out(), "");
  }
}

TEST_F(PortsE2E, ClientAgainstTheServer) {
  auto server = StartServer();
  Process client({kLumadm, "ports", "client", "127.0.0.1"}, "client");
  ASSERT_EQ(client.Wait(), 0) << client.Err();
  EXPECT_EQ(Records(client.Err()), AllAnswer("Echo: ping", "Echo: ping"));

  // The server's log is written by a task of its own, so its last records
  // may still be on their way when the client ends.
  for (int p : kTCP) {
    // The newline ends the searched text, so the message must be exactly "ping" with nothing after
    // it.
    EXPECT_TRUE(server->WaitForOutput(fmt::format("INFO Received TCP message on port {} : ping\n", p))) << p;
    EXPECT_TRUE(Contains(server->Out(), fmt::format("TCP server listening on port {}\n", p))) << p;
  }
  EXPECT_TRUE(server->WaitForOutput("INFO Received UDP message on port 4789: ping\n"));
  for (auto line : {" SUCCESS  TCP listener started\n", " SUCCESS  UDP listener started\n",
                    " SUCCESS  Use 'lumadm ports client <host>' on one of the worker nodes to ensure ports are "
                    "accessible\n"}) {
    EXPECT_TRUE(Contains(server->Out(), line)) << line;
  }
}

TEST_F(PortsE2E, OnePortTakenByAnotherProcess) {
  // A listener that never answers holds 6443 before the server starts.
  int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed address is the wildcard, so the port is taken on all IPv4 addresses, not just on
  // the loopback.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(6443);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The kernel completes handshakes for a listening socket even if nobody calls accept. The client
  // therefore connects to 6443 and fails only when reading, which is why the record expected below
  // speaks of a missing reply and not of an inaccessible port.
  ASSERT_EQ(::listen(taken, 8), 0);

  // The helper still expects the "Listening" line: one port that can't be bound must not stop the
  // server from serving the others.
  auto server = StartServer();
  EXPECT_TRUE(Contains(server->Err(),
                       "ERRO Error starting TCP server on port 6443: listen tcp :6443: bind: Address already in use"))
      << server->Err();
  EXPECT_FALSE(Contains(server->Out(), "TCP server listening on port 6443"));

  Process client({kLumadm, "ports", "client", "127.0.0.1"}, "client");
  ASSERT_EQ(client.Wait(), 1);
  auto want = AllAnswer("Echo: ping", "Echo: ping");
  // 6443 is in kTCP, so the record is always found and the iterator can be written through. All
  // other records stay as they are, since the client goes on after a failed port.
  auto at = std::find(want.begin(), want.end(), "INFO Response from TCP port 6443: Echo: ping");
  *at = "ERRO Failed to read from TCP port 6443: read tcp 127.0.0.1:6443: no reply within 2s";
  want.back() = "Error: At least one port couldn't be checked successfully: read tcp 127.0.0.1:6443: no reply within 2s";
  EXPECT_EQ(Records(client.Err()), want);
  ::close(taken);
}

TEST_F(PortsE2E, NoServer) {
  // Refused connections are expected on each port, so no listener from an earlier test may still
  // be alive in the shared namespace.
  Process client({kLumadm, "ports", "client", "127.0.0.1"}, "client");
  ASSERT_EQ(client.Wait(), 1);
  std::vector<std::string> want = {"INFO Testing ports against the server located at 127.0.0.1...",
                                   "INFO Checking TCP ports..."};
  for (int p : kTCP) {
    want.push_back(fmt::format("INFO Checking TCP port {}", p));
    want.push_back(
        fmt::format("ERRO TCP port {0} is not accessible: dial tcp 127.0.0.1:{0}: connect: Connection refused", p));
  }
  want.push_back("INFO Checking UDP ports...");
  // The host answers "port unreachable", so the read fails at once.
  want.push_back("ERRO Failed to read from UDP port 4789: read udp 127.0.0.1:4789: Connection refused");
  // The closing error quotes the last failure, the UDP one, although all fourteen TCP ports failed
  // before it.
  want.push_back(
      "Error: At least one port couldn't be checked successfully: read udp 127.0.0.1:4789: Connection refused");
  EXPECT_EQ(Records(client.Err()), want);
}

TEST_F(PortsE2E, ClientBehindAFirewallThatDropsEverything) {
  // Packets to this network go nowhere and nothing answers, not even "unreachable".
  ASSERT_EQ(::lumadm::testing::RunProcess({"ip", "route", "add", "10.99.0.0/24", "dev", "lo"}).status, 0);
  Process client({kLumadm, "ports", "client", "10.99.0.2"}, "client");
  // Fifteen ports at 2 s each take about 30 s one after another, so 90 s is passed only by a
  // client that is really stuck.
  ASSERT_EQ(client.Wait(std::chrono::seconds(90)), 1) << "the client hung";
  auto log = Records(client.Err());
  for (int p : kTCP) {
    EXPECT_NE(std::find(log.begin(), log.end(),
                        fmt::format("ERRO TCP port {0} is not accessible: dial tcp 10.99.0.2:{0}: connect: no answer "
                                    "within 2s",
                                    p)),
              log.end())
        << p;
  }
  EXPECT_EQ(log.back(),
            "Error: At least one port couldn't be checked successfully: read udp 10.99.0.2:4789: no reply within 2s");
}

TEST_F(PortsE2E, ClientAgainstSocatAndNcatEchoServers) {
  std::vector<std::unique_ptr<Process>> peers;
  for (int p : kTCP) {
    // `fork` lets socat go on listening after a connection, and PIPE sends back the bytes it
    // receives.
    peers.push_back(std::make_unique<Process>(
        std::vector<std::string>{"socat", fmt::format("TCP-LISTEN:{},reuseaddr,fork", p), "PIPE"}, "socat"));
  }
  peers.push_back(std::make_unique<Process>(std::vector<std::string>{"ncat", "-u", "-l", "-k", "-e", "/bin/cat", "4789"},
                                            "ncat"));
  // The peers start in the background, so the client has to wait for their sockets. Bound only
  // reads the kernel's tables and sends the peers no traffic.
  for (int p : kTCP) ASSERT_TRUE(Bound(p, false)) << p;
  ASSERT_TRUE(Bound(4789, true));

  Process client({kLumadm, "ports", "client", "127.0.0.1"}, "client");
  ASSERT_EQ(client.Wait(), 0) << client.Err();
  // These peers add no prefix, so the reply is the bare "ping" where lumadm's own server would say
  // "Echo: ping".
  EXPECT_EQ(Records(client.Err()), AllAnswer("ping", "ping"));
}

TEST_F(PortsE2E, ServerAgainstNcAndSocatClients) {
  auto server = StartServer();
  struct Case {
    // `want` is the peer's exact output. The binary case gives its length, 13, because a zero byte
    // follows "Echo: " and a plain literal would be cut there: six characters of prefix and seven
    // bytes of line. Input without a newline gets no echo over TCP, so "c" in the first case is
    // missing from the output.
    std::string name, script, want;
  } cases[] = {
      {"nc: two lines and a partial one", "printf 'a\\nb\\nc' | nc -N 127.0.0.1 2379", "Echo: a\nEcho: b\n"},
      {"nc: a line written in two parts", "(printf hel; sleep 0.3; printf 'lo\\n') | nc -N 127.0.0.1 9091",
       "Echo: hello\n"},
      {"socat: binary bytes", "printf '\\000\\377\\033[2J\\n' | socat -t2 - TCP:127.0.0.1:10250",
       std::string("Echo: \0\xff\x1b[2J\n", 13)},
      {"socat: a datagram", "printf ping | socat -T2 - UDP:127.0.0.1:4789", "Echo: ping"},
      {"nc: a datagram", "printf ping | nc -u -w1 127.0.0.1 4789", "Echo: ping"},
      {"nc: a line of several megabytes", "head -c 5000000 /dev/zero | tr '\\000' x | nc -N 127.0.0.1 2380", ""},
      {"nc: a client that vanishes mid-line", "(printf half; sleep 30) | nc 127.0.0.1 6443 & sleep 0.3; kill -9 $!",
       ""},
      {"socat: a client that sends nothing", "socat -T1 /dev/null TCP:127.0.0.1:50000", ""},
  };
  for (const auto& c : cases) {
    Process peer({"sh", "-c", c.script}, "peer");
    // Only a hang fails here; other exit statuses pass, as some peers are cut off or killed on
    // purpose.
    EXPECT_NE(peer.Wait(), -1) << c.name << ": the peer hung";
    EXPECT_EQ(peer.Out(), c.want) << c.name << "\n" << peer.Err();
    // One server takes all the cases in turn, so once it has died the remaining ones would tell
    // nothing.
    ASSERT_TRUE(server->Running()) << c.name << ": the server died\n" << server->Err();
  }
  // The peer gets the raw bytes back, but the log must show the unprintable ones as \x escapes, so
  // a client can't send control sequences to the terminal through it.
  EXPECT_TRUE(server->WaitForOutput("INFO Received TCP message on port 10250 : \\x00\\xff\\x1b[2J\n"));
  EXPECT_TRUE(server->WaitForOutput("ERRO Closing a TCP connection on port 2380: a line is longer than 65536 bytes"));

  // After all that, every port still answers.
  Process client({kLumadm, "ports", "client", "127.0.0.1"}, "client");
  // Status 0 needs an answer from all the ports, including those whose clients were cut off,
  // killed or silent above.
  EXPECT_EQ(client.Wait(), 0) << client.Err();
}

}  // namespace
}  // namespace lumadm::ports::e2e
