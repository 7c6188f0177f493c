// Device names and the backends behind CreateFileA.
//
// A name is resolved like this:
//   "COMn" (any case, optionally "\\.\COMn"): the environment variable
//       VACOMM_COMn when it is set and not empty (the name of a virtual
//       device such as "loop", or a name of the system's), otherwise the
//       system's own port n (SystemComPort); COM0 names no device.
//   the name of a virtual device of this process ("loop", pair ends).
//   anything else: what SystemDevice makes of it.
//
// The system's side, one file per system (serial_api.cpp):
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
  enum Kind { NotFound, System, Virtual };
  Kind kind = NotFound;
  std::string name;  // the system's device name (a tty path, \\.\COMn) or the virtual device's name
};

using EnvLookup = std::function<const char*(const char*)>;

DeviceTarget ResolveDeviceName(const std::string& name, const EnvLookup& env = {});

// The system's side of the resolution (see above). given is the name as
// the caller wrote it, bare the same without a leading "\\.\".
DeviceTarget SystemComPort(long n);
DeviceTarget SystemDevice(const std::string& given, const std::string& bare);

// Backends. Each returns the opened port, or null with *error set to a
// Win32 error code (ERROR_FILE_NOT_FOUND when there is no such device,
// ERROR_ACCESS_DENIED when it is in use or not permitted).
std::shared_ptr<CommPort> OpenTtyDevice(const std::string& path, DWORD* error);
std::shared_ptr<CommPort> OpenVirtualDevice(const std::string& name, DWORD* error);
bool TtyDeviceExists(const std::string& path);
bool VirtualDeviceExists(const std::string& name);
// Whether name is one of a virtual device ("loop", "loop<N>", "pair<N>a",
// "pair<N>b"), whether or not it exists yet.
bool IsVirtualDeviceName(const std::string& name);

}  // namespace platform
