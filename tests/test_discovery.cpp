// Discovery on fake sysfs, /dev and /proc trees made by the test: USB
// adapters (FTDI, CDC-ACM) with their stable names, built-in ports with and
// without a UART, a platform UART, the console, what a port name opens, and
// why a device would be refused. No device of this machine is opened.
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "comm_test_helpers.h"
#include "discovery.h"
#include "fake_device_tree.h"
#include "serial_device.h"

namespace fs = std::filesystem;
using platform::AccessDiagnosis;
using platform::SerialDeviceInfo;
using vatest::FakeTree;

namespace {


const SerialDeviceInfo* Find(const std::vector<SerialDeviceInfo>& list, const std::string& name) {
  for (const auto& d : list)
    if (d.name == name) return &d;
  return nullptr;
}

std::vector<std::string> Names(const std::vector<SerialDeviceInfo>& list) {
  std::vector<std::string> names;
  for (const auto& d : list) names.push_back(d.name);
  return names;
}

}  // namespace

// The machine's devices of every kind together: which are listed, in which
// order, and what is known of each.
TEST(discovery, FindsAdaptersAndBuiltInPortsAndLeavesOutTheRest) {
  FakeTree t;
  t.Ftdi("ttyUSB0", "1-2", "A10K2XYZ");
  t.Ftdi("ttyUSB10", "1-4", "B20K2XYZ");
  t.Ftdi("ttyUSB2", "1-5", "C30K2XYZ");
  t.Cdc("ttyACM0");
  t.PnpPort("ttyS0", "4");
  t.Serial8250("ttyS1", "0");   // no UART at its address
  t.Serial8250("ttyS31", "0");
  t.Pl011("ttyAMA0");
  t.VirtualTty("tty0");
  t.VirtualTty("ptmx");
  t.File("sys/class/tty/console/active", "tty0 ttyS0\n");
  // In sysfs but without a node in /dev (a container's view of the host).
  t.Ftdi("ttyUSB7", "1-6", "GONE");
  fs::remove(t.Dev("ttyUSB7"));
  t.Link("dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K2XYZ-if00-port0", "dev/ttyUSB0");
  t.Link("dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0", "dev/ttyUSB0");
  t.Link("dev/serial/by-id/usb-Arduino__www.arduino.cc__Arduino_Uno_75833353035351F0E1A1-if00", "dev/ttyACM0");

  const auto list = platform::DiscoverSerialDevices(t.Roots());
  EXPECT_EQ(Names(list), (std::vector<std::string>{"ttyACM0", "ttyAMA0", "ttyS0", "ttyUSB0", "ttyUSB2", "ttyUSB10"}));

  const SerialDeviceInfo* ftdi = Find(list, "ttyUSB0");
  ASSERT_NE(ftdi, nullptr);
  EXPECT_EQ(ftdi->path, t.Dev("ttyUSB0"));
  EXPECT_TRUE(ftdi->usb);
  EXPECT_EQ(ftdi->bus, "usb");
  EXPECT_EQ(ftdi->driver, "ftdi_sio");
  EXPECT_EQ(ftdi->usbInfo.vid, "0403");
  EXPECT_EQ(ftdi->usbInfo.pid, "6001");
  EXPECT_EQ(ftdi->usbInfo.manufacturer, "FTDI");
  EXPECT_EQ(ftdi->usbInfo.product, "FT232R USB UART");
  EXPECT_EQ(ftdi->usbInfo.serial, "A10K2XYZ");
  EXPECT_EQ(ftdi->usbInfo.interfaceNumber, 0);
  EXPECT_EQ(ftdi->byId, std::vector<std::string>{t.Dev("serial/by-id/usb-FTDI_FT232R_USB_UART_A10K2XYZ-if00-port0")});
  EXPECT_EQ(ftdi->byPath, std::vector<std::string>{t.Dev("serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0")});
  EXPECT_FALSE(ftdi->console);
  EXPECT_EQ(platform::DeviceDescription(*ftdi), "FTDI FT232R USB UART, serial A10K2XYZ");

  const SerialDeviceInfo* acm = Find(list, "ttyACM0");
  ASSERT_NE(acm, nullptr);
  EXPECT_TRUE(acm->usb);
  EXPECT_EQ(acm->driver, "cdc_acm");
  EXPECT_EQ(acm->usbInfo.vid, "2341");
  EXPECT_EQ(acm->usbInfo.pid, "0043");
  EXPECT_EQ(acm->byId.size(), 1u);
  EXPECT_TRUE(acm->byPath.empty());
  EXPECT_EQ(platform::DeviceDescription(*acm), "Arduino (www.arduino.cc) Arduino Uno, serial 75833353035351F0E1A1");

  // The port devices of serial-base are skipped to the PNP device's driver.
  const SerialDeviceInfo* com1 = Find(list, "ttyS0");
  ASSERT_NE(com1, nullptr);
  EXPECT_FALSE(com1->usb);
  EXPECT_EQ(com1->bus, "pnp");
  EXPECT_EQ(com1->driver, "serial");
  EXPECT_EQ(com1->uart, "16550A");
  EXPECT_TRUE(com1->console);
  EXPECT_EQ(platform::DeviceDescription(*com1), "16550A UART");

  const SerialDeviceInfo* pl011 = Find(list, "ttyAMA0");
  ASSERT_NE(pl011, nullptr);
  EXPECT_EQ(pl011->bus, "amba");
  EXPECT_EQ(pl011->driver, "uart-pl011");
  EXPECT_FALSE(pl011->noUart);
  EXPECT_EQ(platform::DeviceDescription(*pl011), "uart-pl011");

  // Asked for, the ports without a UART come too, marked.
  const auto all = platform::DiscoverSerialDevices(t.Roots(), true);
  const SerialDeviceInfo* empty = Find(all, "ttyS1");
  ASSERT_NE(empty, nullptr);
  EXPECT_TRUE(empty->noUart);
  EXPECT_EQ(empty->driver, "serial8250");
  EXPECT_EQ(empty->bus, "platform");
  EXPECT_NE(Find(all, "ttyS31"), nullptr);
  EXPECT_EQ(Find(all, "tty0"), nullptr);
  EXPECT_EQ(Find(all, "ttyUSB7"), nullptr);
}

