// What a device name opens.
#include <cctype>
#include <cstdlib>
#include <map>
#include <mutex>

#include "rfc2217_protocol.h"
#include "serial_device.h"

namespace platform {

namespace {

// Only a leading prefix goes, so "\\.\COM12" and "COM12" end up as the same name.
std::string WithoutDevicePrefix(const std::string& name) {
  return name.rfind("\\\\.\\", 0) == 0 ? name.substr(4) : name;
}

// Looks up no mapping itself, so mapping COM5 to "COM6" does not pick up a mapping set for COM6.
DeviceTarget NamedDevice(const std::string& given) {
  const std::string bare = WithoutDevicePrefix(given);
  if (IsVirtualDeviceName(bare)) return DeviceTarget{DeviceTarget::Virtual, bare};
  if (rfc2217::HasScheme(bare)) return DeviceTarget{DeviceTarget::Network, bare};
  return SystemDevice(given, bare);
}

std::mutex gMappingLock;
std::map<long, std::string>& Mappings() {
  static std::map<long, std::string> m;
  return m;
}

}  // namespace

void SetComMapping(int n, const std::string& target) {
  std::lock_guard<std::mutex> g(gMappingLock);
  if (target.empty())
    Mappings().erase(n);
  else
    Mappings()[n] = target;
}

// Returns a copy made under the lock, so a later SetComMapping cannot invalidate it; empty means
// no mapping.
std::string ComMapping(int n) {
  std::lock_guard<std::mutex> g(gMappingLock);
  const auto it = Mappings().find(n);
  return it == Mappings().end() ? std::string() : it->second;
}

// Ignores case and leading zeros: "com007" gives 7. COM0 gives 0, so callers test for a negative
// result.
int ComPortNumber(const std::string& name) {
  const std::string bare = WithoutDevicePrefix(name);
  // At most nine digits, so n cannot exceed 999999999 and fits a 32-bit int.
  if (bare.size() < 4 || bare.size() > 3 + 9) return -1;
  for (std::size_t i = 0; i < 3; ++i)
    if (std::toupper(static_cast<unsigned char>(bare[i])) != "COM"[i]) return -1;
  int n = 0;
  for (std::size_t i = 3; i < bare.size(); ++i) {
    if (bare[i] < '0' || bare[i] > '9') return -1;
    n = n * 10 + (bare[i] - '0');
  }
  return n;
}

DeviceTarget ResolveDeviceName(const std::string& rawName, const EnvLookup& env) {
  const std::string name = WithoutDevicePrefix(rawName);
  DeviceTarget target;
  if (name.empty()) return target;
  const int n = ComPortNumber(name);
  if (n < 0) return NamedDevice(rawName);
  const std::string var = "VACOMM_COM" + std::to_string(n);
  const std::string inProcess = ComMapping(n);
  // The in-process mapping wins over the environment. mapped may point into inProcess, which must
  // therefore outlive it.
  const char* mapped = !inProcess.empty() ? inProcess.c_str() : env ? env(var.c_str()) : std::getenv(var.c_str());
  if (mapped != nullptr && *mapped != '\0') return NamedDevice(mapped);
  // COM0 has no default port; unmapped, it yields the untouched target.
  if (n < 1) return target;
  return SystemComPort(n);
}

}  // namespace platform
