// The handle table for virtual devices on Windows, CreateEventA and
// CloseHandle (which keep count of the handles we made), the clock,
// and the kernel services the driver model uses (win32.h beside this file
// explains the seam).
#define VA_KERNEL32_DIRECT
#include "kernel.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace platform {
namespace {

std::mutex gTableLock;
std::unordered_map<HANDLE, std::shared_ptr<KernelObject>>& Table() {
  static auto* table = new std::unordered_map<HANDLE, std::shared_ptr<KernelObject>>();
  return *table;
}

// The events made through the seam that are still open.
std::unordered_set<HANDLE>& Events() {
  static auto* events = new std::unordered_set<HANDLE>();
  return *events;
}

std::atomic<bool> gTickOverridden{false};
std::atomic<DWORD> gTickOverride{0};

}  // namespace

HANDLE RegisterHandle(std::shared_ptr<KernelObject> object) {
  // The token: a kernel object of ours for as long as the handle is open,
  // so that no kernel handle can have the same value meanwhile.
  const HANDLE token = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (token == nullptr) return INVALID_HANDLE_VALUE;
  std::lock_guard<std::mutex> g(gTableLock);
  Table().emplace(token, std::move(object));
  return token;
}

std::shared_ptr<KernelObject> LookupHandle(HANDLE h) {
  std::lock_guard<std::mutex> g(gTableLock);
  auto it = Table().find(h);
  if (it == Table().end()) return nullptr;
  return it->second;
}

namespace {

bool CloseRegisteredHandle(HANDLE h) {
  std::shared_ptr<KernelObject> object = LookupHandle(h);
  if (!object) return false;
  // As CloseHandle on POSIX: the device ends its pending operations while
  // the handle still resolves; then the table forgets it, and only then may
  // the value go back to the kernel.
  object->Closing();
  {
    std::lock_guard<std::mutex> g(gTableLock);
    Table().erase(h);
  }
  ::CloseHandle(h);
  return true;
}

}  // namespace

std::size_t OpenHandleCount() {
  // The handles this library made and has not closed: the virtual devices'
  // tokens and the events made through the seam (the component's). The
  // process has other handles besides, which the C++ run-time makes and
  // keeps as it pleases (threads, and locks that get a kernel object when
  // first contended): those would make a leak check meaningless.
  std::lock_guard<std::mutex> g(gTableLock);
  return Table().size() + Events().size();
}

void OverrideTickCount(bool on, DWORD value) {
  gTickOverride = value;
  gTickOverridden = on;
}

void SignalEventHandle(HANDLE h) {
  const DWORD lastError = ::GetLastError();
  ::SetEvent(h);
  ::SetLastError(lastError);
}

}  // namespace platform

HANDLE va_CreateEventA(LPSECURITY_ATTRIBUTES security, BOOL manualReset, BOOL initialState, LPCSTR name) {
  const HANDLE h = ::CreateEventA(security, manualReset, initialState, name);
  if (h != nullptr) {
    std::lock_guard<std::mutex> g(platform::gTableLock);
    platform::Events().insert(h);
  }
  return h;
}

BOOL va_CloseHandle(HANDLE h) {
  if (platform::CloseRegisteredHandle(h)) return TRUE;
  {
    std::lock_guard<std::mutex> g(platform::gTableLock);
    platform::Events().erase(h);
  }
  return ::CloseHandle(h);
}

DWORD va_GetTickCount() {
  if (platform::gTickOverridden) return platform::gTickOverride;
  return ::GetTickCount();
}