TEST(discovery, MissingTreesGiveAnEmptyList) {
  platform::DiscoveryRoots nowhere{"/nonexistent/sys", "/nonexistent/dev", "/nonexistent/proc"};
  EXPECT_TRUE(platform::DiscoverSerialDevices(nowhere, true).empty());
}

TEST(discovery, DescriptionsOfUsbDevicesTable) {
  struct Case {
    const char* manufacturer;
    const char* product;
    const char* serial;
    const char* expected;
  } cases[] = {
      {"FTDI", "FT232R USB UART", "A10K2XYZ", "FTDI FT232R USB UART, serial A10K2XYZ"},
      {"Silicon Labs", "Silicon Labs CP2102 USB to UART", "0001", "Silicon Labs CP2102 USB to UART, serial 0001"},
      {"", "USB2.0-Serial", "", "USB2.0-Serial"},
      {"Prolific", "", "", "Prolific"},
      {"", "", "", "USB device 1a86:7523"},
  };
  for (const Case& c : cases) {
    SerialDeviceInfo d;
    d.usb = true;
    d.usbInfo = {"1a86", "7523", c.manufacturer, c.product, c.serial, 0};
    EXPECT_EQ(platform::DeviceDescription(d), c.expected) << c.manufacturer << "/" << c.product;
  }
}

