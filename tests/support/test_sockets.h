// The little of TCP on 127.0.0.1 that the test servers and peers need, on
// BSD sockets or on Winsock: listening, accepting, connecting, sending and
// receiving without blocking, waiting for several sockets at once with a
// wake-up from other threads, and the two ways to hang up.
//
// Written here on its own rather than taken from the component's socket
// seam (platform/portable/net.h), so that a test server does not share a
// fault with the client it tests. Header only, so that the benchmark can
// use it without the test libraries; the system's part is
// posix/test_sockets_posix.h or windows/test_sockets_windows.h.
#pragma once

#include <cstddef>
#include <cstdint>

namespace testsock {

// A descriptor on POSIX, a SOCKET on Windows.
using Socket = std::intptr_t;
constexpr Socket kNone = -1;

// 127.0.0.1:0 bound and listening; returns the socket, *port set (kNone on
// failure).
inline Socket ListenLoopback(int backlog, int* port);
// A blocking connect to 127.0.0.1:port; kNone on failure.
inline Socket ConnectLoopback(int port);
// The next connection of a listener, with Nagle off, receiving without
// blocking; kNone when there is none or it failed.
inline Socket Accept(Socket listener);
inline void Close(Socket s);

// Sends what fits now: the bytes taken (> 0), 0 when there is no room, -1
// when the connection failed. Never raises a signal.
inline long Send(Socket s, const void* data, std::size_t n);
// Receives what is there now: the bytes (> 0), 0 when there is nothing yet,
// -1 when the connection ended or failed.
inline long Recv(Socket s, void* data, std::size_t n);

// No more sending (the peer reads the end once it has everything).
inline void ShutdownSend(Socket s);
// The next Close resets the connection instead of ending it in order.
inline void ResetOnClose(Socket s);
// Bytes sent but not yet taken in by the peer's system (unsent or
// unacknowledged), or -1 when this system cannot tell.
inline int UnsentBytes(Socket s);

struct PollItem {
  Socket s = kNone;
  bool wantIn = false;
  bool wantOut = false;
  // Filled in by Poll.
  bool in = false;      // readable (a listener: a connection waits)
  bool out = false;     // writable
  bool hangup = false;  // ended or failed, reported even when not asked for
};
// Waits up to timeoutMs (-1: no limit) until one of the n items is ready:
// the number of items ready, 0 on time-out, -1 when the wait failed.
inline int Poll(PollItem* items, int n, int timeoutMs);

// Something a Poll can wait for that other threads set: readable (in) once
// Wake was called, until Drain.
class Waker {
 public:
  inline Waker();
  inline ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  bool ok() const { return s_ != kNone; }
  Socket Pollable() const { return s_; }
  inline void Wake();
  inline void Drain();

 private:
  Socket s_ = kNone;
};

}  // namespace testsock

#ifdef _WIN32
#include "windows/test_sockets_windows.h"
#else
#include "posix/test_sockets_posix.h"
#endif
