// The handle table for virtual devices on Windows, CloseHandle, the clock,
// and the kernel services the driver model uses (win32.h beside this file
// explains the seam).
#define VA_KERNEL32_DIRECT
#include "kernel.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace platform {
namespace {

std::mutex gTableLock;
std::unordered_map<HANDLE, std::shared_ptr<KernelObject>>& Table() {
  static auto* table = new std::unordered_map<HANDLE, std::shared_ptr<KernelObject>>();
  return *table;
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
  // Every handle of the process: the virtual devices' tokens are kernel
  // handles too.
  DWORD count = 0;
  if (::GetProcessHandleCount(::GetCurrentProcess(), &count) && count != 0) return count;
  // Where that is not offered (Wine 8 answers 0), the system's list of all
  // handles tells, one entry per handle with its process id.
  struct Entry {
    USHORT ProcessId;
    USHORT CreatorBackTraceIndex;
    UCHAR ObjectTypeIndex;
    UCHAR HandleAttributes;
    USHORT HandleValue;
    PVOID Object;
    ULONG GrantedAccess;
  };
  struct List {
    ULONG Count;
    Entry Entries[1];
  };
  using QueryFn = LONG(WINAPI*)(int, PVOID, ULONG, PULONG);
  const auto query = reinterpret_cast<QueryFn>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleA("ntdll.dll"), "NtQuerySystemInformation")));
  if (query == nullptr) return 0;
  constexpr int kSystemHandleInformation = 16;
  constexpr LONG kInfoLengthMismatch = LONG(0xC0000004);
  std::vector<unsigned char> buffer(1 << 16);
  LONG status;
  for (;;) {
    ULONG needed = 0;
    status = query(kSystemHandleInformation, buffer.data(), ULONG(buffer.size()), &needed);
    if (status != kInfoLengthMismatch) break;
    buffer.resize(std::max<std::size_t>(buffer.size() * 2, needed + 4096));
  }
  if (status != 0) return 0;
  const auto* list = reinterpret_cast<const List*>(buffer.data());
  const USHORT self = USHORT(::GetCurrentProcessId());
  std::size_t n = 0;
  for (ULONG i = 0; i < list->Count; ++i)
    if (list->Entries[i].ProcessId == self) ++n;
  return n;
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

BOOL va_CloseHandle(HANDLE h) {
  if (platform::CloseRegisteredHandle(h)) return TRUE;
  return ::CloseHandle(h);
}

DWORD va_GetTickCount() {
  if (platform::gTickOverridden) return platform::gTickOverride;
  return ::GetTickCount();
}
