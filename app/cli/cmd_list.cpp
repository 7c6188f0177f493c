// list: the serial devices present, the built-in virtual devices and what
// COM1 to COM4 open; as a table or as JSON.
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <sstream>

#include "cli.h"
#include "discovery.h"

namespace cli {

namespace {

// Scans for serial devices, works out what COM1 to COM4 open, and prints the result as bare names,
// JSON or a table. RunList first joins each device with its access diagnosis and the COM names
// that lead to it in a Row; the output forms then read these rows, the virtual devices and the COM
// targets. Each form is built whole as a string and written to standard output in one call.
const char* AccessWord(platform::AccessDiagnosis::Kind k) {
  switch (k) {
    case platform::AccessDiagnosis::Fine: return "ok";
    case platform::AccessDiagnosis::Console: return "console";
    case platform::AccessDiagnosis::NoPermission: return "no-permission";
    case platform::AccessDiagnosis::Busy: return "busy";
    default: return "unknown";
  }
}

// An empty list gives [], so the JSON key still holds an array.
std::string JsonList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + JsonString(items[i]);
  return out + "]";
}

struct Row {
  platform::SerialDeviceInfo device;
  platform::AccessDiagnosis access;
  std::vector<std::string> com;  // the COM names that open it
};

}  // namespace

