// The little of TCP that differs between BSD sockets and Winsock: a connect
// with a time limit, listening and taking connections, non-blocking send
// and receive, waiting for sockets with a wake-up from other threads, and
// the errors as Win32 codes. net_posix.cpp and net_windows.cpp implement it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "win32.h"

namespace platform::net {

using Socket = std::intptr_t;
constexpr Socket kNoSocket = -1;

// Network failures as Win32 error codes (the values Winsock reports; the
// system's message table has their texts).
constexpr DWORD kErrGracefulDisconnect = 1226;  // the server ended the connection
constexpr DWORD kErrAccess = 10013;
constexpr DWORD kErrInvalidArgument = 10022;
constexpr DWORD kErrTooManySockets = 10024;
constexpr DWORD kErrAddressInUse = 10048;
constexpr DWORD kErrAddressNotAvailable = 10049;
constexpr DWORD kErrNetworkDown = 10050;
constexpr DWORD kErrNetworkUnreachable = 10051;
constexpr DWORD kErrConnectionAborted = 10053;
constexpr DWORD kErrConnectionReset = 10054;
constexpr DWORD kErrNoBuffers = 10055;
constexpr DWORD kErrTimedOut = 10060;
constexpr DWORD kErrConnectionRefused = 10061;
constexpr DWORD kErrHostUnreachable = 10065;
constexpr DWORD kErrHostNotFound = 11001;
constexpr DWORD kErrTryAgain = 11002;

// Connects to host:port over TCP within timeoutMs (name lookup included as
// far as the system lets it be bounded). 0 with *out a non-blocking socket
// (Nagle off, keep-alive on), or the error of the last address tried.
DWORD Connect(const std::string& host, std::uint16_t port, int timeoutMs, Socket* out);
void Close(Socket s);

// Listens on host:port over TCP (host a name or an address; port 0: one
// the system picks). 0 with *out a non-blocking listening socket and
// *where the address it listens on ("127.0.0.1:5000", "[::1]:5000"), or the
// error of the last address tried.
DWORD Listen(const std::string& host, std::uint16_t port, Socket* out, std::string* where);
// Takes a waiting connection: 0 with *out a non-blocking socket (tuned as
// Connect's) and *peer its address as Listen writes it; 0 with *out
// kNoSocket when none waits; or an error.
DWORD Accept(Socket listener, Socket* out, std::string* peer);
// Ends the connection in order: no more sending, then what the server still
// sends is read and dropped until it closes too (at most lingerMs), so that
// the last bytes sent are not thrown away by a reset; then closes.
void Shutdown(Socket s, int lingerMs);

// Non-blocking transfers: the number of bytes moved (> 0); 0 when the
// socket has no room or no data now; -1 with *error set when the connection
// failed (for Recv also when it ended: kErrGracefulDisconnect).
long Send(Socket s, const void* data, std::size_t n, DWORD* error);
long Recv(Socket s, void* data, std::size_t n, DWORD* error);

struct Ready {
  bool in = false;      // readable
  bool out = false;     // writable
  bool hangup = false;  // the connection failed or ended (reported even when not asked for)
  bool woken = false;   // Poller::Wake was called
};

// Waits for s (kNoSocket: for nothing but the timeout) up to timeoutMs
// (-1: no limit). 0, or an error of the wait itself.
DWORD WaitSocket(Socket s, bool wantIn, bool wantOut, int timeoutMs, Ready* ready);

// One socket of a wait on several (kNoSocket: left out); ready is filled.
struct Watch {
  Socket socket = kNoSocket;
  bool in = false;
  bool out = false;
  Ready ready;
};

// A wait on sockets that other threads can cut short.
class Poller {
 public:
  Poller() = default;
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  DWORD Init();  // 0 or an error
  // Ends the current or the next Wait (any thread).
  void Wake();
  // As WaitSocket, also ending on Wake; s may be kNoSocket.
  DWORD Wait(Socket s, bool wantIn, bool wantOut, int timeoutMs, Ready* ready);
  // The same for n sockets at once (at most kMaxWatches); *woken tells
  // whether Wake ended it.
  static constexpr std::size_t kMaxWatches = 4;
  DWORD Wait(Watch* watches, std::size_t n, int timeoutMs, bool* woken);

 private:
  std::intptr_t wake_ = -1;  // an eventfd, or a datagram socket sending to itself
};

}  // namespace platform::net
