/*
 * Checks a server's ports from the client side by sending each a short ping and waiting for an
 * answer. CheckPorts hands each port to checkTCPPort or checkUDPPort, and both run the same path:
 * dial connects, sendAll writes, readReply takes one answer. The sockets are non-blocking and
 * waitFor is where these helpers sleep on them, so a deadline bounds each step. Failures travel up
 * as Result values whose text names the step, the network and the target, and the two checks log
 * them before passing them on.
 */
#include "ports/client.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "ports/net.h"

namespace lumadm::ports {

namespace {

constexpr size_t kReplyMax = 1024;

Deadline after(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }

// Waits for the events on fd until the deadline. Returns the revents, 0 on
// time-out, or a negative errno.
int waitFor(int fd, short events, Deadline deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    // The time left is worked out anew on each pass, so a signal that interrupts poll does not
    // lengthen the wait. Once the deadline is past this is 0, and poll still reports events that
    // are already there.
    int rc = ::poll(&p, 1, MillisLeft(deadline));
    if (rc > 0) return p.revents;
    if (rc == 0) return 0;
    if (errno != EINTR) return -errno;
  }
}

std::string seconds(std::chrono::milliseconds d) {
  // Whole seconds print as such, 2000 as "2s"; anything else stays in milliseconds, so 300 gives
  // "300ms" and 1500 gives "1500ms".
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

// Opens a socket of the type to the target, trying each resolved address in
// turn until one connects or the deadline passes.
Result<Fd> dial(std::string_view network, int socktype, const std::string& target,
                std::chrono::milliseconds timeout) {
  auto fail = [&](std::string_view why) { return Failf("dial {} {}: {}", network, target, why); };
  // One deadline covers the name lookup and all connection attempts, so more addresses do not mean
  // a longer wait.
  Deadline deadline = after(timeout);
  auto hp = SplitHostPort(target);
  if (!hp) return fail(hp.error().message);
  auto endpoints = Resolve(*hp, socktype, deadline);
  if (!endpoints) return fail(endpoints.error().message);

  std::string last = "no usable address";
  for (const Endpoint& ep : *endpoints) {
    Fd fd(::socket(ep.family, socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) {
      last = "socket: " + ErrnoText(errno);
      continue;
    }
    // A datagram socket only records the peer and connects at once; a TCP one usually reports
    // EINPROGRESS and finishes in the background.
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&ep.addr), ep.len) == 0) return fd;
    if (errno != EINPROGRESS) {
      last = "connect: " + ErrnoText(errno);
      continue;
    }
    int ev = waitFor(fd.get(), POLLOUT, deadline);
    if (ev == 0) return fail(fmt::format("connect: no answer within {}", seconds(timeout)));
    if (ev < 0) return fail("poll: " + ErrnoText(-ev));
    // Writability only says that the attempt has ended; SO_ERROR tells whether it succeeded, with
    // 0, or why it failed.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err == 0) return fd;
    last = "connect: " + ErrnoText(err);
  }
  return fail(last);
}

Result<> sendAll(int fd, std::string_view network, const std::string& target, std::string_view msg,
                 Deadline deadline) {
  while (!msg.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into EPIPE, where SIGPIPE would by default
    // end the process.
    ssize_t n = ::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      msg.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return Failf("write {} {}: {}", network, target, ErrnoText(errno));
    int ev = waitFor(fd, POLLOUT, deadline);
    if (ev == 0) return Failf("write {} {}: the peer accepts no data", network, target);
    if (ev < 0) return Failf("write {} {}: {}", network, target, ErrnoText(-ev));
  }
  return {};
}