// --names is tested before --json and wins when both are given; the table is what remains when
// neither is.
int RunList(const std::vector<std::string>& argv) {
  const Args args = ParseArgs(argv, {{"--sysfs", "--dev", "--proc"}, {"--json", "--all", "--names"}});
  if (args.Has("--help")) {
    std::fputs(HelpText("list").c_str(), stdout);
    return kExitOk;
  }
  if (!args.positional.empty()) throw UsageError("list takes no arguments, not '" + args.positional[0] + "'");
  // A root that is not given keeps its default from DiscoveryRoots. The same roots go to the
  // scans, the COM lookup and the access check, so that they all look at one tree.
  platform::DiscoveryRoots roots;
  if (args.HasValue("--sysfs")) roots.sys = args.values.at("--sysfs");
  if (args.HasValue("--dev")) roots.dev = args.values.at("--dev");
  if (args.HasValue("--proc")) roots.proc = args.values.at("--proc");

  const auto found = platform::DiscoverSerialDevices(roots, args.Has("--all"));
  // COM names are resolved against the full scan whatever --all says, so that a name's device is
  // found even if the shown list leaves it out. Such a name has no row to join and appears only
  // among the COM entries.
  const auto everything = platform::DiscoverSerialDevices(roots, true);
  std::vector<platform::PortTarget> coms;
  for (int n = 1; n <= 4; ++n) coms.push_back(platform::DescribePortName("COM" + std::to_string(n), everything, roots));

  std::vector<Row> rows;
  for (const auto& d : found) {
    Row r{d, platform::CheckAccess(d.path, roots), {}};
    // Several COM names may lead to one device, so the loop goes through all of them; the device
    // path is what ties a name to a row.
    for (const auto& c : coms)
      if (c.known && c.device.path == d.path) r.com.push_back(c.name);
    rows.push_back(r);
  }
  const auto virtuals = platform::VirtualSerialDevices();

  if (args.Has("--names")) {
    // The names that can be given as PORT, one a line (shell completion):
    // the devices, their stable names, the virtual devices, COM1 to COM4.
    std::string names;
    for (const Row& r : rows) {
      names += r.device.path + "\n";
      for (const auto& n : r.device.byId) names += n + "\n";
    }
    for (const auto& v : virtuals) names += v.path + "\n";
    // These four are printed whether or not a device is present behind them.
    for (const auto& c : coms) names += c.name + "\n";
    std::fputs(names.c_str(), stdout);
    return kExitOk;
  }
  if (args.Has("--json")) {
    std::ostringstream o;
    o << "{\n  \"devices\": [";
    // Shared by the device loop and the virtual-device loop, so that the first entry has no comma
    // before it even when no devices were found.
    bool first = true;
    for (const Row& r : rows) {
      const auto& d = r.device;
      o << (first ? "\n" : ",\n") << "    {\"path\": " << JsonString(d.path) << ", \"name\": " << JsonString(d.name)
        << ", \"bus\": " << JsonString(d.bus) << ", \"driver\": " << JsonString(d.driver)
        << ", \"description\": " << JsonString(platform::DeviceDescription(d)) << ",\n     \"by_id\": "
        << JsonList(d.byId) << ", \"by_path\": " << JsonList(d.byPath) << ",\n     \"usb\": ";
      if (d.usb)
        o << "{\"vid\": " << JsonString(d.usbInfo.vid) << ", \"pid\": " << JsonString(d.usbInfo.pid)
          << ", \"manufacturer\": " << JsonString(d.usbInfo.manufacturer)
          << ", \"product\": " << JsonString(d.usbInfo.product) << ", \"serial\": " << JsonString(d.usbInfo.serial)
          << ", \"interface\": " << d.usbInfo.interfaceNumber << "}";
      else
        o << "null";
      o << ", \"uart\": " << JsonString(d.uart) << ", \"console\": " << (d.console ? "true" : "false")
        << ", \"no_uart\": " << (d.noUart ? "true" : "false") << ",\n     \"access\": "
        << JsonString(AccessWord(r.access.kind)) << ", \"access_text\": " << JsonString(r.access.text)
        << ", \"com\": " << JsonList(r.com) << "}";
      first = false;
    }
    // Virtual entries carry only path, name, bus and description; a reader of the JSON must not
    // expect usb, access or com in them.
    for (const auto& v : virtuals) {
      o << (first ? "\n" : ",\n") << "    {\"path\": " << JsonString(v.path) << ", \"name\": " << JsonString(v.name)
        << ", \"bus\": \"virtual\", \"description\": " << JsonString(platform::DeviceDescription(v)) << "}";
      first = false;
    }
    o << "\n  ],\n  \"com\": [";
    for (std::size_t i = 0; i < coms.size(); ++i)
      o << (i ? ",\n" : "\n") << "    {\"name\": " << JsonString(coms[i].name)
        << ", \"opens\": " << JsonString(coms[i].opens) << ", \"mapped_by\": " << JsonString(coms[i].mappedBy)
        << ", \"present\": " << (coms[i].present ? "true" : "false")
        << ", \"text\": " << JsonString(platform::PortTargetText(coms[i])) << "}";
    o << "\n  ]\n}\n";
    std::fputs(o.str().c_str(), stdout);
    return kExitOk;
  }

  // The table: one row per device, its stable names and what stands in the
  // way of opening it below it.
  std::size_t wPath = 6, wBus = 7, wDriver = 6;
  // The starting widths are the lengths of DEVICE, virtual and DRIVER, so the headings and the
  // virtual rows line up even when no device is found.
  for (const Row& r : rows) {
    wPath = std::max(wPath, r.device.path.size());
    wBus = std::max(wBus, r.device.bus.size());
    wDriver = std::max(wDriver, r.device.driver.size());
  }
  for (const auto& v : virtuals) wPath = std::max(wPath, v.path.size());
  // The sizes are unsigned, so for a text wider than its column the subtraction would wrap to a
  // huge count; such a text comes back unpadded instead.
  const auto pad = [](const std::string& s, std::size_t w) { return s + std::string(w > s.size() ? w - s.size() : 0, ' '); };
  std::ostringstream o;
  o << pad("DEVICE", wPath) << "  " << pad("BUS", wBus) << "  " << pad("DRIVER", wDriver) << "  DESCRIPTION\n";
  if (rows.empty()) o << "(no serial devices found)\n";
  for (const Row& r : rows) {
    const auto& d = r.device;
    std::string what = platform::DeviceDescription(d);
    if (!r.com.empty()) {
      what += "  [";
      for (std::size_t i = 0; i < r.com.size(); ++i) what += (i ? " " : "") + r.com[i];
      what += "]";
    }
    o << pad(d.path, wPath) << "  " << pad(d.bus, wBus) << "  " << pad(d.driver.empty() ? "-" : d.driver, wDriver)
      << "  " << what << "\n";
    // Detail lines start under the BUS column: a path column of 12 plus the two-space gap gives an
    // indent of 14.
    const std::string indent(wPath + 2, ' ');
    for (const auto& s : d.byId) o << indent << "by-id:   " << s << "\n";
    for (const auto& s : d.byPath) o << indent << "by-path: " << s << "\n";
    if (d.noUart) o << indent << "no UART behind it: not a usable port\n";
    if (r.access.kind != platform::AccessDiagnosis::Fine && !r.access.text.empty())
      o << indent << r.access.text << "\n";
  }
  for (const auto& v : virtuals)
    o << pad(v.path, wPath) << "  " << pad("virtual", wBus) << "  " << pad("-", wDriver) << "  "
      << platform::DeviceDescription(v) << "\n";
  o << "\n";
  for (const auto& c : coms) {
    o << c.name << ": " << platform::PortTargetText(c);
    if (c.mappedBy != "default") o << "  (" << c.mappedBy << ")";
    o << "\n";
  }
  std::fputs(o.str().c_str(), stdout);
  return kExitOk;
}

}  // namespace cli
