// The socket seam on POSIX: BSD sockets, poll(), an eventfd for wake-ups.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "net.h"

namespace platform::net {
namespace {

using Clock = std::chrono::steady_clock;

// A dead peer on an idle connection is noticed within about half a minute.
constexpr int kKeepIdleS = 15;
// Probes start after 15 s of silence and follow every 5 s; the third one unanswered ends the
// connection, so 15 + 3 * 5 = 30 s.
constexpr int kKeepIntervalS = 5;
constexpr int kKeepCount = 3;

// EachAddress stops at kErrTimedOut, so an ETIMEDOUT from the kernel ends its loop just as the
// caller's own deadline does. Codes without a counterpart become ERROR_GEN_FAILURE.
DWORD ErrnoToWin32(int err) {
  switch (err) {
    case ECONNREFUSED: return kErrConnectionRefused;
    case ETIMEDOUT: return kErrTimedOut;
    case EHOSTUNREACH:
    case EHOSTDOWN: return kErrHostUnreachable;
    case ENETUNREACH: return kErrNetworkUnreachable;
    case ENETDOWN: return kErrNetworkDown;
    case ECONNRESET:
    case EPIPE: return kErrConnectionReset;
    case ECONNABORTED: return kErrConnectionAborted;
    case EADDRNOTAVAIL: return kErrAddressNotAvailable;
    case EADDRINUSE: return kErrAddressInUse;
    case EINVAL: return kErrInvalidArgument;
    case EACCES:
    case EPERM: return kErrAccess;
    case ENOBUFS:
    case ENOMEM: return kErrNoBuffers;
    case EMFILE:
    case ENFILE: return kErrTooManySockets;
    default: return ERROR_GEN_FAILURE;
  }
}

// For EAI_SYSTEM the cause is in errno, so this has to run right after getaddrinfo, before another
// call can change it.
DWORD LookupErrorToWin32(int gaiError) {
  switch (gaiError) {
    case EAI_AGAIN: return kErrTryAgain;
    case EAI_MEMORY: return kErrNoBuffers;
    case EAI_SYSTEM: return ErrnoToWin32(errno);
    default: return kErrHostNotFound;
  }
}

// Rounds up, so 0.3 ms left gives 1 and a poll does not spin with a zero timeout just before the
// deadline. A deadline that has passed gives 0, not a negative number, which poll would take as
// "wait forever".
int MsLeft(Clock::time_point deadline) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return ms > 0 ? int(ms) : 0;
}

// The results are ignored on purpose: a connection without these options still carries data, only
// with more delay or a later notice of a dead peer.
void Tune(int fd) {
  const int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
#ifdef TCP_KEEPIDLE
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepIdleS, sizeof kKeepIdleS);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepIntervalS, sizeof kKeepIntervalS);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepCount, sizeof kKeepCount);
#endif
}

// One address: 0 with *out, or an error.
DWORD ConnectOne(const addrinfo* ai, Clock::time_point deadline, Socket* out) {
  // Non-blocking from the start, so that connect returns at once and the poll below can keep to
  // the deadline.
  const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) return ErrnoToWin32(errno);
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    // After EINTR the kernel goes on connecting in the background, so it is waited for like
    // EINPROGRESS; a second connect would only report that one is under way.
    if (errno != EINPROGRESS && errno != EINTR) {
      // Taken before close, which may overwrite errno.
      const DWORD error = ErrnoToWin32(errno);
      ::close(fd);
      return error;
    }
    for (;;) {
      pollfd p{fd, POLLOUT, 0};
      // The time left is worked out anew on each round, so a signal does not restart the full
      // wait.
      const int r = ::poll(&p, 1, MsLeft(deadline));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        const DWORD error = r == 0 ? kErrTimedOut : ErrnoToWin32(errno);
        ::close(fd);
        return error;
      }
      break;
    }
    int soError = 0;
    socklen_t len = sizeof soError;
    // A socket turns writable when the connect fails, too; only SO_ERROR tells which of the two
    // happened.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0) soError = errno;
    if (soError != 0) {
      ::close(fd);
      return ErrnoToWin32(soError);
    }
  }
  Tune(fd);
  *out = fd;
  return 0;
}

