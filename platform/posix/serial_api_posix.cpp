// The Win32 serial calls: look the handle up and hand over to its port.
#include <cstring>

#include "comm_port.h"
#include "serial_device.h"

namespace platform {

namespace {

// The returned reference keeps the port object alive for the whole call, even if another thread
// closes the handle meanwhile. On failure the last error is already set, so callers just return
// FALSE.
std::shared_ptr<CommPort> Port(HANDLE h) {
  auto port = LookupHandleAs<CommPort>(h);
  if (!port) SetLastError(ERROR_INVALID_HANDLE);
  return port;
}

}  // namespace

// Win32 counts ports from 1, Linux from 0: n = 3 gives /dev/ttyS2.
DeviceTarget SystemComPort(long n) { return DeviceTarget{DeviceTarget::System, "/dev/ttyS" + std::to_string(n - 1)}; }

// Only an absolute path names a device here; anything else gets a default DeviceTarget.
DeviceTarget SystemDevice(const std::string&, const std::string& bare) {
  if (!bare.empty() && bare[0] == '/') return DeviceTarget{DeviceTarget::System, bare};
  return DeviceTarget{};
}

}  // namespace platform

using platform::Port;

// Resolves the name to a kind of device, lets that backend open it and registers the port. Access,
// sharing and security arguments are ignored.
HANDLE CreateFileA(LPCSTR name, DWORD, DWORD, void*, DWORD disposition, DWORD flags, HANDLE) {
  if (name == nullptr || disposition != OPEN_EXISTING || (flags & FILE_FLAG_OVERLAPPED) == 0) {
    // Only overlapped handles on existing devices are offered.
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  const platform::DeviceTarget target = platform::ResolveDeviceName(name);
  // Stands when the target is none of the three kinds; otherwise the backend puts its own reason
  // here.
  DWORD error = ERROR_FILE_NOT_FOUND;
  std::shared_ptr<platform::CommPort> port;
  if (target.kind == platform::DeviceTarget::System)
    port = platform::OpenTtyDevice(target.name, &error);
  else if (target.kind == platform::DeviceTarget::Virtual)
    port = platform::OpenVirtualDevice(target.name, &error);
  else if (target.kind == platform::DeviceTarget::Network)
    port = platform::OpenRfc2217Device(target.name, &error);
  if (!port) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  // The handle table now shares ownership of the port; CloseHandle runs its Closing and then drops
  // that reference.
  return platform::RegisterHandle(port);
}

// Answers without opening the device, so a tty that is in use still reports its defaults.
BOOL GetDefaultCommConfigA(LPCSTR name, COMMCONFIG* config, LPDWORD size) {
  if (name == nullptr || config == nullptr || size == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // A caller may pass too small a size first, read the needed one from *size and call again.
  if (*size < sizeof(COMMCONFIG)) {
    *size = sizeof(COMMCONFIG);
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  const platform::DeviceTarget target = platform::ResolveDeviceName(name);
  const bool exists = (target.kind == platform::DeviceTarget::System && platform::TtyDeviceExists(target.name)) ||
                      (target.kind == platform::DeviceTarget::Virtual && platform::VirtualDeviceExists(target.name)) ||
                      // A network port's defaults are the same for every
                      // server; only an open would tell whether it answers.
                      (target.kind == platform::DeviceTarget::Network && platform::Rfc2217NameValid(target.name));
  if (!exists) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  // Clears the fields that are not set below, so the caller gets no leftovers of its own buffer.
  std::memset(config, 0, sizeof(COMMCONFIG));
  config->dwSize = sizeof(COMMCONFIG);
  config->wVersion = 1;
  config->dcb = platform::CommPort::DefaultDcb();
  config->dwProviderSubType = 1;  // PST_RS232
  *size = sizeof(COMMCONFIG);
  return TRUE;
}

// This and the calls below share one pattern: Port has set ERROR_INVALID_HANDLE when p is empty,
// and otherwise the port's method decides the result.
BOOL SetupComm(HANDLE h, DWORD in, DWORD out) {
  auto p = Port(h);
  return p ? p->SetQueues(in, out) : FALSE;
}
BOOL SetCommTimeouts(HANDLE h, COMMTIMEOUTS* t) {
  auto p = Port(h);
  // The pointer is dereferenced below, so null has to be caught here. A bad handle comes first:
  // with both wrong, the last error is ERROR_INVALID_HANDLE.
  if (p && t == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return p ? p->SetTimeouts(*t) : FALSE;
}
BOOL GetCommTimeouts(HANDLE h, COMMTIMEOUTS* t) {
  auto p = Port(h);
  return p ? p->GetTimeouts(t) : FALSE;
}
BOOL SetCommMask(HANDLE h, DWORD mask) {
  auto p = Port(h);
  return p ? p->SetMask(mask) : FALSE;
}
BOOL GetCommMask(HANDLE h, LPDWORD mask) {
  auto p = Port(h);
  return p ? p->GetMask(mask) : FALSE;
}
BOOL SetCommState(HANDLE h, const DCB* dcb) {
  auto p = Port(h);
  // Same order as in SetCommTimeouts: the handle's error wins over the null pointer's.
  if (p && dcb == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return p ? p->SetState(*dcb) : FALSE;
}
BOOL GetCommState(HANDLE h, DCB* dcb) {
  auto p = Port(h);
  return p ? p->GetState(dcb) : FALSE;
}
// On a tty port, a wait left pending lets the thread that waits for its event read the input
// itself (see Park in TtyPort).
BOOL WaitCommEvent(HANDLE h, LPDWORD mask, OVERLAPPED* ov) {
  auto p = Port(h);
  return p ? p->WaitEvent(mask, ov) : FALSE;
}
BOOL ReadFile(HANDLE h, LPVOID buffer, DWORD count, LPDWORD done, OVERLAPPED* ov) {
  auto p = Port(h);
  return p ? p->Read(buffer, count, done, ov) : FALSE;
}
// A tty port writes straight from the caller's buffer, possibly later from its service thread, so
// the buffer must stay valid until the write has completed.
BOOL WriteFile(HANDLE h, LPCVOID buffer, DWORD count, LPDWORD done, OVERLAPPED* ov) {
  auto p = Port(h);
  return p ? p->Write(buffer, count, done, ov) : FALSE;
}
BOOL CancelIoEx(HANDLE h, OVERLAPPED* ov) {
  auto p = Port(h);
  return p ? p->Cancel(ov) : FALSE;
}
BOOL ClearCommError(HANDLE h, LPDWORD errors, COMSTAT* stat) {
  auto p = Port(h);
  return p ? p->ClearError(errors, stat) : FALSE;
}
BOOL GetCommModemStatus(HANDLE h, LPDWORD status) {
  auto p = Port(h);
  return p ? p->ModemStatus(status) : FALSE;
}
BOOL EscapeCommFunction(HANDLE h, DWORD func) {
  auto p = Port(h);
  return p ? p->Escape(func) : FALSE;
}

// The handle is not looked up: the result comes from the OVERLAPPED record alone, so this call
// does not fail because the handle has been closed.
BOOL GetOverlappedResult(HANDLE, OVERLAPPED* ov, LPDWORD done, BOOL wait) {
  return platform::OverlappedRecordResult(ov, done, wait);
}
