// The serial calls on Windows: the handle of one of our own devices (a
// virtual device, a network port) goes to its
// CommPort, every other handle straight to kernel32 (win32.h beside this
// file describes the seam).
#define VA_KERNEL32_DIRECT
#include <cstring>

#include "comm_port.h"
#include "serial_device.h"

namespace platform {

namespace {

// An empty result means the handle is not one of our devices, and the wrappers below then call
// kernel32. The shared_ptr they hold keeps the CommPort alive until the call returns, even if the
// handle table drops its own reference meanwhile.
std::shared_ptr<CommPort> OwnPort(HANDLE h) { return LookupHandleAs<CommPort>(h); }

}  // namespace

// Only the \\.\ form opens every port: plain "COM10" and above name files.
DeviceTarget SystemComPort(long n) { return DeviceTarget{DeviceTarget::System, "\\\\.\\COM" + std::to_string(n)}; }

// Given is passed on unchanged unless bare is a COM port name: bare "COM12" becomes \\.\COM12
// whatever form given had.
DeviceTarget SystemDevice(const std::string& given, const std::string& bare) {
  if (ComPortNumber(bare) >= 0) return DeviceTarget{DeviceTarget::System, "\\\\.\\" + bare};
  return DeviceTarget{DeviceTarget::System, given};
}

}  // namespace platform

using platform::OwnPort;

