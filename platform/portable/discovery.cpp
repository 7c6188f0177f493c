// The portable half of discovery: the virtual devices, descriptions in
// words and what a port name opens.
#include "discovery.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "serial_device.h"

namespace platform {

namespace {

bool StartsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

std::vector<SerialDeviceInfo> VirtualSerialDevices() {
  std::vector<SerialDeviceInfo> list;
  const auto add = [&list](const char* name, const char* note) {
    SerialDeviceInfo d;
    d.path = name;
    d.name = name;
    d.bus = "virtual";
    d.note = note;
    list.push_back(d);
  };
  add("loop", "built-in loopback plug: TX to RX, RTS to CTS, DTR to DSR, RLSD and RING");
  add("pair1a", "built-in null-modem cable, end a (its other end is pair1b, in the same program)");
  add("pair1b", "built-in null-modem cable, end b (its other end is pair1a, in the same program)");
  return list;
}

std::string DeviceDescription(const SerialDeviceInfo& d) {
  if (d.bus == "virtual") return d.note;
  std::string text;
  if (d.usb) {
    const UsbInfo& u = d.usbInfo;
    text = u.manufacturer;
    // Many adapters repeat the maker in the product name.
    if (!u.product.empty()) {
      if (text.empty() || StartsWith(u.product, text))
        text = u.product;
      else
        text += " " + u.product;
    }
    if (text.empty()) text = "USB device " + u.vid + ":" + u.pid;
    if (!u.serial.empty()) text += ", serial " + u.serial;
    return text;
  }
  if (!d.uart.empty()) text = d.uart + " UART";
  if (text.empty() && !d.driver.empty()) text = d.driver;
  if (text.empty()) text = d.note;
  return text;
}

const SerialDeviceInfo* FindDevice(const std::vector<SerialDeviceInfo>& devices, const std::string& path) {
  for (const SerialDeviceInfo& d : devices) {
    if (d.path == path) return &d;
    for (const std::string& s : d.byId)
      if (s == path) return &d;
    for (const std::string& s : d.byPath)
      if (s == path) return &d;
  }
  // Another link to one of them (a udev symlink of its own, say): compare
  // where it leads. Following links reads no device.
  std::error_code ec;
  const std::filesystem::path target = std::filesystem::canonical(path, ec);
  if (ec) return nullptr;
  for (const SerialDeviceInfo& d : devices) {
    std::error_code ec2;
    if (!d.path.empty() && d.path[0] == '/' && std::filesystem::canonical(d.path, ec2) == target && !ec2) return &d;
  }
  return nullptr;
}

namespace {

// Where a device path lies in the tree being described: the system's own,
// or another one (a test's) standing in for it.
std::string InTree(const std::string& path, const DiscoveryRoots& roots) {
  if (roots.dev != "/dev" && StartsWith(path, "/dev/")) return roots.dev + path.substr(4);
  return path;
}

}  // namespace

PortTarget DescribePortName(const std::string& name, const std::vector<SerialDeviceInfo>& devices,
                            const DiscoveryRoots& roots) {
  PortTarget t;
  t.name = name;
  const int n = ComPortNumber(name);
  if (n >= 0) {
    if (!ComMapping(n).empty()) {
      t.mappedBy = "mapped in this run";
    } else {
      const std::string var = "VACOMM_COM" + std::to_string(n);
      const char* env = std::getenv(var.c_str());
      t.mappedBy = env != nullptr && *env != '\0' ? var : "default";
    }
  }
  // On Windows a COM name is itself the device the registry lists.
  if (const SerialDeviceInfo* d = n >= 0 ? FindDevice(devices, name) : nullptr) {
    t.opens = d->path;
    t.present = t.known = true;
    t.device = *d;
    return t;
  }
  const DeviceTarget target = ResolveDeviceName(name);
  if (target.kind == DeviceTarget::NotFound) {
    // A word that is neither a path nor a device we make: say so rather
    // than "no device", which is what COM0 gets.
    if (n < 0 && !name.empty()) {
      t.opens = name;
      t.notAName = true;
    }
    return t;
  }
  t.opens = target.name;
  if (target.kind == DeviceTarget::Network) {
    // Whether the server answers is known only by connecting, which a
    // description does not do.
    t.present = t.known = true;
    t.device.path = t.device.name = target.name;
    t.device.bus = "network";
    t.device.note = "port on a serial server (RFC 2217)";
    return t;
  }
  if (target.kind == DeviceTarget::Virtual) {
    t.isVirtual = true;
    t.present = VirtualDeviceExists(target.name);
    if (t.present) {
      const bool isPair = StartsWith(target.name, "pair");
      const char* note = isPair ? "one end of a built-in null-modem cable" : "built-in loopback plug";
      t.device.path = t.device.name = target.name;
      t.device.bus = "virtual";
      t.device.note = note;
      t.known = true;
    }
    return t;
  }
  const std::string path = InTree(target.name, roots);
  if (const SerialDeviceInfo* d = FindDevice(devices, path)) {
    t.present = t.known = true;
    t.device = *d;
    return t;
  }
  std::error_code ec;
  t.present = std::filesystem::exists(path, ec);
  return t;
}

std::string PortTargetText(const PortTarget& t) {
  if (t.opens.empty()) return "no device";
  std::string text = t.opens;
  if (!t.present) return text + (t.isVirtual || t.notAName ? ", not a device name" : ", no such device");
  if (t.known) {
    const std::string what = DeviceDescription(t.device);
    if (!what.empty()) text += ", " + what;
    if (t.device.noUart) text += ", no UART behind it";
    if (t.device.console) text += ", the system console (never opened)";
  }
  return text;
}

}  // namespace platform
