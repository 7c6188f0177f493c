// The socket seam on Windows: Winsock 2, WSAPoll, and for wake-ups a
// datagram socket on 127.0.0.1 that sends to itself. Winsock's error codes
// are already Win32 error codes.
//
// Winsock 2 must come before <windows.h> (net.h brings that in).
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>

#include <chrono>
#include <climits>
#include <string>

#include "net.h"

namespace platform::net {
namespace {

using Clock = std::chrono::steady_clock;

// A dead peer on an idle connection is noticed within about half a minute.
constexpr ULONG kKeepIdleMs = 15000;
// In milliseconds, the pause between probes once kKeepIdleMs has passed without an answer.
constexpr ULONG kKeepIntervalMs = 5000;

// Winsock must be started before any other socket call. The static runs WSAStartup once, even with
// several threads arriving together, and a failure is remembered for the life of the process.
bool Startup() {
  static const bool ok = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ok;
}

// Rounds up, so 0.3 ms left counts as 1 and not as time up; 0 comes back only once the deadline is
// reached.
int MsLeft(Clock::time_point deadline) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return ms > 0 ? int(ms) : 0;
}

// Read it before closesocket or any other Winsock call, which may replace the code; the error
// paths below therefore save it first.
DWORD LastError() { return DWORD(::WSAGetLastError()); }

DWORD SetNonBlocking(SOCKET s) {
  u_long on = 1;
  return ::ioctlsocket(s, FIONBIO, &on) == 0 ? 0 : LastError();
}

// Both settings are improvements only: a socket that refuses them still works, so the results are
// dropped.
void Tune(SOCKET s) {
  const BOOL on = TRUE;
  (void)::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  tcp_keepalive keep{1, kKeepIdleMs, kKeepIntervalMs};
  DWORD returned = 0;
  (void)::WSAIoctl(s, SIO_KEEPALIVE_VALS, &keep, sizeof keep, nullptr, 0, &returned, nullptr, nullptr);
}

// Makes one connection attempt within what is left until deadline. *out is written only on
// success; on each failure the socket is closed here.
DWORD ConnectOne(const addrinfo* ai, Clock::time_point deadline, Socket* out) {
  // Without handle inheritance no child process can keep the connection open after we close it.
  const SOCKET s = ::WSASocketW(ai->ai_family, ai->ai_socktype, ai->ai_protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return LastError();
  if (const DWORD error = SetNonBlocking(s)) {
    ::closesocket(s);
    return error;
  }
  if (::connect(s, ai->ai_addr, int(ai->ai_addrlen)) != 0) {
    const DWORD error = LastError();
    if (error != WSAEWOULDBLOCK) {
      ::closesocket(s);
      return error;
    }
    // select, not WSAPoll: older WSAPoll does not report a refused connect.
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    const int left = MsLeft(deadline);
    // 2500 ms becomes 2 s and 500000 us. Winsock ignores select's first argument, hence the 0.
    timeval tv{left / 1000, (left % 1000) * 1000};
    const int r = ::select(0, nullptr, &writable, &failed, &tv);
    if (r <= 0) {
      const DWORD e = r == 0 ? kErrTimedOut : LastError();
      ::closesocket(s);
      return e;
    }
    // select tells only that the attempt ended. Winsock puts a failed one in the except set, and
    // SO_ERROR gives the reason; if that reads 0 all the same, the attempt counts as refused.
    int soError = 0;
    int len = sizeof soError;
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soError), &len) != 0) soError = int(LastError());
    if (soError != 0 || FD_ISSET(s, &failed)) {
      ::closesocket(s);
      return soError != 0 ? DWORD(soError) : kErrConnectionRefused;
    }
  }
  Tune(s);
  *out = Socket(s);
  return 0;
}

// hangup can be set though nobody asked for it, and together with in, when data is still to be
// read before the end.
void Fill(const WSAPOLLFD& p, Ready* ready) {
  ready->in = (p.revents & POLLRDNORM) != 0;
  ready->out = (p.revents & POLLWRNORM) != 0;
  ready->hangup = (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// Asks for readiness only: WSAPoll reports POLLHUP, POLLERR and POLLNVAL unasked and rejects them
// in a request.
SHORT Events(bool wantIn, bool wantOut) { return SHORT((wantIn ? POLLRDNORM : 0) | (wantOut ? POLLWRNORM : 0)); }

// Tries the addresses of host:port (flags: getaddrinfo's) one by one with
// attempt(ai) until one succeeds or the time is up (kErrTimedOut); the last
// error.
template <class Attempt>
DWORD EachAddress(const std::string& host, std::uint16_t port, int flags, Attempt attempt) {
  if (!Startup()) return kErrNetworkDown;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = flags;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &list) != 0) return LastError();
  // Returned only if the list is empty; otherwise the last attempt's result replaces it.
  DWORD error = kErrHostNotFound;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    error = attempt(ai);
    // A timeout ends the loop as success does, because the addresses share one deadline.
    if (error == 0 || error == kErrTimedOut) break;
  }
  ::freeaddrinfo(list);
  return error;
}

}  // namespace

