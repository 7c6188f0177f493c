// What a device name opens.
#include <cctype>
#include <cstdlib>
#include <map>
#include <mutex>

#include "serial_device.h"

namespace platform {

namespace {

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
  std::string name = rawName;
  if (name.rfind("\\\\.\\", 0) == 0) name = name.substr(4);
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
      if (mapped != nullptr && *mapped != '\0') {
        const std::string value = mapped;
        if (value[0] == '/') return DeviceTarget{DeviceTarget::Tty, value};
        return DeviceTarget{DeviceTarget::Virtual, value};
      }
      if (n < 1) return target;
      return DeviceTarget{DeviceTarget::Tty, "/dev/ttyS" + std::to_string(n - 1)};
    }
  }
  if (name[0] == '/') return DeviceTarget{DeviceTarget::Tty, name};
  return DeviceTarget{DeviceTarget::Virtual, name};
}

}  // namespace platform
