/*
 * Turns numeric system error codes into text. A fixed table pairs known codes with their
 * sentences; BuiltInMessageText searches it and returns the sentence with a line end.
 * SysErrorMessage starts instead from the text SystemMessageText supplies and cuts the line end
 * and the closing period, leaving a phrase that fits inside a longer message.
 */
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "rtl.h"

namespace {

// Text views a string literal, which lives as long as the program, so the table owns no memory and
// can be built at compile time.
struct SystemMessage {
  std::uint32_t Code;
  std::string_view Text;
};

// Worded exactly as Windows words them, so that logs and dialogs read the
// same on every platform.
constexpr SystemMessage kSystemMessages[] = {
    {0, "The operation completed successfully."},
    {1, "Incorrect function."},
    {2, "The system cannot find the file specified."},
    {3, "The system cannot find the path specified."},
    {4, "The system cannot open the file."},
    {5, "Access is denied."},
    {6, "The handle is invalid."},
    {8, "Not enough memory resources are available to process this command."},
    {13, "The data is invalid."},
    {21, "The device is not ready."},
    {22, "The device does not recognize the command."},
    {23, "Data error (cyclic redundancy check)."},
    {29, "The system cannot write to the specified device."},
    {30, "The system cannot read from the specified device."},
    {31, "A device attached to the system is not functioning."},
    {32, "The process cannot access the file because it is being used by another process."},
    {50, "The request is not supported."},
    {87, "The parameter is incorrect."},
    {121, "The semaphore timeout period has expired."},
    {123, "The filename, directory name, or volume label syntax is incorrect."},
    {995, "The I/O operation has been aborted because of either a thread exit or an application request."},
    {996, "Overlapped I/O event is not in a signaled state."},
    {997, "Overlapped I/O operation is in progress."},
    {1117, "The request could not be performed because of an I/O device error."},
    {1167, "The device is not connected."},
    {1226, "The network connection was gracefully closed."},
    {1460, "This operation returned because the timeout period expired."},
    {10013, "An attempt was made to access a socket in a way forbidden by its access permissions."},
    {10022, "An invalid argument was supplied."},
    {10024, "Too many open sockets."},
    {10048, "Only one usage of each socket address (protocol/network address/port) is normally permitted."},
    {10049, "The requested address is not valid in its context."},
    {10050, "A socket operation encountered a dead network."},
    {10051, "A socket operation was attempted to an unreachable network."},
    {10053, "An established connection was aborted by the software in your host machine."},
    {10054, "An existing connection was forcibly closed by the remote host."},
    {10055, "An operation on a socket could not be performed because the system lacked sufficient buffer space or because a queue was full."},
    {10060, "A connection attempt failed because the connected party did not properly respond after a period of time, or established connection failed because connected host has failed to respond."},
    {10061, "No connection could be made because the target machine actively refused it."},
    {10065, "A socket operation was attempted to an unreachable host."},
    {11001, "No such host is known."},
    {11002, "This is usually a temporary error during hostname resolution and means that the local server did not receive a response from an authoritative server."},
};

}  // namespace

// Searches from the top; the codes have gaps (7 is absent, for one), so a code cannot serve as an
// index. An unlisted code gives an empty string, and since 0 has an entry of its own, empty can
// only mean that nothing was found.
std::string BuiltInMessageText(std::uint32_t code) {
  for (const SystemMessage& m : kSystemMessages) {
    if (m.Code == code) return std::string(m.Text) + "\r\n";
  }
  return std::string();
}

std::string SysErrorMessage(std::uint32_t code) {
  std::string text = SystemMessageText(code);
  std::size_t len = text.size();
  // Walks back over periods, spaces and control characters. "Access is denied.\r\n" has 19
  // characters; the line end and the period go and 16 remain. Periods inside the text stay, and a
  // text made of nothing else becomes empty.
  while (len > 0) {
    // Without the cast, bytes from 128 up would be negative where char is signed, pass for control
    // characters and be cut from the end of a non-ASCII text.
    const unsigned char c = static_cast<unsigned char>(text[len - 1]);
    if (c > 32 && c != '.') break;
    --len;
  }
  text.resize(len);
  return text;
}
