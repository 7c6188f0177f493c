// Device names and the backends behind CreateFileA.
//
// A name is resolved like this:
//   "COMn" (any case, optionally "\\.\COMn"): the mapping made for this run
//       with SetComMapping, else the environment variable VACOMM_COMn when it
//       is set and not empty (a path, or the name of a virtual device such as
//       "loop"), otherwise /dev/ttyS<n-1> as other Windows-compatibility
//       layers do; COM0 names no device.
//   a name starting with '/': that tty (serial port, USB adapter, pty).
//   anything else: a virtual device of this process ("loop", pair ends).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "comm_port.h"

namespace platform {

struct DeviceTarget {
  enum Kind { NotFound, Tty, Virtual };
  Kind kind = NotFound;
  std::string name;  // the tty path or the virtual device's name
};

using EnvLookup = std::function<const char*(const char*)>;

DeviceTarget ResolveDeviceName(const std::string& name, const EnvLookup& env = {});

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
bool TtyDeviceExists(const std::string& path);
bool VirtualDeviceExists(const std::string& name);

}  // namespace platform
