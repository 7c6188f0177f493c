// Uses the installed component the way a program of its own would: opens the
// built-in loopback plug, sends a line, receives it through OnRxChar on this
// (main) thread, closes; and finds a missing device reported as an
// EVaCommError. Exit status 0 when all of it held.
#include <vacomm/VaComm.h>
#include <vacomm/threads.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace {

int Fail(const std::string& What) {
  std::fprintf(stderr, "consumer: FAILED: %s\n", What.c_str());
  return 1;
}

}  // namespace

int main() {
  const std::string Sent("Zend tekst\r\n\x00\xff", 14);  // with a NUL and a 255
  std::string Received;
  int RxEvents = 0;
  bool Opened = false, Closed = false;

  TVaComm Comm(nullptr);
  Comm.SetDeviceName("loop");
  Comm.SetOnOpen([&](TObject*) { Opened = true; });
  Comm.SetOnClose([&](TObject*) { Closed = true; });
  Comm.SetOnRxChar([&](TObject*, int) {
    ++RxEvents;
    Received += Comm.ReceiveString();
  });
  try {
    Comm.Open();
    if (!Comm.Active() || !Opened) return Fail("the port did not open");
    if (!Comm.SendString(Sent)) return Fail("not every byte was sent");
    // The events come from the component's thread; this thread runs them.
    const auto Until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (Received.size() < Sent.size() && std::chrono::steady_clock::now() < Until)
      platform::CheckSynchronize(100);
    Comm.Close();
  } catch (const EVaCommError& E) {
    return Fail("EVaCommError: " + E.Message());
  }
  if (Received != Sent) return Fail("received " + std::to_string(Received.size()) + " bytes, not what was sent");
  if (Comm.Active() || !Closed) return Fail("the port did not close");

  // A device that does not exist.
  TVaComm Missing(nullptr);
  Missing.SetDeviceName("/dev/vacomm-consumer-no-such-device");
  try {
    Missing.Open();
    return Fail("a missing device opened");
  } catch (const EVaCommError& E) {
    std::printf("consumer: a missing device: %s\n", E.Message().c_str());
  }
  std::printf("consumer: sent %zu bytes to loop, received them in %d OnRxChar, closed\n", Sent.size(), RxEvents);
  return 0;
}
