// Discovery on Windows: the serial ports the system has set up are the
// values of HKLM\HARDWARE\DEVICEMAP\SERIALCOMM, each a kernel device name
// ("\Device\Serial0", "\Device\VCP0" for an FTDI adapter, "\Device\USBSER000"
// for a CDC-ACM one) with its COM name as data. Reading the key opens no
// port.
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "discovery.h"
#include "serial_device.h"

namespace platform {

namespace {

std::string Utf8(const wchar_t* text, int length) {
  if (length <= 0) return {};
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return {};
  std::string out(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), size, nullptr, nullptr);
  return out;
}

}  // namespace

std::vector<SerialDeviceInfo> DiscoverSerialDevices(const DiscoveryRoots& /*roots*/, bool /*includeUnusable*/) {
  std::vector<SerialDeviceInfo> list;
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_QUERY_VALUE, &key) !=
      ERROR_SUCCESS)
    return list;  // no serial port set up at all: the key is missing
  DWORD values = 0, maxName = 0, maxData = 0;
  if (::RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, &maxName, &maxData,
                         nullptr, nullptr) == ERROR_SUCCESS) {
    std::vector<wchar_t> name(maxName + 1);
    std::vector<BYTE> data(maxData + sizeof(wchar_t));
    for (DWORD i = 0; i < values; ++i) {
      DWORD nameLength = maxName + 1;  // in characters, with room for the terminator
      DWORD dataSize = maxData;         // in bytes
      DWORD type = 0;
      if (::RegEnumValueW(key, i, name.data(), &nameLength, nullptr, &type, data.data(), &dataSize) != ERROR_SUCCESS)
        continue;
      if (type != REG_SZ) continue;
      // The data need not end in a terminator: count its characters.
      const auto* text = reinterpret_cast<const wchar_t*>(data.data());
      int chars = int(dataSize / sizeof(wchar_t));
      while (chars > 0 && text[chars - 1] == L'\0') --chars;
      SerialDeviceInfo d;
      d.path = Utf8(text, chars);
      d.name = d.path;
      d.bus = "serial";
      std::string device = Utf8(name.data(), int(nameLength));
      const std::string prefix = "\\Device\\";
      if (device.rfind(prefix, 0) == 0) device = device.substr(prefix.size());
      d.driver = device;
      if (!d.path.empty()) list.push_back(d);
    }
  }
  ::RegCloseKey(key);
  std::sort(list.begin(), list.end(), [](const SerialDeviceInfo& a, const SerialDeviceInfo& b) {
    const int na = ComPortNumber(a.path), nb = ComPortNumber(b.path);
    return na != nb ? na < nb : a.path < b.path;
  });
  return list;
}

AccessDiagnosis CheckAccess(const std::string& /*path*/, const DiscoveryRoots& /*roots*/, const Identity& /*who*/) {
  // Windows gives users every serial port; who holds one it does not tell
  // without tools of its own.
  AccessDiagnosis r;
  r.kind = AccessDiagnosis::Fine;
  return r;
}

AccessDiagnosis DiagnoseAccessDenied(const std::string& path, const DiscoveryRoots& /*roots*/,
                                     const Identity& /*who*/) {
  AccessDiagnosis r;
  r.kind = AccessDiagnosis::Busy;
  r.text = "Busy: another program has " + path + " open. Close it there first.";
  return r;
}

}  // namespace platform