// What COMn opens: a mapping of this run before the environment before the
// default, and the device behind it in words.
TEST(discovery, WhatAPortNameOpens) {
  FakeTree t;
  t.Ftdi("ttyUSB0", "1-2", "A10K2XYZ");
  t.Cdc("ttyACM0");
  t.Link("dev/serial/by-id/usb-Arduino_Uno-if00", "dev/ttyACM0");
  t.PnpPort("ttyS3", "4");
  const auto devices = platform::DiscoverSerialDevices(t.Roots(), true);

  vatest::ScopedEnv env1("VACOMM_COM1", "loop3");
  vatest::ScopedEnv env2("VACOMM_COM2", t.Dev("serial/by-id/usb-Arduino_Uno-if00"));
  platform::SetComMapping(1, t.Dev("ttyUSB0"));

  platform::PortTarget com1 = platform::DescribePortName("COM1", devices, t.Roots());
  EXPECT_EQ(com1.mappedBy, "mapped in this run");
  EXPECT_EQ(platform::PortTargetText(com1), t.Dev("ttyUSB0") + ", FTDI FT232R USB UART, serial A10K2XYZ");
  EXPECT_EQ(platform::ResolveDeviceName("COM1").name, t.Dev("ttyUSB0"));

  // Removing the mapping of this run brings the environment's back.
  platform::SetComMapping(1, "");
  com1 = platform::DescribePortName("COM1", devices, t.Roots());
  EXPECT_EQ(com1.mappedBy, "VACOMM_COM1");
  EXPECT_TRUE(com1.isVirtual);
  EXPECT_EQ(platform::PortTargetText(com1), "loop3, built-in loopback plug");

  const platform::PortTarget com2 = platform::DescribePortName("com2", devices, t.Roots());
  EXPECT_EQ(com2.mappedBy, "VACOMM_COM2");
  EXPECT_EQ(platform::PortTargetText(com2),
            t.Dev("serial/by-id/usb-Arduino_Uno-if00") + ", Arduino (www.arduino.cc) Arduino Uno, serial 75833353035351F0E1A1");

  const platform::PortTarget com200 = platform::DescribePortName("COM200", devices, t.Roots());
  EXPECT_EQ(com200.mappedBy, "default");
  EXPECT_EQ(platform::PortTargetText(com200), "/dev/ttyS199, no such device");
  // The default device is looked for in the tree given, not in the system's /dev.
  const platform::PortTarget com4 = platform::DescribePortName("COM4", devices, t.Roots());
  EXPECT_EQ(com4.opens, "/dev/ttyS3");
  EXPECT_TRUE(com4.present && com4.known);
  EXPECT_EQ(com4.device.path, t.Dev("ttyS3"));

  EXPECT_EQ(platform::PortTargetText(platform::DescribePortName("COM0", devices, t.Roots())), "no device");
  EXPECT_EQ(platform::PortTargetText(platform::DescribePortName("pair5b", devices, t.Roots())),
            "pair5b, one end of a built-in null-modem cable");
  EXPECT_EQ(platform::PortTargetText(platform::DescribePortName("nothing", devices, t.Roots())),
            "nothing, not a device name");
  EXPECT_EQ(platform::PortTargetText(platform::DescribePortName("rfc2217://127.0.0.1:7000", devices, t.Roots())),
            "rfc2217://127.0.0.1:7000, port on a serial server (RFC 2217)");
}

