// The UART's own loopback mode is a driver's private matter on Windows:
// kernel32 has no call for it.
#include "uart_loopback.h"

namespace cli {

bool UartLoopback::Start(const std::string& path, std::string* why) {
  *why = path + ": the UART's own loopback mode cannot be set on Windows; test it with a loopback plug instead";
  return false;
}

void UartLoopback::Stop() {}

}  // namespace cli
