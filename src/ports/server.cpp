/*
 * Opens non-blocking sockets, registers them with epoll under a pointer to their Source, and
 * dispatches ready ones by kind in serve. Connection data goes from recv into `in`, through
 * echoLines into `out` and through flush to the client, and more is read only once `out` is
 * drained. Closed connections move from conns to the graveyard, which is emptied after each batch
 * of events. The total in `buffered` relies on recount after a connection's buffers change.
 * Connection state belongs to the serving thread and has no lock; Stop gets in through an atomic
 * flag and an eventfd.
 */
#include "ports/server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <list>
#include <string>

#include <fmt/format.h>

#include "ports/net.h"

namespace lumadm::ports {

namespace {

// Upper limit on the bytes taken from one connection per event. The batch limits below do the same
// for listeners and UDP sockets, so the other sources get their turn.
constexpr size_t kReadChunk = 64 * 1024;
// Replies queued for one connection before it is read again: a client that
// sends without reading gets no further service until it reads.
constexpr size_t kOutHigh = 64 * 1024;
constexpr int kAcceptBatch = 64;
constexpr int kDatagramBatch = 64;
constexpr size_t kDatagramMax = 1024;
// Descriptors kept out of the connection limit, for listeners, epoll, the eventfd and whatever
// else the process has open.
constexpr int kFdsReserved = 64;

enum class Kind { TCPListener, UDPSocket, Conn, Wake };

struct Source {
  Kind kind;
  int port = 0;
  Fd fd;
};

struct Conn : Source {
  std::string in;       // bytes not yet answered
  size_t scanned = 0;   // prefix of `in` known to hold no line feed
  std::string out;      // replies not yet sent
  size_t out_sent = 0;  // prefix of `out` already sent
  size_t counted = 0;   // bytes of this connection in the shared total
  uint32_t events = 0;  // epoll interest
  bool eof = false;
  bool closed = false;
  // Own position in conns or graveyard. Splicing keeps list iterators valid, so moving a
  // connection takes constant time.
  std::list<Conn>::iterator pos;
};

bool transientAcceptError(int err) {
  switch (err) {
    case EINTR: case ECONNABORTED: case EPROTO: case ENETDOWN: case ENOPROTOOPT:
    case EHOSTDOWN: case ENONET: case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH:
    case EPERM:
      return true;
    default:
      return false;
  }
}

int boundPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

// A socket on every local address at the port: IPv6 and IPv4 together where
// the host has IPv6, IPv4 alone otherwise.
Result<Fd> listenOn(int socktype, int port) {
  std::string_view network = socktype == SOCK_STREAM ? "tcp" : "udp";
  auto fail = [&](std::string_view step, int err) {
    return Failf("listen {} :{}: {}: {}", network, port, step, ErrnoText(err));
  };
  Fd fd(::socket(AF_INET6, socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  bool v6 = static_cast<bool>(fd);
  if (!v6) {
    if (errno != EAFNOSUPPORT) return fail("socket", errno);
    fd = Fd(::socket(AF_INET, socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return fail("socket", errno);
  }
  // SO_REUSEADDR lets TCP bind again while old connections sit in TIME_WAIT. UDP goes without it,
  // because on Linux it could let two sockets share the port and hide that it is taken. Clearing
  // IPV6_V6ONLY lets the IPv6 socket take IPv4 clients too, whatever the host's default.
  int on = 1, off = 0;
  if (socktype == SOCK_STREAM) ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  int rc;
  if (v6) {
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    rc = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    rc = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) return fail("bind", errno);
  if (socktype == SOCK_STREAM && ::listen(fd.get(), SOMAXCONN) != 0) return fail("listen", errno);
  return fd;
}

// Lets the server hold as many connections as the hard file limit allows.
size_t raiseFileLimit() {
  // Raises the soft limit to the hard one and gives the limit then in force; if raising fails,
  // that is the old soft limit. An unlimited value counts as 1 << 20 (1048576), an unreadable one
  // as 1024.
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024;
  if (rl.rlim_cur < rl.rlim_max) {
    rlimit want = rl;
    want.rlim_cur = rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &want) == 0) rl = want;
  }
  return rl.rlim_cur == RLIM_INFINITY ? (1u << 20) : static_cast<size_t>(rl.rlim_cur);
}

}  // namespace

struct Server::Impl {
  Reporter& log;
  ServerLimits limits;
  Fd epoll;
  Source wake{Kind::Wake};
  Fd spare;  // given up when out of files, so a pending connection can be refused
  std::atomic<bool> stopping{false};
  std::vector<std::unique_ptr<Source>> listeners;
  std::list<Conn> conns;      // least recently active first
  std::list<Conn> graveyard;  // closed during the current batch of events
  size_t buffered = 0;
  std::string scratch = std::string(kReadChunk, '\0');

  Impl(Reporter& r, ServerLimits l) : log(r), limits(l) {
    size_t files = raiseFileLimit();
    // With 1024 files the room is 960; with 100, where the reserve would take over half, it is 50.
    // The outer max keeps the limit at one or more, which acceptAll needs: it takes conns.front()
    // once the limit is reached.
    size_t room = files > 2 * kFdsReserved ? files - kFdsReserved : files / 2;
    limits.max_connections = std::max<size_t>(1, std::min(limits.max_connections, room));
    epoll = Fd(::epoll_create1(EPOLL_CLOEXEC));
    wake.fd = Fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    spare = Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    watch(&wake, EPOLLIN, EPOLL_CTL_ADD);
  }

  ~Impl() {
    for (auto& l : listeners) {
      if (l->kind != Kind::TCPListener) continue;
      if (auto r = l->fd.Close(); !r) {
        log.Error(fmt::format("Error closing TCP listener on port {}: {}\n", l->port, r.error().message));
      }
    }
  }

  bool watch(Source* s, uint32_t events, int op) {
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = s;
    return ::epoll_ctl(epoll.get(), op, s->fd.get(), &ev) == 0;
  }

  void open(Kind kind, int port) {
    bool tcp = kind == Kind::TCPListener;
    auto fd = listenOn(tcp ? SOCK_STREAM : SOCK_DGRAM, port);
    if (!fd) {
      log.Error(fmt::format("Error starting {} server on port {}: {}\n", tcp ? "TCP" : "UDP", port,
                            fd.error().message));
      return;
    }
    // The braces fix the evaluation order, so the port is read before the descriptor is moved out.
    // The heap object keeps its address when listeners grows, and epoll holds that address.
    auto src = std::make_unique<Source>(Source{kind, boundPort(fd->get()), std::move(*fd)});
    if (!log.Print(fmt::format("{} server listening on port {}\n", tcp ? "TCP" : "UDP", src->port))) {
      closeListener(*src);
      return;
    }
    if (!watch(src.get(), EPOLLIN, EPOLL_CTL_ADD)) {
      log.Error(fmt::format("Error starting {} server on port {}: epoll: {}\n", tcp ? "TCP" : "UDP", port,
                            ErrnoText(errno)));
      closeListener(*src);
      return;
    }
    listeners.push_back(std::move(src));
  }

  void closeListener(Source& s) {
    if (auto r = s.fd.Close(); !r) {
      log.Error(fmt::format("Error closing {} listener on port {}: {}\n",
                            s.kind == Kind::TCPListener ? "TCP" : "UDP", s.port, r.error().message));
    }
  }

  std::vector<int> ports(Kind kind) const {
    std::vector<int> out;
    for (auto& l : listeners) {
      if (l->kind == kind) out.push_back(l->port);
    }
    return out;
  }

  void serve() {
    epoll_event events[256];
    while (!stopping.load()) {
      int n = ::epoll_wait(epoll.get(), events, std::size(events), -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        log.Error(fmt::format("Error waiting for network events: {}\n", ErrnoText(errno)));
        return;
      }
      for (int i = 0; i < n; ++i) {
        auto* s = static_cast<Source*>(events[i].data.ptr);
        switch (s->kind) {
          case Kind::Wake: break;
          case Kind::TCPListener: acceptAll(*s); break;
          case Kind::UDPSocket: echoDatagrams(*s); break;
          case Kind::Conn: {
            auto& c = static_cast<Conn&>(*s);
            // An accept earlier in this batch may have closed this connection to make room; its
            // object is still in the graveyard, so the flag can be read.
            if (!c.closed) handleTCPConnection(c, events[i].events);
            break;
          }
        }
      }
      graveyard.clear();
    }
  }

  void acceptAll(Source& l) {
    for (int i = 0; i < kAcceptBatch; ++i) {
      int fd = ::accept4(l.fd.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) return;
        if (transientAcceptError(err)) continue;
        log.Error(fmt::format("Error accepting TCP connection: {}\n", ErrnoText(err)));
        if ((err == EMFILE || err == ENFILE) && spare) {
          // Out of files: refuse the waiting client rather than spin on it.
          spare = Fd();
          { Fd refused(::accept4(l.fd.get(), nullptr, nullptr, SOCK_CLOEXEC)); }
          spare = Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        }
        // Epoll is level-triggered here, so clients still waiting make the listener ready again.
        return;
      }
      // conns is ordered by last receipt of data, as handleTCPConnection moves a connection to the
      // back when bytes arrive; sending replies does not move it.
      if (conns.size() >= limits.max_connections) {
        Conn& oldest = conns.front();
        log.Info(fmt::format("Closing the least recently active TCP connection (port {}) to make room; "
                             "{} connections are open\n",
                             oldest.port, conns.size()));
        closeConn(oldest);
      }
      Conn& c = conns.emplace_back();
      c.kind = Kind::Conn;
      c.port = l.port;
      c.fd = Fd(fd);
      c.pos = std::prev(conns.end());
      c.events = EPOLLIN;
      if (!watch(&c, c.events, EPOLL_CTL_ADD)) {
        log.Error(fmt::format("Error accepting TCP connection: epoll: {}\n", ErrnoText(errno)));
        closeConn(c);
      }
    }
  }

  void handleTCPConnection(Conn& c, uint32_t events) {
    // Nothing is read while replies are pending: unread input then fills the socket buffers and
    // slows the sender. Hang-ups and errors lead to a read as well, since recv reports what
    // happened.
    if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) && c.out.empty() && !c.eof) {
      ssize_t n = ::recv(c.fd.get(), scratch.data(), scratch.size(), MSG_DONTWAIT);
      if (n > 0) {
        c.in.append(scratch.data(), static_cast<size_t>(n));
        conns.splice(conns.end(), conns, c.pos);  // most recently active now
        recount(c);
        if (buffered > limits.buffer_budget) {
          log.Error(fmt::format("Closing a TCP connection on port {}: the server holds {} bytes of unanswered "
                                "data, over its limit of {}\n",
                                c.port, buffered, limits.buffer_budget));
          closeConn(c);
          return;
        }
      } else if (n == 0) {
        c.eof = true;
      } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        closeConn(c);  // the client is gone
        return;
      }
    }
    pump(c);
    // closeConn has already taken a closed connection's share out of the total; counting it again
    // would add it back for good.
    if (!c.closed) recount(c);
  }

  // Answers what can be answered and sends what can be sent, then waits for
  // the next thing the connection needs: room to write, or more input.
  void pump(Conn& c) {
    // Goes round again after a full flush, because lines held back by kOutHigh are already in
    // `in`: the kernel has nothing more to report for them, so no event would come.
    for (;;) {
      if (!flush(c)) {
        closeConn(c);
        return;
      }
      if (!c.out.empty()) {
        interest(c, EPOLLOUT);
        return;
      }
      if (!echoLines(c)) return;
      if (c.out.empty()) break;
    }
    if (c.eof) {
      closeConn(c);  // bytes after the last line feed get no answer
      return;
    }
    interest(c, EPOLLIN);
  }

  bool echoLines(Conn& c) {
    size_t start = 0;
    size_t from = c.scanned;
    bool more = false;
    // The limit is tested before each line, so `out` may pass it by one reply. With "ping\n" a
    // reply has 11 bytes, and the loop stops after 5958 of them, at 65538 bytes.
    while (c.out.size() < kOutHigh) {
      size_t nl = c.in.find('\n', from);
      if (nl == std::string::npos) break;
      size_t len = nl + 1 - start;
      if (len > limits.max_line) return tooLong(c);
      std::string_view line(c.in.data() + start, len);
      log.Info(fmt::format("Received TCP message on port {} : {}", c.port, Printable(line)));
      c.out += "Echo: ";
      c.out += line;
      start = from = nl + 1;
      more = true;
    }
    c.in.erase(0, start);
    bool full = c.out.size() >= kOutHigh && more;
    // When the loop stopped for lack of room, the rest has not been searched; otherwise the search
    // ran to the end without finding a line feed.
    c.scanned = full ? 0 : c.in.size();
    // Without a line feed, max_line bytes already mean a line over the limit, as the feed would be
    // one more.
    if (!full && c.in.size() >= limits.max_line) return tooLong(c);
    if (c.in.empty() && c.in.capacity() > 4096) std::string().swap(c.in);
    return true;
  }

  bool tooLong(Conn& c) {
    log.Error(fmt::format("Closing a TCP connection on port {}: a line is longer than {} bytes\n", c.port,
                          limits.max_line));
    closeConn(c);
    return false;
  }

  // True means the connection still works, not that all was sent: when the socket is full, the
  // rest stays in `out` and pump waits for EPOLLOUT.
  bool flush(Conn& c) {
    while (c.out_sent < c.out.size()) {
      ssize_t n = ::send(c.fd.get(), c.out.data() + c.out_sent, c.out.size() - c.out_sent,
                         MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        c.out_sent += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      return false;
    }
    c.out.clear();
    c.out_sent = 0;
    if (c.out.capacity() > 4096) std::string().swap(c.out);
    return true;
  }

  void interest(Conn& c, uint32_t events) {
    if (c.events == events) return;
    c.events = events;
    watch(&c, events, EPOLL_CTL_MOD);
  }

  void recount(Conn& c) {
    size_t now = c.in.size() + c.out.size() - c.out_sent;
    // With 100 bytes in `in` and 40 unsent, the share is 140; if 90 were counted before, the total
    // grows by 50.
    buffered = buffered - c.counted + now;
    c.counted = now;
  }

  void closeConn(Conn& c) {
    ::epoll_ctl(epoll.get(), EPOLL_CTL_DEL, c.fd.get(), nullptr);
    if (auto r = c.fd.Close(); !r) {
      log.Error(fmt::format("Failed to close TCP connection: {}\n", r.error().message));
    }
    buffered -= c.counted;
    c.counted = 0;
    c.closed = true;
    // Moved, not erased: callers up the stack and later events in this batch may still refer to
    // the object.
    graveyard.splice(graveyard.end(), conns, c.pos);
  }

  void echoDatagrams(Source& s) {
    char buf[kDatagramMax];
    for (int i = 0; i < kDatagramBatch; ++i) {
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      // A longer datagram is cut to the buffer's size.
      ssize_t n = ::recvfrom(s.fd.get(), buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
      // Zero is an empty datagram, not an end of stream, and gets a bare "Echo: ".
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        // An error queued by an earlier datagram concerns that sender only.
        continue;
      }
      std::string_view msg(buf, static_cast<size_t>(n));
      // The format ends this entry itself, so a final feed in the message is escaped; echoLines
      // instead lets the line's own feed end its entry.
      log.Info(fmt::format("Received UDP message on port {}: {}\n", s.port, Printable(msg, false)));
      std::string reply = "Echo: ";
      reply += msg;
      if (::sendto(s.fd.get(), reply.data(), reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                   reinterpret_cast<sockaddr*>(&from), len) < 0) {
        // One lost reply; the port goes on serving everyone else.
        log.Error(fmt::format("Failed to answer on UDP port {}: {}\n", s.port, ErrnoText(errno)));
      }
    }
  }
};

Server::Server(Reporter& log, ServerLimits limits) : impl_(std::make_unique<Impl>(log, limits)) {}
Server::~Server() = default;

void Server::startTCPServer(int port) { impl_->open(Kind::TCPListener, port); }
void Server::startUDPServer(int port) { impl_->open(Kind::UDPSocket, port); }
void Server::Serve() { impl_->serve(); }

void Server::Stop() {
  // The flag is set before the wake-up, so the loop sees it when epoll_wait returns. It is never
  // cleared, so a Serve that starts after Stop returns at once.
  impl_->stopping.store(true);
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(impl_->wake.fd.get(), &one, sizeof one);
}

std::vector<int> Server::TCPPorts() const { return impl_->ports(Kind::TCPListener); }
std::vector<int> Server::UDPPorts() const { return impl_->ports(Kind::UDPSocket); }

}  // namespace lumadm::ports
