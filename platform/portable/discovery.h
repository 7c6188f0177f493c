// The serial devices present, found without opening any of them.
//
// Opening a port can raise DTR and so reset the board behind it; a list of
// ports must therefore come from what the system tells about its devices:
// on Linux sysfs and /dev (discovery_linux.cpp), on Windows the registry key
// HARDWARE\DEVICEMAP\SERIALCOMM (discovery_windows.cpp). The built-in virtual
// devices are listed too, and a port name (a path, COMn, a virtual device)
// can be described in words: what it opens and what is behind it.
#pragma once

#include <string>
#include <vector>

namespace platform {

// Where the system's device information lives. Tests point these at a tree
// of their own; on Windows they are not used.
struct DiscoveryRoots {
  std::string sys = "/sys";
  std::string dev = "/dev";
  std::string proc = "/proc";
};

struct UsbInfo {
  std::string vid;  // four hex digits, as the system gives them ("0403")
  std::string pid;
  std::string manufacturer;
  std::string product;
  std::string serial;
  int interfaceNumber = -1;  // the adapter's interface (port) number, -1 unknown
};

struct SerialDeviceInfo {
  std::string path;  // what opens it: "/dev/ttyUSB0", "COM3", "loop"
  std::string name;  // the kernel's (or registry's) name: "ttyUSB0"
  // Where it hangs: "usb", "platform", "pnp", "pci", "amba", "serial" (Windows
  // registry), "virtual" (built in), or another bus name.
  std::string bus;
  std::string driver;                // kernel driver: "ftdi_sio", "cdc_acm", "serial8250"
  std::vector<std::string> byId;     // stable names: /dev/serial/by-id/...
  std::vector<std::string> byPath;   // /dev/serial/by-path/...
  bool usb = false;
  UsbInfo usbInfo;
  std::string uart;                  // UART type of a built-in port ("16550A")
  bool console = false;              // the active system console: never opened
  bool noUart = false;               // a built-in port with no UART behind it (listed only on request)
  std::string note;                  // words for a virtual device
};

// The serial devices present, sorted by name (ttyS2 before ttyS10). Built-in
// ports without a UART are left out unless includeUnusable is set.
std::vector<SerialDeviceInfo> DiscoverSerialDevices(const DiscoveryRoots& roots = {},
                                                    bool includeUnusable = false);

// The built-in virtual devices, as names to use.
std::vector<SerialDeviceInfo> VirtualSerialDevices();

// What the device is, in words: "FTDI FT232R USB UART, serial A10K2XYZ",
// "16550A UART", "built-in loopback plug ...".
std::string DeviceDescription(const SerialDeviceInfo& device);

// The device that path names: its own path or one of its stable names.
const SerialDeviceInfo* FindDevice(const std::vector<SerialDeviceInfo>& devices, const std::string& path);

// What a port name opens.
struct PortTarget {
  std::string name;    // as given: "COM1", "/dev/ttyUSB0", "loop"
  std::string opens;   // the device path or virtual device name; empty when it names nothing
  bool isVirtual = false;
  bool notAName = false;  // neither a path, a COM name nor a device we make
  // For COMn: "mapped in this run", "VACOMM_COMn" or "default"; else empty.
  std::string mappedBy;
  bool present = false;           // the device exists right now
  SerialDeviceInfo device;        // what discovery knows of it (when present and known)
  bool known = false;
};

// What a port name opens and what is known of it. Whether a device path is
// there is looked up in roots.dev (stat only: nothing is opened), so a tree
// that stands in for /dev is asked instead of the system's.
PortTarget DescribePortName(const std::string& name, const std::vector<SerialDeviceInfo>& devices,
                            const DiscoveryRoots& roots = {});

// The target in words: "/dev/ttyUSB0, FTDI FT232R USB UART, serial A10K2XYZ",
// "/dev/ttyS1, no such device", "loop1, built-in loopback plug".
std::string PortTargetText(const PortTarget& target);

// Who is asking: a user id and the groups it belongs to. Empty means the
// calling process.
struct Identity {
  bool given = false;
  unsigned uid = 0;
  std::vector<unsigned> groups;
};

// Why a device would be or was refused with "Access is denied", found out
// without opening it: the system console, missing permission (with the group
// that has it, usually dialout), or another process holding it (with its id
// and name where the system tells).
struct AccessDiagnosis {
  enum Kind { Fine, Console, NoPermission, Busy, Unknown };
  Kind kind = Unknown;
  std::string text;  // one or two sentences for the user
};

// For a device that refused to open with "Access is denied".
AccessDiagnosis DiagnoseAccessDenied(const std::string& path, const DiscoveryRoots& roots = {},
                                     const Identity& who = {});
// Before opening: what stands in the way, as far as permissions and the
// console tell (Fine when nothing does). Does not look for holders.
AccessDiagnosis CheckAccess(const std::string& path, const DiscoveryRoots& roots = {}, const Identity& who = {});

}  // namespace platform
