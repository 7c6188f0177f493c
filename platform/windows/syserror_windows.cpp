// Error texts on Windows: the system's message table, as FormatMessage
// gives it (in the user's language); our own wording where the table has
// no text for the code.
#define VA_KERNEL32_DIRECT
#include "win32.h"

#include "rtl.h"

std::string SystemMessageText(std::uint32_t code) {
  const DWORD lastError = ::GetLastError();
  char* text = nullptr;
  const DWORD length = ::FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
      reinterpret_cast<LPSTR>(&text), 0, nullptr);
  std::string result;
  if (length != 0 && text != nullptr) result.assign(text, length);
  if (text != nullptr) ::LocalFree(text);
  ::SetLastError(lastError);
  if (result.empty()) return BuiltInMessageText(code);
  return result;
}
