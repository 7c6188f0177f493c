// test_sockets.h on Winsock 2: SOCKETs, WSAPoll, and for the wake-up a
// datagram socket on 127.0.0.1 that sends to itself. Included by
// test_sockets.h only. (Link ws2_32.)
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>

#include <climits>
#include <cstdint>

namespace testsock {
namespace detail {

// The static is initialised once, even with several threads calling, so the first result stands
// for the whole process: after a failure, every later NewSocket returns INVALID_SOCKET without
// another try.
inline bool Startup() {
  static const bool ok = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ok;
}

inline SOCKET NewSocket(int type, int protocol) {
  if (!Startup()) return INVALID_SOCKET;
  // The flag keeps child processes from inheriting the handle, which would hold the port or
  // connection open after closesocket here.
  return ::WSASocketW(AF_INET, type, protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
}

inline sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(u_short(port));
  return a;
}

inline bool SetNonBlocking(SOCKET s) {
  u_long on = 1;
  return ::ioctlsocket(s, FIONBIO, &on) == 0;
}

// Winsock takes lengths as int. A 3 GiB buffer is cut to 2147483647 bytes, so callers must go by
// the count returned, not by n.
inline int Clamp(std::size_t n) { return n > std::size_t(INT_MAX) ? INT_MAX : int(n); }

}  // namespace detail

// Binding to port 0 lets the system pick a free port, which getsockname then reads back. *port is
// written only on success.
inline Socket ListenLoopback(int backlog, int* port) {
  const SOCKET s = detail::NewSocket(SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return kNone;
  sockaddr_in a = detail::Loopback(0);
  int len = sizeof a;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, backlog) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::closesocket(s);
    return kNone;
  }
  *port = ntohs(a.sin_port);
  return Socket(s);
}

// The socket stays blocking, unlike one from Accept, so Send and Recv on it may wait.
inline Socket ConnectLoopback(int port) {
  const SOCKET s = detail::NewSocket(SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return kNone;
  const sockaddr_in a = detail::Loopback(port);
  if (::connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    ::closesocket(s);
    return kNone;
  }
  return Socket(s);
}

// Non-blocking both ways (Winsock has no per-call MSG_DONTWAIT); Send
// reports a full buffer as 0.
inline Socket Accept(Socket listener) {
  const SOCKET s = ::accept(SOCKET(listener), nullptr, nullptr);
  if (s == INVALID_SOCKET) return kNone;
  if (!detail::SetNonBlocking(s)) {
    ::closesocket(s);
    return kNone;
  }
  // With Nagle's algorithm off, small writes go out without waiting for earlier ones to be
  // acknowledged. A failure here costs only delay, so it is ignored.
  const BOOL on = TRUE;
  (void)::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  return Socket(s);
}

inline void Close(Socket s) {
  if (s != kNone) ::closesocket(SOCKET(s));
}

inline long Send(Socket s, const void* data, std::size_t n) {
  const int r = ::send(SOCKET(s), static_cast<const char*>(data), detail::Clamp(n), 0);
  if (r > 0) return long(r);
  if (r < 0 && ::WSAGetLastError() == WSAEWOULDBLOCK) return 0;
  return -1;
}

// Returns the bytes read, 0 when nothing has arrived yet, and -1 for an error or the peer's
// orderly close, for which recv itself gives 0.
inline long Recv(Socket s, void* data, std::size_t n) {
  const int r = ::recv(SOCKET(s), static_cast<char*>(data), detail::Clamp(n), 0);
  if (r > 0) return long(r);
  if (r < 0 && ::WSAGetLastError() == WSAEWOULDBLOCK) return 0;
  return -1;
}

inline void ShutdownSend(Socket s) { (void)::shutdown(SOCKET(s), SD_SEND); }

inline void ResetOnClose(Socket s) {
  // Linger on with a time of zero makes closesocket drop unsent data and reset the connection.
  const linger lg{1, 0};
  (void)::setsockopt(SOCKET(s), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&lg), sizeof lg);
}

// Winsock has no count of the bytes still in the send queue (SIO_TCP_INFO,
// from Windows 10 on, tells only those sent and not yet acknowledged).
inline int UnsentBytes(Socket) { return -1; }

inline int Poll(PollItem* items, int n, int timeoutMs) {
  WSAPOLLFD fds[8];
  if (n < 0 || n > 8) return -1;
  for (int i = 0; i < n; ++i)
    fds[i] = {SOCKET(items[i].s), SHORT((items[i].wantIn ? POLLRDNORM : 0) | (items[i].wantOut ? POLLWRNORM : 0)), 0};
  const int r = ::WSAPoll(fds, ULONG(n), timeoutMs);
  for (int i = 0; i < n; ++i) {
    // After a time-out or a failure r is not positive, so all three flags are cleared rather than
    // left from an earlier call.
    items[i].in = r > 0 && (fds[i].revents & POLLRDNORM) != 0;
    items[i].out = r > 0 && (fds[i].revents & POLLWRNORM) != 0;
    // These conditions are reported without being asked for, so an item wanting neither direction
    // can still show a hangup.
    items[i].hangup = r > 0 && (fds[i].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
  }
  return r;
}

// Connecting the socket to its own address lets Wake send without naming a target and keeps out
// datagrams from other senders. On failure s_ is left untouched.
inline Waker::Waker() {
  const SOCKET s = detail::NewSocket(SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return;
  sockaddr_in a = detail::Loopback(0);
  int len = sizeof a;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
      ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || !detail::SetNonBlocking(s)) {
    ::closesocket(s);
    return;
  }
  s_ = Socket(s);
}

inline Waker::~Waker() { Close(s_); }

inline void Waker::Wake() {
  const char one = 1;
  // A full buffer only means that wake-ups are pending already.
  (void)::send(SOCKET(s_), &one, 1, 0);
}

inline void Waker::Drain() {
  char sink[64];
  // Each recv takes one datagram: after three wake-ups the fourth call fails and ends the loop. On
  // a blocking socket it would hang there.
  while (::recv(SOCKET(s_), sink, sizeof sink, 0) > 0) {
  }
}

}  // namespace testsock
