// What a device name opens.
#include <cctype>
#include <cstdlib>
#include <map>
#include <mutex>

#include "rfc2217_protocol.h"
#include "serial_device.h"

namespace platform {

namespace {

std::string WithoutDevicePrefix(const std::string& name) {
  return name.rfind("\\\\.\\", 0) == 0 ? name.substr(4) : name;
}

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

std::string ComMapping(int n) {
  std::lock_guard<std::mutex> g(gMappingLock);
  const auto it = Mappings().find(n);
  return it == Mappings().end() ? std::string() : it->second;
}

DeviceTarget ResolveDeviceName(const std::string& rawName, const EnvLookup& env) {
  const std::string name = WithoutDevicePrefix(rawName);
  DeviceTarget target;
  if (name.empty()) return target;
  const bool isCom = name.size() > 3 && std::toupper(static_cast<unsigned char>(name[0])) == 'C' &&
                     std::toupper(static_cast<unsigned char>(name[1])) == 'O' &&
                     std::toupper(static_cast<unsigned char>(name[2])) == 'M';
  if (isCom) {
    bool digits = name.size() - 3 <= 9;
    for (std::size_t i = 3; i < name.size() && digits; ++i)
      digits = std::isdigit(static_cast<unsigned char>(name[i])) != 0;
    if (digits) {
      const long n = std::strtol(name.c_str() + 3, nullptr, 10);
      const std::string var = "VACOMM_COM" + std::to_string(n);
      const std::string inProcess = ComMapping(int(n));  // at most nine digits: fits
      const char* mapped = !inProcess.empty() ? inProcess.c_str() : env ? env(var.c_str()) : std::getenv(var.c_str());
      if (mapped != nullptr && *mapped != '\0') return NamedDevice(mapped);
      if (n < 1) return target;
      return SystemComPort(n);
    }
  }
  return NamedDevice(rawName);
}

}  // namespace platform