// Tries the addresses of host:port (flags: getaddrinfo's) one by one with
// attempt(ai) until one succeeds or the time is up (kErrTimedOut); the last
// error.
template <class Attempt>
DWORD EachAddress(const std::string& host, std::uint16_t port, int flags, Attempt attempt) {
  addrinfo hints{};
  // IPv4 and IPv6 addresses are both wanted; they are tried in the order getaddrinfo returns them.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = flags;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  const int gai = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (gai != 0) return LookupErrorToWin32(gai);
  // Stands only if the list holds no address; otherwise each attempt overwrites it.
  DWORD error = kErrHostNotFound;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    error = attempt(ai);
    // All addresses share one deadline, so after a timeout the next one would have no time left.
    if (error == 0 || error == kErrTimedOut) break;
  }
  ::freeaddrinfo(list);
  return error;
}

}  // namespace

// One deadline covers the name lookup and all addresses. The lookup cannot be cut short, but its
// time counts: with timeoutMs 3000 and a lookup of 1000 ms, 2000 ms remain for connecting. *out is
// written only on success.
DWORD Connect(const std::string& host, std::uint16_t port, int timeoutMs, Socket* out) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  return EachAddress(host, port, 0, [&](const addrinfo* ai) {
    return MsLeft(deadline) == 0 ? kErrTimedOut : ConnectOne(ai, deadline, out);
  });
}

void Close(Socket s) {
  if (s != kNoSocket) ::close(int(s));
}

namespace {

// "127.0.0.1:5000", "[::1]:5000".
std::string AddressText(const sockaddr* a, socklen_t len) {
  char host[NI_MAXHOST], service[NI_MAXSERV];
  // Numeric output needs no name server, so this does not block on a lookup.
  if (::getnameinfo(a, len, host, sizeof host, service, sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return "?";
  // The brackets keep the colons of an IPv6 address apart from the one before the port.
  return a->sa_family == AF_INET6 ? "[" + std::string(host) + "]:" + service : std::string(host) + ":" + service;
}

// Opens one listening socket. *where gets the address read back from the kernel, so a request for
// port 0 shows the port that was really assigned.
DWORD ListenOne(const addrinfo* ai, Socket* out, std::string* where) {
  const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) return ErrnoToWin32(errno);
  const int one = 1;
  // A restart finds the port free while connections of the last run linger.
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // [::] means IPv6 alone, as 0.0.0.0 means IPv4 alone.
  if (ai->ai_family == AF_INET6) (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  // The chain stops at the first call that fails, so errno below belongs to that call.
  if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, 8) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    const DWORD error = ErrnoToWin32(errno);
    ::close(fd);
    return error;
  }
  *where = AddressText(reinterpret_cast<const sockaddr*>(&bound), len);
  *out = fd;
  return 0;
}

}  // namespace

// The first address that can be bound ends the search, so a name with several addresses still
// gives a single listener.
DWORD Listen(const std::string& host, std::uint16_t port, Socket* out, std::string* where) {
  return EachAddress(host, port, AI_PASSIVE, [&](const addrinfo* ai) { return ListenOne(ai, out, where); });
}

// Does not block. A return of 0 with *out still kNoSocket means that no connection was waiting, so
// callers must look at *out as well as at the result.
DWORD Accept(Socket listener, Socket* out, std::string* peer) {
  *out = kNoSocket;
  for (;;) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    // On Linux an accepted socket does not inherit the listener's non-blocking mode, so the flags
    // are asked for again.
    const int fd = ::accept4(int(listener), reinterpret_cast<sockaddr*>(&a), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      Tune(fd);
      *peer = AddressText(reinterpret_cast<const sockaddr*>(&a), len);
      *out = fd;
      return 0;
    }
    if (errno == EINTR) continue;
    // A connection that was reset before it was taken is no error here.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) return 0;
    return ErrnoToWin32(errno);
  }
}

// Ends the sending side, then reads and drops input until the peer closes, an error comes or
// nothing arrives before the deadline. Closing with unread input would make the kernel send a
// reset, which can cost the peer data it has not read yet. The descriptor is closed here, so the
// caller must not pass it to Close afterwards.
void Shutdown(Socket s, int lingerMs) {
  if (s == kNoSocket) return;
  const int fd = int(s);
  if (::shutdown(fd, SHUT_WR) == 0) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(lingerMs);
    char sink[4096];
    for (;;) {
      const ssize_t n = ::recv(fd, sink, sizeof sink, 0);
      if (n > 0) continue;
      // errno is looked at only for a negative n; after an orderly close (0) it would hold an old
      // value.
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
      const int left = MsLeft(deadline);
      if (left == 0) break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, left) == 0) break;
    }
  }
  ::close(fd);
}