// One read of at most kReplyMax bytes, bounded by the reply timeout.
Result<std::string> readReply(int fd, std::string_view network, const std::string& target,
                              std::chrono::milliseconds timeout) {
  Deadline deadline = after(timeout);
  for (;;) {
    int ev = waitFor(fd, POLLIN, deadline);
    if (ev == 0) return Failf("read {} {}: no reply within {}", network, target, seconds(timeout));
    if (ev < 0) return Failf("read {} {}: {}", network, target, ErrnoText(-ev));
    char buf[kReplyMax];
    // After a poll woken by an error, recv returns that error: a UDP port found closed shows up
    // here as ECONNREFUSED.
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) return std::string(buf, static_cast<size_t>(n));
    if (n == 0) return Failf("read {} {}: the connection was closed without a reply (EOF)", network, target);
    if (errno != EINTR && errno != EAGAIN) return Failf("read {} {}: {}", network, target, ErrnoText(errno));
  }
}

}  // namespace

Result<> checkTCPPort(std::string_view address, int port, Reporter& log, const ClientTimeouts& t) {
  // An IPv6 address must come in brackets: "[::1]" and 6443 give "[::1]:6443", which dial can
  // split again.
  std::string target = fmt::format("{}:{}", address, port);
  log.Info(fmt::format("Checking TCP port {}", port));
  auto conn = dial("tcp", SOCK_STREAM, target, t.connect);
  if (!conn) {
    log.Error(fmt::format("TCP port {} is not accessible: {}", port, conn.error().message));
    return Fail(conn.error());
  }
  // Sending and reading each get the full reply time, so with the defaults a check can take about
  // 2 + 2 + 2 seconds.
  if (auto sent = sendAll(conn->get(), "tcp", target, "ping\n", after(t.reply)); !sent) {
    log.Error(fmt::format("Failed to send message to TCP port {}: {}", port, sent.error().message));
    return Fail(sent.error());
  }
  auto reply = readReply(conn->get(), "tcp", target, t.reply);
  if (!reply) {
    log.Error(fmt::format("Failed to read from TCP port {}: {}", port, reply.error().message));
    return Fail(reply.error());
  }
  log.Info(fmt::format("Response from TCP port {}: {}", port, Printable(*reply)));
  // The reply has already proved the port, so a failing close is logged but leaves the check a
  // success.
  if (auto closed = conn->Close(); !closed) {
    log.Error(fmt::format("Failed to close TCP connection: {}", closed.error().message));
  }
  return {};
}

Result<> checkUDPPort(std::string_view address, int port, Reporter& log, const ClientTimeouts& t) {
  std::string target = fmt::format("{}:{}", address, port);
  // A connected UDP socket sends nothing when opened; it only lets the
  // host's "port unreachable" answer come back as a refused read.
  auto conn = dial("udp", SOCK_DGRAM, target, t.connect);
  if (!conn) {
    log.Error(fmt::format("UDP port {} is not accessible: {}", port, conn.error().message));
    return Fail(conn.error());
  }
  if (auto sent = sendAll(conn->get(), "udp", target, "ping", after(t.reply)); !sent) {
    log.Error(fmt::format("Failed to send message to UDP port {}: {}", port, sent.error().message));
    return Fail(sent.error());
  }
  auto reply = readReply(conn->get(), "udp", target, t.reply);
  if (!reply) {
    log.Error(fmt::format("Failed to read from UDP port {}: {}", port, reply.error().message));
    return Fail(reply.error());
  }
  log.Info(fmt::format("Response from UDP port {}: {}", port, Printable(*reply)));
  if (auto closed = conn->Close(); !closed) {
    log.Error(fmt::format("Failed to close UDP connection: {}", closed.error().message));
  }
  return {};
}

Result<> CheckPorts(std::string_view address, std::span<const int> tcp, std::span<const int> udp,
                    Reporter& log, const ClientTimeouts& t) {
  log.Info(fmt::format("Testing ports against the server located at {}...", address));
  // Starts as success and is only overwritten by a failure; a later good port does not clear it,
  // and empty lists succeed.
  Result<> last;
  log.Info("Checking TCP ports...");
  for (int port : tcp) {
    if (auto r = checkTCPPort(address, port, log, t); !r) last = r;
  }
  log.Info("Checking UDP ports...");
  for (int port : udp) {
    if (auto r = checkUDPPort(address, port, log, t); !r) last = r;
  }
  return last;
}

}  // namespace lumadm::ports
