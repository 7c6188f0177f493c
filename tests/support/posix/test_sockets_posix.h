// test_sockets.h on BSD sockets (Linux): descriptors, poll and an eventfd.
// Included by test_sockets.h only.
#pragma once

#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cerrno>
#include <cstdint>

namespace testsock {

// Implements the loopback socket functions and the Waker on Linux descriptors. Failed calls become
// kNone or -1, and a descriptor opened before the failure is closed first. Send and Recv fold
// errno into three outcomes: bytes moved, 0 for try again, -1 for ended or failed. A Waker's
// eventfd goes into Poll beside the sockets, so another thread can end the wait.
inline Socket ListenLoopback(int backlog, int* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kNone;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // sin_port is still 0, so bind picks a free port; getsockname then writes it into a.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return kNone;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

inline Socket ConnectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kNone;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(std::uint16_t(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return kNone;
  }
  return fd;
}

// Receiving does not block (MSG_DONTWAIT below); sending may wait for room.
inline Socket Accept(Socket listener) {
  const int fd = ::accept4(int(listener), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return kNone;
  const int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

inline void Close(Socket s) {
  if (s != kNone) ::close(int(s));
}

inline long Send(Socket s, const void* data, std::size_t n) {
  for (;;) {
    // MSG_NOSIGNAL turns a send to a closed connection into an EPIPE error instead of a SIGPIPE
    // that would end the process.
    const ssize_t r = ::send(int(s), data, n, MSG_NOSIGNAL);
    if (r > 0) return long(r);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    return -1;
  }
}

inline long Recv(Socket s, void* data, std::size_t n) {
  const ssize_t r = ::recv(int(s), data, n, MSG_DONTWAIT);
  if (r > 0) return long(r);
  if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
  // recv returns 0 at the peer's orderly end; it becomes -1 here because 0 already means nothing
  // yet.
  return -1;
}

inline void ShutdownSend(Socket s) { (void)::shutdown(int(s), SHUT_WR); }

inline void ResetOnClose(Socket s) {
  // Linger on with a time of 0 makes close discard unsent data and send a reset.
  const linger lg{1, 0};
  (void)::setsockopt(int(s), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
}

inline int UnsentBytes(Socket s) {
  int outq = 0;
  return ::ioctl(int(s), SIOCOUTQ, &outq) == 0 ? outq : -1;
}

inline int Poll(PollItem* items, int n, int timeoutMs) {
  pollfd fds[8];
  // The array on the stack holds 8 entries, so a larger n is refused before anything is written.
  if (n < 0 || n > 8) return -1;
  for (int i = 0; i < n; ++i)
    fds[i] = {int(items[i].s), short((items[i].wantIn ? POLLIN : 0) | (items[i].wantOut ? POLLOUT : 0)), 0};
  const int r = ::poll(fds, nfds_t(n), timeoutMs);
  // Runs after a time-out or failure too, so that no flag from an earlier call survives.
  for (int i = 0; i < n; ++i) {
    items[i].in = r > 0 && (fds[i].revents & POLLIN) != 0;
    items[i].out = r > 0 && (fds[i].revents & POLLOUT) != 0;
    items[i].hangup = r > 0 && (fds[i].revents & (POLLHUP | POLLERR)) != 0;
  }
  return r;
}

inline Waker::Waker() {
  // Non-blocking, so that Drain returns at once when no Wake came before it.
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  s_ = fd >= 0 ? fd : kNone;
}

inline Waker::~Waker() { Close(s_); }

inline void Waker::Wake() {
  // An eventfd takes 8-byte values and adds them up: three Wakes make 3, and a single Drain reads
  // 3 and resets it to 0.
  const std::uint64_t one = 1;
  (void)!::write(int(s_), &one, sizeof one);
}

inline void Waker::Drain() {
  std::uint64_t count;
  (void)!::read(int(s_), &count, sizeof count);
}

}  // namespace testsock
