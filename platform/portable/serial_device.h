// Device names and the backends behind CreateFileA.
//
// A name is resolved like this:
//   "COMn" (any case, optionally "\\.\COMn"; ComPortNumber below says
//       exactly which names are COM names): the mapping made for this run
//       with SetComMapping, else the environment variable VACOMM_COMn when it
//       is set and not empty (the name of a virtual device such as "loop", a
//       network port, or a name of the system's), otherwise the system's own
//       port n (SystemComPort); COM0 names no device.
//   the name of a virtual device of this process ("loop", pair ends).
//   "rfc2217://host:port" (scheme in any case): a port on a serial server,
//       over TCP with telnet's COM port control option. Such ports cannot be
//       discovered: they exist once named.
//   anything else: what SystemDevice makes of it.
//
// The system's side, one file per system (serial_api_posix.cpp,
// serial_api_windows.cpp):
//   POSIX:   COMn is /dev/ttyS<n-1>, as other Windows-compatibility layers
//            do; a name starting with '/' is that tty; nothing else exists.
//   Windows: COMn is kernel32's \\.\COMn (the prefix lets COM10 and
//            above open); any other name goes to kernel32 as it is.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "comm_port.h"

namespace platform {

struct DeviceTarget {
  enum Kind { NotFound, System, Virtual, Network };
  Kind kind = NotFound;
  // the system's device name (a tty path, \\.\COMn), the virtual device's
  // name or the network name
  std::string name;
};

using EnvLookup = std::function<const char*(const char*)>;

DeviceTarget ResolveDeviceName(const std::string& name, const EnvLookup& env = {});

// The system's side of the resolution (see above). given is the name as
// the caller wrote it, bare the same without a leading "\\.\".
DeviceTarget SystemComPort(long n);
DeviceTarget SystemDevice(const std::string& given, const std::string& bare);

// The number n of a COM port name "COMn", or -1 when name is none. The one
// rule for every place that reads such a name:
//   - "COM" in any case ("com3", "Com3"), optionally after "\\.\";
//   - then one to nine decimal digits and nothing else: no blank, sign or
//     other character ("COM 5", "COM+5", "COM5x" are no COM names);
//   - leading zeros count among the nine digits and name the same port
//     ("COM0010" is COM10);
//   - so n runs from 0 to 999999999 and always fits an int; a longer number
//     ("COM4294967297") is no COM name rather than one that wraps round to
//     another port. COM0 is a COM name that opens nothing unless mapped.
int ComPortNumber(const std::string& name);

// COMn mappings made in this process for this run (the window's port
// dialog). They take precedence over VACOMM_COMn and are kept nowhere else:
// nothing is written to disk. An empty target removes the mapping.
void SetComMapping(int n, const std::string& target);
// The mapping made for COMn, or empty.
std::string ComMapping(int n);

// Backends. Each returns the opened port, or null with *error set to a
// Win32 error code (ERROR_FILE_NOT_FOUND when there is no such device,
// ERROR_ACCESS_DENIED when it is in use or not permitted).
std::shared_ptr<CommPort> OpenTtyDevice(const std::string& path, DWORD* error);
std::shared_ptr<CommPort> OpenVirtualDevice(const std::string& name, DWORD* error);
// A network port; errors are network errors (net.h), ERROR_INVALID_NAME for
// a name that is not "rfc2217://host:port", ERROR_ACCESS_DENIED when this
// process has it open already, or ERROR_NOT_SUPPORTED when the server
// refuses the COM port control option.
std::shared_ptr<CommPort> OpenRfc2217Device(const std::string& name, DWORD* error);
bool TtyDeviceExists(const std::string& path);
bool VirtualDeviceExists(const std::string& name);
// Whether a network name is well formed (the server is not asked).
bool Rfc2217NameValid(const std::string& name);

// Time limits of the network backend, in milliseconds: the TCP connect; the
// server's agreement to the COM port control option; its answers to a
// change of the line format (a server that leaves a request unanswered is
// not waited for again on that connection); and at close, sending what is
// left and the server's closing in turn.
constexpr int kRfc2217ConnectMs = 4000;
constexpr int kRfc2217NegotiateMs = 3000;
constexpr int kRfc2217AnswerMs = 1000;
constexpr int kRfc2217CloseMs = 500;
// Whether name is one of a virtual device ("loop", "loop<N>", "pair<N>a",
// "pair<N>b"), whether or not it exists yet.
bool IsVirtualDeviceName(const std::string& name);

}  // namespace platform
