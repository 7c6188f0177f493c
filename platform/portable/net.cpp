// What the socket seam does alike on every system.
#include "net.h"

namespace platform::net {

DWORD Poller::Wait(Socket s, bool wantIn, bool wantOut, int timeoutMs, Ready* ready) {
  Watch w{s, wantIn, wantOut, {}};
  bool woken = false;
  const DWORD error = Wait(&w, 1, timeoutMs, &woken);
  *ready = w.ready;
  ready->woken = woken;
  return error;
}

}  // namespace platform::net
