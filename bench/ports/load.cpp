// Load driver for the ports server: many idle connections, some holding a
// partial line, and a steady stream of short clients. Runs the same load
// against `lumadm ports server` and against a socat echo server, one after
// the other on the same port, and prints answer times, memory and ratios.
//
//   load --lumadm PATH [--idle N] [--partial N] [--seconds S] [--threads T]
//
// Meant to run in a network namespace of its own (see ./run).
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
// Both servers are measured on this port. The socat command in main spells the same number out
// again and the lumadm command is given no port at all, so a change here must match what both of
// them listen on.
constexpr int kPort = 2379;

int dial(int port) {
  // The two-second timeouts are set before connecting because on Linux the send timeout also
  // bounds connect, so a server that has stopped accepting can't hang the caller. The caller owns
  // the returned descriptor and must close it.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One well-behaved client: connect, one line, one reply. Microseconds, or -1.
long shortClient(int port) {
  auto t0 = Clock::now();
  int fd = dial(port);
  if (fd < 0) return -1;
  bool ok = ::send(fd, "ping\n", 5, MSG_NOSIGNAL) == 5;
  char buf[64];
  size_t got = 0;
  while (ok && got < 5) {  // the reply ends with "ping\n" whatever its prefix
    ssize_t n = ::recv(fd, buf + got, sizeof buf - got, 0);
    // Zero means the server closed the connection, and a negative value is an error or the
    // two-second timeout; each counts as a failed client.
    if (n <= 0) ok = false;
    else got += static_cast<size_t>(n);
    if (got > 0 && buf[got - 1] == '\n') break;
  }
  ::close(fd);
  if (!ok) return -1;
  // The clock is read after the close, so the figure covers connecting, the round trip and
  // closing.
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
}

struct Stats {
  double p50 = 0, p99 = 0, max = 0, per_second = 0;
  size_t ok = 0, failed = 0;
};

// Each thread starts its next client as soon as the last one ends, so the rate follows from the
// answer times: two threads at 1 ms a client give about 2000 clients/s. The deadline is checked
// only between clients, so the last ones may run past it.
Stats stream(int threads, double seconds) {
  std::mutex mu;
  std::vector<long> all;
  std::atomic<size_t> failed{0};
  auto end = Clock::now() + std::chrono::duration<double>(seconds);
  std::vector<std::thread> ts;
  for (int i = 0; i < threads; ++i) {
    ts.emplace_back([&] {
      std::vector<long> mine;
      while (Clock::now() < end) {
        long us = shortClient(kPort);
        if (us < 0) failed++;
        else mine.push_back(us);
      }
      // Each thread merges its samples once, after its loop, so the lock adds nothing to the
      // measured times.
      std::lock_guard lock(mu);
      all.insert(all.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : ts) t.join();
  Stats s;
  s.ok = all.size();
  s.failed = failed;
  s.per_second = static_cast<double>(s.ok) / seconds;
  // Without a single success the times stay 0, which the ratios in main turn into "n/a" when it
  // happens to socat.
  if (!all.empty()) {
    std::sort(all.begin(), all.end());
    // Samples are sorted microseconds and the results are milliseconds. With 200 samples, p50 is
    // index 100 and p99 is index 198.
    s.p50 = all[all.size() / 2] / 1000.0;
    s.p99 = all[std::min(all.size() - 1, all.size() * 99 / 100)] / 1000.0;
    s.max = all.back() / 1000.0;
  }
  return s;
}

// Proportional set size of every process in the group, in KiB.
long groupMemoryKiB(pid_t pgid) {
  // Relies on spawn giving the server its own process group, which forked children inherit. PSS
  // divides each shared page among the processes that map it, so adding the processes up doesn't
  // count shared memory twice.
  long total = 0;
  DIR* d = ::opendir("/proc");
  while (dirent* e = ::readdir(d)) {
    pid_t pid = std::atoi(e->d_name);
    // Names that are not numbers, such as "self", turn into 0 and are skipped.
    if (pid <= 0 || ::getpgid(pid) != pgid) continue;
    std::ifstream f("/proc/" + std::string(e->d_name) + "/smaps_rollup");
    for (std::string line; std::getline(f, line);) {
      // The colon in the prefix keeps out the partial figures such as Pss_Anon, which would be
      // counted on top of the total.
      if (line.rfind("Pss:", 0) == 0) total += std::atol(line.c_str() + 4);
    }
  }
  ::closedir(d);
  return total;
}

// Connections waiting in the listening socket's accept queue on the port:
// the server has not taken them on yet.
long acceptBacklog(int port) {
  char want[16];
  // The kernel prints ports as four upper-case hex digits, so 2379 becomes ":094B".
  std::snprintf(want, sizeof want, ":%04X", port);
  long total = 0;
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream f(path);
    for (std::string line; std::getline(f, line);) {
      std::istringstream in(line);
      std::string sl, local, remote, state, queues;
      in >> sl >> local >> remote >> state >> queues;
      // State 0A is LISTEN. The test also drops the heading line and established connections that
      // share the local port.
      if (state != "0A" || local.size() < 6 || local.compare(local.size() - 5, 5, want) != 0) continue;
      // The column reads tx:rx in hex, and for a listening socket rx is the accept queue's length:
      // "00000000:0000001F" adds 31.
      total += std::strtol(queues.substr(queues.find(':') + 1).c_str(), nullptr, 16);
    }
  }
  return total;
}

// Waits until the server has taken on every waiting connection; seconds taken.
double settle() {
  // Gives up after 120 seconds. The closing half-second pause is part of the returned time, so the
  // result is never below 0.5.
  auto t0 = Clock::now();
  while (acceptBacklog(kPort) > 0 && Clock::now() - t0 < std::chrono::seconds(120)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

pid_t spawn(std::vector<std::string> argv) {
  std::vector<char*> args;
  // These pointers lead into this function's own copy of the strings, which must stay unchanged
  // until the child has called execvp.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  // Parent and child both set the child's process group, so it is in place whichever runs first;
  // the memory readings and the final kill address the server by that group.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  return pid;
}

// "base" is measured before any connection is held, "loaded" while the idle and partial ones are
// all held. Memory is in KiB and settle times are in seconds.
struct Result {
  std::string name;
  Stats base, loaded;
  long mem_start = 0, mem_idle = 0, mem_partial = 0;
  double settle_idle = 0, settle_partial = 0;
  size_t idle_open = 0, idle_alive = 0;
};

Result run(const std::string& name, std::vector<std::string> argv, int idle, int partial, int threads,
           double seconds) {
  Result r;
  r.name = name;
  pid_t pid = spawn(std::move(argv));
  // Tries until the server accepts a connection, up to 500 times at 20 ms apart, which is about 10
  // seconds when connections are refused at once.
  for (int i = 0; i < 500; ++i) {
    int fd = dial(kPort);
    if (fd >= 0) {
      ::close(fd);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  r.mem_start = groupMemoryKiB(pid);
  r.base = stream(threads, seconds);

  std::vector<int> held;
  for (int i = 0; i < idle; ++i) {
    int fd = dial(kPort);
    if (fd >= 0) held.push_back(fd);
  }
  // Must be taken before the partial connections join the same vector: it marks where the idle
  // ones end, and the check at the end walks only that far.
  r.idle_open = held.size();
  r.settle_idle = settle();
  r.mem_idle = groupMemoryKiB(pid);

  // Connections that stop mid-line, just under the line limit.
  std::string chunk(60 * 1024, 'x');
  for (int i = 0; i < partial; ++i) {
    int fd = dial(kPort);
    if (fd < 0) continue;
    ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    held.push_back(fd);
  }
  r.settle_partial = settle();
  r.mem_partial = groupMemoryKiB(pid);
  r.loaded = stream(threads, seconds);

  // Nothing was sent on these, so an open one has nothing to read and gives EAGAIN. A return of 0
  // means that the server closed it.
  for (size_t i = 0; i < r.idle_open; ++i) {
    char c;
    if (::recv(held[i], &c, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN) r.idle_alive++;
  }
  // The kill goes to the whole group, so that children forked per connection end too and the port
  // is free for the next server.
  for (int fd : held) ::close(fd);
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let the port's connections drain
  return r;
}

void print(const Result& r) {
  std::printf("%-8s idle %5zu open (%5zu still open at the end)\n", r.name.c_str(), r.idle_open, r.idle_alive);
  std::printf("         answer time, no load:   p50 %7.3f ms  p99 %7.3f ms  max %8.3f ms  %7.0f clients/s  %zu failed\n",
              r.base.p50, r.base.p99, r.base.max, r.base.per_second, r.base.failed);
  std::printf("         answer time, loaded:    p50 %7.3f ms  p99 %7.3f ms  max %8.3f ms  %7.0f clients/s  %zu failed\n",
              r.loaded.p50, r.loaded.p99, r.loaded.max, r.loaded.per_second, r.loaded.failed);
  std::printf("         took on the idle connections in %.1f s, the partial lines in %.1f s\n", r.settle_idle,
              r.settle_partial);
  std::printf("         memory (PSS): start %ld KiB, with idle %ld KiB, with partial lines %ld KiB\n", r.mem_start,
              r.mem_idle, r.mem_partial);
}

std::string fmtRatio(double r) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", r);
  return buf;
}

}  // namespace

// Returns 2 for bad options and 1 if any client failed in lumadm's loaded phase. Failures on
// socat's side are printed but don't change the exit code.
int main(int argc, char** argv) {
  std::string lumadm;
  int idle = 1000, partial = 200, threads = 2;
  double seconds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--lumadm") lumadm = v;
    else if (k == "--idle") idle = std::atoi(v.c_str());
    else if (k == "--partial") partial = std::atoi(v.c_str());
    else if (k == "--threads") threads = std::atoi(v.c_str());
    else if (k == "--seconds") seconds = std::atof(v.c_str());
    else {
      std::fprintf(stderr, "load: unknown option %s\n", k.c_str());
      return 2;
    }
  }
  if (lumadm.empty()) {
    std::fprintf(stderr, "load: --lumadm PATH is required\n");
    return 2;
  }
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  // This process holds every idle and partial socket at once, so the soft limit is raised to the
  // hard one. The servers inherit it through fork and exec.
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
  ::signal(SIGPIPE, SIG_IGN);

  std::printf("load: %d idle connections, %d partial lines of 60 KiB, %d client threads for %.0f s per phase\n\n",
              idle, partial, threads, seconds);
  Result ours = run("lumadm", {lumadm, "ports", "server"}, idle, partial, threads, seconds);
  print(ours);
  // With "fork", socat serves each connection in a child process, and groupMemoryKiB adds those
  // up. PIPE sends the bytes back without a prefix, which shortClient accepts as well.
  Result peer = run("socat", {"socat", "TCP-LISTEN:2379,reuseaddr,fork,backlog=4096", "PIPE"}, idle, partial, threads,
                    seconds);
  print(peer);

  auto ratio = [](double a, double b) { return b > 0 ? fmtRatio(a / b) : std::string("n/a"); };
  std::printf("\nlumadm / socat: loaded p50 %s, loaded p99 %s, clients/s %s, memory with idle %s, "
              "with partial lines %s\n",
              ratio(ours.loaded.p50, peer.loaded.p50).c_str(), ratio(ours.loaded.p99, peer.loaded.p99).c_str(),
              ratio(ours.loaded.per_second, peer.loaded.per_second).c_str(),
              ratio(static_cast<double>(ours.mem_idle), static_cast<double>(peer.mem_idle)).c_str(),
              ratio(static_cast<double>(ours.mem_partial), static_cast<double>(peer.mem_partial)).c_str());
  return ours.loaded.failed == 0 ? 0 : 1;
}