// Returns the number of bytes the kernel took, which may be less than n; 0 means its buffer is
// full and the caller should wait for the socket to become writable. *error is set only with -1.
long Send(Socket s, const void* data, std::size_t n, DWORD* error) {
  for (;;) {
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE, which
    // ends the process by default.
    const ssize_t r = ::send(int(s), data, n, MSG_NOSIGNAL);
    if (r >= 0) return long(r);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    *error = ErrnoToWin32(errno);
    return -1;
  }
}

// Here 0 means "nothing yet", so the peer's orderly close is reported as -1 with
// kErrGracefulDisconnect. n must be above 0: a recv of no bytes returns 0 as well and would look
// like a close.
long Recv(Socket s, void* data, std::size_t n, DWORD* error) {
  for (;;) {
    const ssize_t r = ::recv(int(s), data, n, 0);
    if (r > 0) return long(r);
    if (r == 0) {
      *error = kErrGracefulDisconnect;
      return -1;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    *error = ErrnoToWin32(errno);
    return -1;
  }
}

namespace {

// A negative timeout waits without end. A timeout also returns 0, so callers tell it from
// readiness by the revents.
DWORD PollFds(pollfd* fds, nfds_t n, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  for (;;) {
    const int r = ::poll(fds, n, timeoutMs < 0 ? -1 : MsLeft(deadline));
    if (r >= 0) return 0;
    if (errno != EINTR) return ErrnoToWin32(errno);
  }
}

// poll reports the three hang-up conditions even when they were not asked for. in and hangup can
// be set together: the last data is then still there to read.
void Fill(const pollfd& p, Ready* ready) {
  ready->in = (p.revents & POLLIN) != 0;
  ready->out = (p.revents & POLLOUT) != 0;
  ready->hangup = (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

}  // namespace

// With kNoSocket no descriptor is polled, so the call just sleeps for timeoutMs and *ready stays
// cleared.
DWORD WaitSocket(Socket s, bool wantIn, bool wantOut, int timeoutMs, Ready* ready) {
  *ready = Ready{};
  pollfd p{int(s), short((wantIn ? POLLIN : 0) | (wantOut ? POLLOUT : 0)), 0};
  const DWORD error = PollFds(&p, s == kNoSocket ? 0 : 1, timeoutMs);
  if (error == 0 && s != kNoSocket) Fill(p, ready);
  return error;
}

Poller::~Poller() {
  if (wake_ >= 0) ::close(int(wake_));
}

DWORD Poller::Init() {
  const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return ErrnoToWin32(errno);
  wake_ = fd;
  return 0;
}

// Adds 1 to the eventfd's counter. A wake that comes before Wait is kept and ends the next Wait at
// once; several of them merge into one.
void Poller::Wake() {
  const std::uint64_t one = 1;
  // EAGAIN only when the counter is already huge: the waiter wakes anyway.
  (void)!::write(int(wake_), &one, sizeof one);
}

// Needs a successful Init. Slot 0 is the eventfd and the sockets follow it; watches beyond
// kMaxWatches are left out and their ready is not touched.
DWORD Poller::Wait(Watch* watches, std::size_t n, int timeoutMs, bool* woken) {
  *woken = false;
  pollfd fds[1 + kMaxWatches] = {{int(wake_), POLLIN, 0}};
  nfds_t used = 1;
  for (std::size_t i = 0; i < n && i < kMaxWatches; ++i) {
    watches[i].ready = Ready{};
    if (watches[i].socket != kNoSocket)
      fds[used++] = pollfd{int(watches[i].socket), short((watches[i].in ? POLLIN : 0) | (watches[i].out ? POLLOUT : 0)), 0};
  }
  const DWORD error = PollFds(fds, used, timeoutMs);
  if (error != 0) return error;
  // Reading sets the counter back to 0; otherwise every later Wait would return at once.
  if (fds[0].revents & POLLIN) {
    std::uint64_t count;
    (void)!::read(int(wake_), &count, sizeof count);
    *woken = true;
  }
  // Walks the slots in the order they were filled. With watches A, kNoSocket, B, the slots are 1
  // for A and 2 for B, so k moves on only for real sockets.
  nfds_t k = 1;
  for (std::size_t i = 0; i < n && i < kMaxWatches; ++i)
    if (watches[i].socket != kNoSocket) Fill(fds[k++], &watches[i].ready);
  return 0;
}

}  // namespace platform::net