DWORD Connect(const std::string& host, std::uint16_t port, int timeoutMs, Socket* out) {
  // Set before the name lookup, so that counts too: a lookup of 2 s out of 5 leaves 3 s for all
  // addresses together. The lookup itself is not cut short.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  return EachAddress(host, port, 0, [&](const addrinfo* ai) {
    return MsLeft(deadline) == 0 ? kErrTimedOut : ConnectOne(ai, deadline, out);
  });
}

void Close(Socket s) {
  if (s != kNoSocket) ::closesocket(SOCKET(s));
}

namespace {

// "127.0.0.1:5000", "[::1]:5000".
std::string AddressText(const sockaddr* a, int len) {
  // The numeric flags keep getnameinfo from asking a name server, which could block.
  char host[NI_MAXHOST], service[NI_MAXSERV];
  if (::getnameinfo(a, len, host, sizeof host, service, sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return "?";
  return a->sa_family == AF_INET6 ? "[" + std::string(host) + "]:" + service : std::string(host) + ":" + service;
}

DWORD ListenOne(const addrinfo* ai, Socket* out, std::string* where) {
  const SOCKET s = ::WSASocketW(ai->ai_family, ai->ai_socktype, ai->ai_protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return LastError();
  // No other program may take the port over while it is ours.
  const BOOL on = TRUE;
  (void)::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
  // Keeps an IPv6 listener off IPv4, so the address reported in *where is the whole of what it
  // serves.
  if (ai->ai_family == AF_INET6)
    (void)::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&on), sizeof on);
  sockaddr_storage bound{};
  int len = sizeof bound;
  DWORD error = 0;
  // The chain stops at the first failure, so LastError belongs to that call. getsockname gives the
  // real port when port 0 let the system choose one.
  if (::bind(s, ai->ai_addr, int(ai->ai_addrlen)) != 0 || ::listen(s, 8) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&bound), &len) != 0)
    error = LastError();
  if (error == 0) error = SetNonBlocking(s);
  if (error != 0) {
    ::closesocket(s);
    return error;
  }
  *where = AddressText(reinterpret_cast<const sockaddr*>(&bound), len);
  *out = Socket(s);
  return 0;
}

}  // namespace

DWORD Listen(const std::string& host, std::uint16_t port, Socket* out, std::string* where) {
  // The first address that can be bound wins; the others are not listened on.
  return EachAddress(host, port, AI_PASSIVE, [&](const addrinfo* ai) { return ListenOne(ai, out, where); });
}

// Returns 0 with *out still kNoSocket when there is nothing to take, so callers must look at *out
// as well as at the result.
DWORD Accept(Socket listener, Socket* out, std::string* peer) {
  *out = kNoSocket;
  sockaddr_storage a{};
  int len = sizeof a;
  const SOCKET s = ::accept(SOCKET(listener), reinterpret_cast<sockaddr*>(&a), &len);
  if (s == INVALID_SOCKET) {
    const DWORD error = LastError();
    // A connection that was reset before it was taken is no error here.
    return error == WSAEWOULDBLOCK || error == WSAECONNRESET ? 0 : error;
  }
  if (const DWORD error = SetNonBlocking(s)) {
    ::closesocket(s);
    return error;
  }
  Tune(s);
  *peer = AddressText(reinterpret_cast<const sockaddr*>(&a), len);
  *out = Socket(s);
  return 0;
}

void Shutdown(Socket s, int lingerMs) {
  if (s == kNoSocket) return;
  const SOCKET sock = SOCKET(s);
  // Ends our sending side, then reads and discards until the peer ends its own or lingerMs is
  // over. Closing with unread input would reset the connection, and the peer could lose data we
  // had just sent.
  if (::shutdown(sock, SD_SEND) == 0) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(lingerMs);
    char sink[4096];
    for (;;) {
      const int n = ::recv(sock, sink, sizeof sink, 0);
      if (n > 0) continue;
      if (n == 0 || LastError() != WSAEWOULDBLOCK) break;
      const int left = MsLeft(deadline);
      if (left == 0) break;
      WSAPOLLFD p{sock, POLLRDNORM, 0};
      if (::WSAPoll(&p, 1, left) <= 0) break;
    }
  }
  ::closesocket(sock);
}

