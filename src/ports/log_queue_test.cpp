/*
 * Checks the log queue against outputs that block and outputs that keep up. StuckReporter holds
 * the writer thread inside its first record until Open, which makes the queue fill up. A test that
 * uses it has to call Open before its QueuedReporter goes out of scope, as the destructor waits
 * for the queued records to be written.
 */
#include "ports/log_queue.h"

#include <gtest/gtest.h>
#include <fmt/format.h>

#include <thread>

#include "ports/server.h"
#include "ports/testing.h"

namespace lumadm::ports {
namespace {

// A log output nobody reads: every record waits until the gate opens.
class StuckReporter : public FakeReporter {
 public:
  void Info(std::string_view m) override {
    wait();
    FakeReporter::Info(m);
  }
  void Error(std::string_view m) override {
    wait();
    FakeReporter::Error(m);
  }
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return open_; });
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(QueuedReporterTest, NeverWaitsForTheOutputAndCountsWhatItDrops) {
  StuckReporter out;
  size_t kept = 0, dropped = 0;
  {
    QueuedReporter log(out, 1000);
    for (int i = 0; i < 1000; ++i) log.Info(fmt::format("record {:05}\n", i));  // 13 bytes each
    out.Open();
    // At most 76 of the 13-byte records are queued, 988 bytes, so these 6 still fit and a pending
    // notice goes in ahead of them.
    log.Error("after\n");
  }
  auto lines = out.Lines();
  ASSERT_FALSE(lines.empty());
  for (const auto& l : lines) {
    if (l.starts_with("INFO record")) {
      ++kept;
    } else if (unsigned n = 0; std::sscanf(l.c_str(), "ERROR Dropped %u log records", &n) == 1) {
      // The gap may be reported in several notices, when the writer frees room between drops, so
      // the counts are added up.
      dropped += n;
    }
  }
  EXPECT_EQ(kept + dropped, 1000u);
  EXPECT_GT(dropped, 0u);
  EXPECT_LE(kept * 13, 1000u + 13);  // what the bound holds, plus the one being written
  EXPECT_EQ(lines.back(), "ERROR after\n");
  EXPECT_TRUE(lines[lines.size() - 2].starts_with("ERROR Dropped ")) << lines[lines.size() - 2];
}

TEST(QueuedReporterTest, FlushWaitsForTheWriterButNotForAStuckOutput) {
  StuckReporter stuck;
  {
    QueuedReporter log(stuck);
    log.Error("port taken\n");
    EXPECT_FALSE(log.Flush(std::chrono::milliseconds(50)));
    EXPECT_TRUE(stuck.Lines().empty());
    stuck.Open();
    EXPECT_TRUE(log.Flush(std::chrono::seconds(10)));
    // Written, not merely taken off the queue.
    EXPECT_EQ(stuck.Lines(), std::vector<std::string>{"ERROR port taken\n"});
    EXPECT_TRUE(log.Flush(std::chrono::milliseconds(0)));  // nothing queued
  }
}

TEST(QueuedReporterTest, KeepsOrderWhenTheOutputKeepsUp) {
  FakeReporter out;
  {
    QueuedReporter log(out);
    log.Info("a");
    log.Error("b");
    EXPECT_TRUE(log.Print("c"));
  }
  auto lines = out.Lines();
  // Print goes straight to the output, so its place among the queued records is not fixed; it is
  // removed before the order is compared.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "OUT c"), lines.end());
  lines.erase(std::find(lines.begin(), lines.end(), "OUT c"));
  EXPECT_EQ(lines, (std::vector<std::string>{"INFO a", "ERROR b"}));
}

// The server logs every line it receives; with its log output blocked, one
// chatty client must not stall the checks of the other ports.
TEST(QueuedReporterTest, ABlockedLogDoesNotStallTheServer) {
  StuckReporter out;
  {
    QueuedReporter log(out, 64 * 1024);
    Server server(log);
    server.startTCPServer(0);
    server.startTCPServer(0);
    auto ports = server.TCPPorts();
    ASSERT_EQ(ports.size(), 2u);
    std::thread loop([&] { server.Serve(); });

    Fd chatty = Dial(SOCK_STREAM, ports[0]);
    ASSERT_TRUE(chatty);
    std::string lines;
    for (int i = 0; i < 20000; ++i) lines += "x\n";
    ASSERT_TRUE(SendAll(chatty, lines));
    // Each "x\n" comes back as "Echo: x\n", 8 bytes; all of it arriving shows that the server kept
    // running while its log was blocked.
    EXPECT_EQ(ReadN(chatty, 20000 * 8).size(), 20000u * 8);

    Fd other = Dial(SOCK_STREAM, ports[1]);
    ASSERT_TRUE(other);
    ASSERT_TRUE(SendAll(other, "ping\n"));
    EXPECT_EQ(ReadN(other, 11), "Echo: ping\n");

    server.Stop();
    loop.join();
    // Opened last, so the output stays blocked for the whole exchange; without it the queue's
    // destructor could not finish.
    out.Open();
  }
  EXPECT_TRUE(out.WaitFor("log records: the log output did not keep up"));
}

}  // namespace
}  // namespace lumadm::ports
