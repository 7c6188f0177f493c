// What a device name opens.
#include <cctype>
#include <cstdlib>

#include "rfc2217_protocol.h"
#include "serial_device.h"

namespace platform {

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
      const char* mapped = env ? env(var.c_str()) : std::getenv(var.c_str());
      if (mapped != nullptr && *mapped != '\0') {
        const std::string value = mapped;
        if (value[0] == '/') return DeviceTarget{DeviceTarget::Tty, value};
        if (rfc2217::HasScheme(value)) return DeviceTarget{DeviceTarget::Network, value};
        return DeviceTarget{DeviceTarget::Virtual, value};
      }
      if (n < 1) return target;
      return DeviceTarget{DeviceTarget::Tty, "/dev/ttyS" + std::to_string(n - 1)};
    }
  }
  if (name[0] == '/') return DeviceTarget{DeviceTarget::Tty, name};
  if (rfc2217::HasScheme(name)) return DeviceTarget{DeviceTarget::Network, name};
  return DeviceTarget{DeviceTarget::Virtual, name};
}

}  // namespace platform