HANDLE va_CreateFileA(LPCSTR name, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES security, DWORD disposition,
                      DWORD flags, HANDLE templateFile) {
  // A null name goes straight to kernel32, which sets its own error; ResolveDeviceName is called
  // only with a real string.
  if (name == nullptr) return ::CreateFileA(name, access, shareMode, security, disposition, flags, templateFile);
  const platform::DeviceTarget target = platform::ResolveDeviceName(name);
  if (target.kind == platform::DeviceTarget::System)
    return ::CreateFileA(target.name.c_str(), access, shareMode, security, disposition, flags, templateFile);
  if (target.kind == platform::DeviceTarget::NotFound) {
    ::SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  // Checked before either opener runs, so a refused call leaves no port to undo. For our own
  // devices access, shareMode, security and templateFile have no effect.
  if (disposition != OPEN_EXISTING || (flags & FILE_FLAG_OVERLAPPED) == 0) {
    // Our own devices offer only overlapped handles, as on every system.
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  // Preset so that an opener that returns no port without writing an error still reports a
  // definite one.
  DWORD error = ERROR_FILE_NOT_FOUND;
  std::shared_ptr<platform::CommPort> port = target.kind == platform::DeviceTarget::Network
                                                 ? platform::OpenRfc2217Device(target.name, &error)
                                                 : platform::OpenVirtualDevice(target.name, &error);
  if (!port) {
    ::SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  // The port is already open here and the caller reaches it only through this handle, so without a
  // handle it has to be shut down again.
  const HANDLE h = platform::RegisterHandle(port);
  if (h == INVALID_HANDLE_VALUE) {
    // Saved first because Closing may make calls that overwrite the last error.
    error = ::GetLastError();
    port->Closing();
    ::SetLastError(error);
  }
  return h;
}

// Size works both ways: on entry the room in config, on return the size needed or filled in. Our
// own devices are described without being opened.
BOOL va_GetDefaultCommConfigA(LPCSTR name, LPCOMMCONFIG config, LPDWORD size) {
  if (name == nullptr || config == nullptr || size == nullptr) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const platform::DeviceTarget target = platform::ResolveDeviceName(name);
  if (target.kind == platform::DeviceTarget::System) {
    // kernel32 takes the port's own name here ("COM12"), not a device path.
    std::string port = target.name;
    // The search from position 0 matches only at the start, and the prefix is four characters
    // long: \\.\COM12 becomes COM12, while a name without it stays whole.
    if (port.rfind("\\\\.\\", 0) == 0) port = port.substr(4);
    return ::GetDefaultCommConfigA(port.c_str(), config, size);
  }
  // This comes before the existence test, so a short buffer gives ERROR_INSUFFICIENT_BUFFER even
  // for a device that does not exist.
  if (*size < sizeof(COMMCONFIG)) {
    *size = sizeof(COMMCONFIG);
    ::SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  // A network port's defaults are the same for every server; only an open
  // would tell whether it answers.
  const bool exists = (target.kind == platform::DeviceTarget::Virtual && platform::VirtualDeviceExists(target.name)) ||
                      (target.kind == platform::DeviceTarget::Network && platform::Rfc2217NameValid(target.name));
  if (!exists) {
    ::SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  // Clearing the whole record leaves the provider offset and size at 0, meaning that no provider
  // data follows.
  std::memset(config, 0, sizeof(COMMCONFIG));
  config->dwSize = sizeof(COMMCONFIG);
  config->wVersion = 1;
  config->dcb = platform::CommPort::DefaultDcb();
  config->dwProviderSubType = PST_RS232;
  *size = sizeof(COMMCONFIG);
  return TRUE;
}

BOOL va_SetupComm(HANDLE h, DWORD in, DWORD out) {
  if (auto p = OwnPort(h)) return p->SetQueues(in, out);
  return ::SetupComm(h, in, out);
}

BOOL va_SetCommTimeouts(HANDLE h, const COMMTIMEOUTS* t) {
  // SetTimeouts takes a reference, so null has to be refused before the dereference. On the
  // kernel32 path null is passed on as it is.
  if (auto p = OwnPort(h)) {
    if (t == nullptr) {
      ::SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    return p->SetTimeouts(*t);
  }
  return ::SetCommTimeouts(h, const_cast<LPCOMMTIMEOUTS>(t));  // kernel32 only reads it
}

BOOL va_GetCommTimeouts(HANDLE h, LPCOMMTIMEOUTS t) {
  if (auto p = OwnPort(h)) return p->GetTimeouts(t);
  return ::GetCommTimeouts(h, t);
}

BOOL va_SetCommMask(HANDLE h, DWORD mask) {
  if (auto p = OwnPort(h)) return p->SetMask(mask);
  return ::SetCommMask(h, mask);
}

BOOL va_GetCommMask(HANDLE h, LPDWORD mask) {
  if (auto p = OwnPort(h)) return p->GetMask(mask);
  return ::GetCommMask(h, mask);
}

BOOL va_SetCommState(HANDLE h, const DCB* dcb) {
  // As in va_SetCommTimeouts, the null test guards the dereference for SetState.
  if (auto p = OwnPort(h)) {
    if (dcb == nullptr) {
      ::SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    return p->SetState(*dcb);
  }
  return ::SetCommState(h, const_cast<LPDCB>(dcb));  // kernel32 only reads it
}

BOOL va_GetCommState(HANDLE h, LPDCB dcb) {
  if (auto p = OwnPort(h)) return p->GetState(dcb);
  return ::GetCommState(h, dcb);
}

BOOL va_WaitCommEvent(HANDLE h, LPDWORD mask, LPOVERLAPPED ov) {
  if (auto p = OwnPort(h)) return p->WaitEvent(mask, ov);
  return ::WaitCommEvent(h, mask, ov);
}

BOOL va_ReadFile(HANDLE h, LPVOID buffer, DWORD count, LPDWORD done, LPOVERLAPPED ov) {
  if (auto p = OwnPort(h)) return p->Read(buffer, count, done, ov);
  return ::ReadFile(h, buffer, count, done, ov);
}

BOOL va_WriteFile(HANDLE h, LPCVOID buffer, DWORD count, LPDWORD done, LPOVERLAPPED ov) {
  if (auto p = OwnPort(h)) return p->Write(buffer, count, done, ov);
  return ::WriteFile(h, buffer, count, done, ov);
}

// A null ov is passed on too; to kernel32 it means every pending request on the handle.
BOOL va_CancelIoEx(HANDLE h, LPOVERLAPPED ov) {
  if (auto p = OwnPort(h)) return p->Cancel(ov);
  return ::CancelIoEx(h, ov);
}

BOOL va_ClearCommError(HANDLE h, LPDWORD errors, LPCOMSTAT stat) {
  if (auto p = OwnPort(h)) return p->ClearError(errors, stat);
  return ::ClearCommError(h, errors, stat);
}

BOOL va_GetCommModemStatus(HANDLE h, LPDWORD status) {
  if (auto p = OwnPort(h)) return p->ModemStatus(status);
  return ::GetCommModemStatus(h, status);
}

BOOL va_EscapeCommFunction(HANDLE h, DWORD func) {
  if (auto p = OwnPort(h)) return p->Escape(func);
  return ::EscapeCommFunction(h, func);
}

BOOL va_GetOverlappedResult(HANDLE h, LPOVERLAPPED ov, LPDWORD done, BOOL wait) {
  // The port is only tested for, not used: the outcome is read from the OVERLAPPED record. The
  // token is an event and not a file, so kernel32 could not answer for it. The reference from
  // OwnPort is gone before the call, so a wait here does not keep the port alive.
  if (OwnPort(h)) return platform::OverlappedRecordResult(ov, done, wait);
  return ::GetOverlappedResult(h, ov, done, wait);
}
