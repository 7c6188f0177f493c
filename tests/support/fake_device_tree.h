// A fake device tree for discovery tests: sys/, dev/ and proc/ below a
// temporary root, with the shapes in which Linux shows USB adapters, built-in
// ports and their stable names. Nothing in it is a device.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "discovery.h"

namespace vatest {

namespace fs = std::filesystem;

// A root with sys/, dev/ and proc/ below it, removed at the end.
class FakeTree {
 public:
  FakeTree() {
    std::string tmpl = (fs::temp_directory_path() / "vadisc-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    fs::create_directories(root_ / "sys/class/tty");
    fs::create_directories(root_ / "dev");
    fs::create_directories(root_ / "proc");
  }
  FakeTree(const FakeTree&) = delete;
  FakeTree& operator=(const FakeTree&) = delete;
  ~FakeTree() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  platform::DiscoveryRoots Roots() const {
    return {(root_ / "sys").string(), (root_ / "dev").string(), (root_ / "proc").string()};
  }
  std::string Dev(const std::string& name) const { return (root_ / "dev" / name).string(); }

  void File(const std::string& rel, const std::string& content) const {
    const fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << content;
  }
  // A relative link at rel to target (a path below the root); one that is
  // there already stays.
  void Link(const std::string& rel, const std::string& target) const {
    const fs::path p = root_ / rel;
    if (fs::is_symlink(p)) return;
    fs::create_directories(p.parent_path());
    fs::create_symlink(fs::path(root_ / target).lexically_relative(p.parent_path()), p);
  }
  void Bus(const std::string& device, const std::string& bus, const std::string& driver) const {
    Link(device + "/subsystem", "sys/bus/" + bus);
    if (!driver.empty()) Link(device + "/driver", "sys/bus/" + bus + "/drivers/" + driver);
  }
  // A tty of the class at ttyDir whose hardware is device, with its node.
  void Tty(const std::string& name, const std::string& ttyDir, const std::string& device) const {
    fs::create_directories(root_ / ttyDir);
    File(ttyDir + "/dev", "188:0\n");
    Link(ttyDir + "/subsystem", "sys/class/tty");
    if (!device.empty()) Link(ttyDir + "/device", device);
    Link("sys/class/tty/" + name, ttyDir);
    File("dev/" + name, "");
  }

  // An FTDI FT232R: usb-serial port device below the interface.
  void Ftdi(const std::string& name, const std::string& usbDev, const std::string& serial) const {
    const std::string usb = "sys/devices/pci0000:00/0000:00:14.0/usb1/" + usbDev;
    File(usb + "/idVendor", "0403\n");
    File(usb + "/idProduct", "6001\n");
    File(usb + "/manufacturer", "FTDI\n");
    File(usb + "/product", "FT232R USB UART\n");
    File(usb + "/serial", serial + "\n");
    Bus(usb, "usb", "usb");
    const std::string intf = usb + "/" + usbDev + ":1.0";
    File(intf + "/bInterfaceNumber", "00\n");
    Bus(intf, "usb", "ftdi_sio");
    const std::string port = intf + "/" + name;
    Bus(port, "usb-serial", "ftdi_sio");
    Tty(name, port + "/tty/" + name, port);
  }

  void Cdc(const std::string& name) const {
    const std::string usb = "sys/devices/pci0000:00/0000:00:14.0/usb1/1-3";
    File(usb + "/idVendor", "2341\n");
    File(usb + "/idProduct", "0043\n");
    File(usb + "/manufacturer", "Arduino (www.arduino.cc)\n");
    File(usb + "/product", "Arduino Uno\n");
    File(usb + "/serial", "75833353035351F0E1A1\n");
    Bus(usb, "usb", "usb");
    const std::string intf = usb + "/1-3:1.0";
    File(intf + "/bInterfaceNumber", "00\n");
    Bus(intf, "usb", "cdc_acm");
    Tty(name, intf + "/tty/" + name, intf);
  }

  // A built-in 8250 port as older kernels show it: the platform device
  // serial8250, with the UART type of the tty.
  void Serial8250(const std::string& name, const std::string& type) const {
    const std::string dev = "sys/devices/platform/serial8250";
    Bus(dev, "platform", "serial8250");
    const std::string tty = dev + "/tty/" + name;
    Tty(name, tty, dev);
    File(tty + "/type", type + "\n");
  }

  // A built-in port as Linux 6.5 and later show it: port and controller
  // devices of serial-base below the PNP device.
  void PnpPort(const std::string& name, const std::string& type) const {
    const std::string pnp = "sys/devices/pnp0/00:00";
    Bus(pnp, "pnp", "serial");
    Bus(pnp + "/00:00:0", "serial-base", "ctrl");
    const std::string port = pnp + "/00:00:0/00:00:0.0";
    Bus(port, "serial-base", "port");
    Tty(name, port + "/tty/" + name, port);
    File(port + "/tty/" + name + "/type", type + "\n");
  }

  void Pl011(const std::string& name) const {
    const std::string dev = "sys/devices/platform/fe201000.serial";
    Bus(dev, "amba", "uart-pl011");
    Tty(name, dev + "/tty/" + name, dev);
    File(dev + "/tty/" + name + "/type", "83\n");
  }

  void VirtualTty(const std::string& name) const { Tty(name, "sys/devices/virtual/tty/" + name, ""); }

  fs::path root_;
};

}  // namespace vatest