// May take fewer than n bytes, and at most INT_MAX because Winsock counts in int; the caller sends
// the rest. 0 means no room now, and *error is set only with -1.
long Send(Socket s, const void* data, std::size_t n, DWORD* error) {
  const int r = ::send(SOCKET(s), static_cast<const char*>(data), int(n > INT_MAX ? INT_MAX : n), 0);
  if (r >= 0) return long(r);
  const DWORD e = LastError();
  if (e == WSAEWOULDBLOCK) return 0;
  *error = e;
  return -1;
}

// 0 means nothing to read yet. The peer's orderly end, recv's own 0, is turned into -1 with
// kErrGracefulDisconnect so the two can't be confused.
long Recv(Socket s, void* data, std::size_t n, DWORD* error) {
  const int r = ::recv(SOCKET(s), static_cast<char*>(data), int(n > INT_MAX ? INT_MAX : n), 0);
  if (r > 0) return long(r);
  if (r == 0) {
    *error = kErrGracefulDisconnect;
    return -1;
  }
  const DWORD e = LastError();
  if (e == WSAEWOULDBLOCK) return 0;
  *error = e;
  return -1;
}

DWORD WaitSocket(Socket s, bool wantIn, bool wantOut, int timeoutMs, Ready* ready) {
  *ready = Ready{};
  // WSAPoll fails when given no socket, so this case just sleeps out the timeout.
  if (s == kNoSocket) {
    ::Sleep(timeoutMs < 0 ? INFINITE : DWORD(timeoutMs));
    return 0;
  }
  WSAPOLLFD p{SOCKET(s), Events(wantIn, wantOut), 0};
  if (::WSAPoll(&p, 1, timeoutMs) < 0) return LastError();
  Fill(p, ready);
  return 0;
}

Poller::~Poller() {
  if (wake_ != -1) ::closesocket(SOCKET(wake_));
}

// Must succeed before Wake or Wait. wake_ is set only at the very end, so after a failure the
// destructor has nothing to close.
DWORD Poller::Init() {
  if (!Startup()) return kErrNetworkDown;
  const SOCKET s = ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return LastError();
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof a;
  // The port in a is 0, so bind picks a free one and getsockname writes it into a. Connecting to
  // that address lets Wake use plain send, and drops datagrams from any other sender.
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
      ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    const DWORD error = LastError();
    ::closesocket(s);
    return error;
  }
  if (const DWORD error = SetNonBlocking(s)) {
    ::closesocket(s);
    return error;
  }
  wake_ = std::intptr_t(s);
  return 0;
}

// The datagram stays queued, so a Wake that comes before Wait makes the next Wait return at once.
void Poller::Wake() {
  const char one = 1;
  // A full buffer only means the waiter has wake-ups pending already.
  (void)::send(SOCKET(wake_), &one, 1, 0);
}

DWORD Poller::Wait(Watch* watches, std::size_t n, int timeoutMs, bool* woken) {
  *woken = false;
  // Slot 0 is the wake socket. The watches follow without gaps: for sockets A, none, B, A gets
  // slot 1 and B slot 2.
  WSAPOLLFD fds[1 + kMaxWatches] = {{SOCKET(wake_), POLLRDNORM, 0}};
  ULONG used = 1;
  for (std::size_t i = 0; i < n && i < kMaxWatches; ++i) {
    watches[i].ready = Ready{};
    if (watches[i].socket != kNoSocket)
      fds[used++] = WSAPOLLFD{SOCKET(watches[i].socket), Events(watches[i].in, watches[i].out), 0};
  }
  if (::WSAPoll(fds, used, timeoutMs) < 0) return LastError();
  if (fds[0].revents & POLLRDNORM) {
    char sink[64];
    // Empties the queue, so three Wakes count as one. The socket is non-blocking; otherwise the
    // last recv would hang here.
    while (::recv(SOCKET(wake_), sink, sizeof sink, 0) > 0) {
    }
    *woken = true;
  }
  // Walks the watches with the same conditions as the loop above; if the two differed, results
  // would land on the wrong watch.
  ULONG k = 1;
  for (std::size_t i = 0; i < n && i < kMaxWatches; ++i)
    if (watches[i].socket != kNoSocket) Fill(fds[k++], &watches[i].ready);
  return 0;
}

}  // namespace platform::net