// Why a device is or would be refused: the console, permission (with the
// group that has it), or the process that holds it.
TEST(discovery, AccessDiagnoses) {
  FakeTree t;
  t.Ftdi("ttyUSB0", "1-2", "A10K2XYZ");
  t.PnpPort("ttyS0", "4");
  t.File("sys/class/tty/console/active", "tty0 ttyS0\n");
  const std::string usb = t.Dev("ttyUSB0");
  const struct group* dialout = ::getgrnam("dialout");
  const unsigned gid = dialout != nullptr ? dialout->gr_gid : 20;
  const std::string groupName = dialout != nullptr ? "dialout" : "20";
  ASSERT_EQ(::chown(usb.c_str(), 0, gid), 0);
  ASSERT_EQ(::chmod(usb.c_str(), 0660), 0);

  platform::Identity outsider{true, 1000, {1000}};
  platform::Identity member{true, 1000, {1000, gid}};

  AccessDiagnosis d = platform::CheckAccess(usb, t.Roots(), outsider);
  EXPECT_EQ(d.kind, AccessDiagnosis::NoPermission);
  EXPECT_NE(d.text.find("-rw-rw---- root:" + groupName), std::string::npos) << d.text;
  EXPECT_NE(d.text.find("not in group " + groupName), std::string::npos) << d.text;
  EXPECT_NE(d.text.find("usermod -aG " + groupName), std::string::npos) << d.text;
  EXPECT_EQ(platform::DiagnoseAccessDenied(usb, t.Roots(), outsider).kind, AccessDiagnosis::NoPermission);

  // Allowed, and nobody seen holding it: fine before opening; refused all
  // the same, it is taken to be busy.
  EXPECT_EQ(platform::CheckAccess(usb, t.Roots(), member).kind, AccessDiagnosis::Fine);
  d = platform::DiagnoseAccessDenied(usb, t.Roots(), member);
  EXPECT_EQ(d.kind, AccessDiagnosis::Busy);
  EXPECT_NE(d.text.find("another program"), std::string::npos) << d.text;

  // A process holding it, reached through its stable name.
  t.File("proc/4242/comm", "minicom\n");
  fs::create_directories(t.root_ / "proc/4242/fd");
  fs::create_symlink(fs::canonical(usb), t.root_ / "proc/4242/fd/7");
  t.File("proc/4243/comm", "bash\n");
  fs::create_directories(t.root_ / "proc/4243/fd");
  fs::create_symlink("/dev/null", t.root_ / "proc/4243/fd/0");
  t.Link("dev/serial/by-id/usb-FTDI-if00-port0", "dev/ttyUSB0");
  d = platform::CheckAccess(t.Dev("serial/by-id/usb-FTDI-if00-port0"), t.Roots(), member);
  EXPECT_EQ(d.kind, AccessDiagnosis::Busy);
  EXPECT_NE(d.text.find("process 4242 (minicom)"), std::string::npos) << d.text;
  EXPECT_EQ(d.text.find("4243"), std::string::npos) << d.text;

  // Of those who have it open, the one with the lock that keeps others out
  // is named (a relay such as socat may hold a pty open as well). The lock
  // table gives the file system's device numbers in hex and the inode.
  struct stat st {};
  ASSERT_EQ(::stat(usb.c_str(), &st), 0);
  char lockLine[160];
  std::snprintf(lockLine, sizeof lockLine,
                "1: POSIX  ADVISORY  WRITE 9 00:00:1 0 EOF\n"
                "2: FLOCK  ADVISORY  WRITE 4244 %02x:%02x:%llu 0 EOF\n"
                "2: -> FLOCK  ADVISORY  WRITE 4245 %02x:%02x:%llu 0 EOF\n",
                ::major(st.st_dev), ::minor(st.st_dev), static_cast<unsigned long long>(st.st_ino),
                ::major(st.st_dev), ::minor(st.st_dev), static_cast<unsigned long long>(st.st_ino));
  t.File("proc/locks", lockLine);
  t.File("proc/4244/comm", "zerkolin-cli\n");
  d = platform::CheckAccess(usb, t.Roots(), member);
  EXPECT_EQ(d.kind, AccessDiagnosis::Busy);
  EXPECT_EQ(d.text, "Busy: " + usb + " is in use by process 4244 (zerkolin-cli). Close it there first.");

  // Root has permission for anything, so the holder is what it is told; the
  // console is refused whoever asks.
  EXPECT_EQ(platform::CheckAccess(usb, t.Roots(), platform::Identity{true, 0, {0}}).kind, AccessDiagnosis::Busy);
  d = platform::DiagnoseAccessDenied(t.Dev("ttyS0"), t.Roots(), platform::Identity{true, 0, {0}});
  EXPECT_EQ(d.kind, AccessDiagnosis::Console);
  EXPECT_NE(d.text.find("system console"), std::string::npos) << d.text;

  EXPECT_EQ(platform::CheckAccess(t.Dev("ttyUSB9"), t.Roots(), member).kind, AccessDiagnosis::Unknown);
}
