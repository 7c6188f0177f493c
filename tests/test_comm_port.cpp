// The device layer's Win32 behaviour on the virtual devices, where it is
// shared by every backend: a completed operation's record belongs to the
// caller at once, the time-outs it keeps and those it refuses, and what a
// vanished device still gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <thread>

#include "comm_harness.h"
#include "discovery.h"
#include "serial_device.h"
#include "virtual_device.h"
#include "win32.h"

namespace {

class comm_port : public commtest::LeakCheckedTest {};

HANDLE Open(const std::string& name) {
  return CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                     nullptr);
}

// Once GetOverlappedResult has seen an operation complete, the caller may
// free the record, even while the thread that completed it is still on its
// way out (under AddressSanitizer or ThreadSanitizer a completion that
// touches the record afterwards is reported). Both ways of asking: waiting,
// and asking again until it is done.
TEST_F(comm_port, CompletedRecordMayBeFreedAtOnce) {
  commtest::Watchdog dog(60, "completion race");
  const std::string stem = commtest::UniquePair();
  commtest::RawPort writer(stem + "b");
  const HANDLE h = Open(stem + "a");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  COMMTIMEOUTS readAll{0, 0, 0, 0, 0};
  ASSERT_TRUE(SetCommTimeouts(h, &readAll));
  const HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  for (const bool wait : {true, false}) {
    SCOPED_TRACE(wait ? "waiting" : "asking again");
    for (int i = 0; i < 300; ++i) {
      auto* ov = new OVERLAPPED{};
      ov->hEvent = event;
      BYTE b = 0;
      DWORD n = 0;
      ASSERT_FALSE(ReadFile(h, &b, 1, &n, ov));
      ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
      const char sent = char('a' + i % 26);
      std::thread other([&] { writer.Write(std::string(1, sent)); });  // completes the read there
      DWORD got = 0;
      if (wait) {
        ASSERT_TRUE(GetOverlappedResult(h, ov, &got, TRUE));
      } else {
        while (!GetOverlappedResult(h, ov, &got, FALSE)) ASSERT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);
      }
      delete ov;
      other.join();
      ASSERT_EQ(got, 1u);
      ASSERT_EQ(char(b), sent);
    }
  }
  CloseHandle(event);
  CloseHandle(h);
}

// Reads either return at once or wait for all their bytes, and writes have
// no time limit; other time-outs are refused rather than taken and ignored
// (a read would then wait forever), and the settings in force stay.
TEST_F(comm_port, TimeoutsKeptOrRefused) {
  const HANDLE h = Open("loop" + std::to_string(commtest::NextDeviceNumber()));
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  struct Case {
    const char* name;
    COMMTIMEOUTS t;
    bool taken;
  };
  const Case cases[] = {
      {"return at once", {MAXDWORD, 0, 0, 0, 0}, true},
      {"wait for all", {0, 0, 0, 0, 0}, true},
      {"interval", {50, 0, 0, 0, 0}, false},
      {"total constant", {0, 0, 100, 0, 0}, false},
      {"total multiplier", {0, 10, 0, 0, 0}, false},
      {"at once or after a wait", {MAXDWORD, MAXDWORD, 100, 0, 0}, false},
      {"write constant", {MAXDWORD, 0, 0, 0, 500}, false},
      {"write multiplier", {MAXDWORD, 0, 0, 10, 0}, false},
  };
  COMMTIMEOUTS before{MAXDWORD, 0, 0, 0, 0};
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(SetCommTimeouts(h, &before));
    SetLastError(0);
    EXPECT_EQ(SetCommTimeouts(h, &c.t) != 0, c.taken);
    COMMTIMEOUTS now{};
    ASSERT_TRUE(GetCommTimeouts(h, &now));
    const COMMTIMEOUTS& want = c.taken ? c.t : before;
    if (!c.taken) {
      EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    EXPECT_EQ(now.ReadIntervalTimeout, want.ReadIntervalTimeout);
    EXPECT_EQ(now.ReadTotalTimeoutMultiplier, want.ReadTotalTimeoutMultiplier);
    EXPECT_EQ(now.ReadTotalTimeoutConstant, want.ReadTotalTimeoutConstant);
    EXPECT_EQ(now.WriteTotalTimeoutMultiplier, want.WriteTotalTimeoutMultiplier);
    EXPECT_EQ(now.WriteTotalTimeoutConstant, want.WriteTotalTimeoutConstant);
  }
  CloseHandle(h);
}

// Bytes that arrived before the device vanished stay counted and readable,
// and the event they raised while no wait was pending is still reported;
// once they are taken, every call fails like the rest. A read that waits for
// more than is queued gets what is queued. Writes fail at once.
TEST_F(comm_port, VanishedDeviceStillGivesWhatArrivedBefore) {
  for (const bool waitForAll : {false, true}) {
    SCOPED_TRACE(waitForAll ? "read waits for all" : "read returns at once");
    const std::string name = "loop" + std::to_string(commtest::NextDeviceNumber());
    const HANDLE h = Open(name);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    COMMTIMEOUTS t = waitForAll ? COMMTIMEOUTS{0, 0, 0, 0, 0} : COMMTIMEOUTS{MAXDWORD, 0, 0, 0, 0};
    ASSERT_TRUE(SetCommTimeouts(h, &t));
    ASSERT_TRUE(SetCommMask(h, EV_RXCHAR | EV_BREAK));
    platform::VirtualDevice dev = platform::VirtualDevice::Get(name);
    const std::string last = "last words\r\n";
    ASSERT_EQ(dev.InjectRx(last), last.size());
    dev.Vanish();

    BYTE b = 1;
    OVERLAPPED wov{};
    SetLastError(0);
    EXPECT_FALSE(WriteFile(h, &b, 1, nullptr, &wov));
    EXPECT_EQ(GetLastError(), ERROR_IO_DEVICE);

    DWORD mask = 0;
    OVERLAPPED eov{};
    ASSERT_TRUE(WaitCommEvent(h, &mask, &eov)) << GetLastError();
    EXPECT_EQ(mask, DWORD(EV_RXCHAR));

    DWORD errors = 0;
    COMSTAT st{};
    ASSERT_TRUE(ClearCommError(h, &errors, &st)) << GetLastError();
    EXPECT_EQ(st.cbInQue, last.size());

    std::string got(64, '\0');
    OVERLAPPED rov{};
    DWORD n = 0;
    ASSERT_TRUE(ReadFile(h, got.data(), DWORD(got.size()), &n, &rov)) << GetLastError();
    got.resize(n);
    EXPECT_EQ(got, last);

    commtest::ExpectEveryCallFails(h, ERROR_IO_DEVICE);
    CloseHandle(h);
  }
}

// What arrives goes into the input queue as far as it has room, in order;
// with fNull the NUL bytes are taken out of it (and count as taken, also
// when the queue is full), so that what is read is the stream without them.
// The queue is small, so that it fills in the middle of chunks and wraps
// around at every position.
TEST_F(comm_port, QueueTakesWhatFitsInOrderAndStripsNulsWhenAsked) {
  const std::string name = "loop" + std::to_string(commtest::NextDeviceNumber());
  const HANDLE h = Open(name);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  constexpr DWORD kQueue = 8;
  ASSERT_TRUE(SetupComm(h, kQueue, 4096));
  COMMTIMEOUTS now{MAXDWORD, 0, 0, 0, 0};
  ASSERT_TRUE(SetCommTimeouts(h, &now));
  platform::VirtualDevice dev = platform::VirtualDevice::Get(name);
  const auto setNull = [&](bool on) {
    DCB d{};
    d.DCBlength = sizeof d;
    ASSERT_TRUE(GetCommState(h, &d));
    d.fNull = on ? 1 : 0;
    ASSERT_TRUE(SetCommState(h, &d));
  };
  const auto read = [&](DWORD max) {
    std::string got(max, '\0');
    OVERLAPPED ov{};
    DWORD n = 0;
    EXPECT_TRUE(ReadFile(h, got.data(), max, &n, &ov)) << GetLastError();
    got.resize(n);
    return got;
  };
  using namespace std::string_literals;
  struct Case {
    const char* name;
    bool strip;
    std::string before;  // put in and read out first: where the queue starts
    std::string chunk;
    DWORD taken;
    std::string queued;
  };
  const Case cases[] = {
      {"NULs are data", false, "", "ab\0cd\0\0efghij"s, 8, "ab\0cd\0\0e"s},
      {"NULs stripped, the queue fills at a byte", true, "", "ab\0cd\0\0efghij"s, 11, "abcdefgh"},
      {"NULs after a full queue are taken", true, "", "abcdefgh\0\0\0x"s, 11, "abcdefgh"},
      {"NULs only", true, "", "\0\0\0"s, 3, ""},
      {"around the end of the queue", true, "12345", "ab\0cdef\0gh"s, 10, "abcdefgh"},
      {"around the end, NULs kept", false, "123", "\0bcdefgh\0"s, 8, "\0bcdefgh"s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setNull(c.strip);
    ASSERT_EQ(dev.InjectRx(c.before), c.before.size());
    ASSERT_EQ(read(kQueue), c.before);
    EXPECT_EQ(dev.InjectRx(c.chunk), c.taken);
    EXPECT_EQ(read(kQueue), c.queued);
  }

  // A long random stream, a third of it NULs and some in runs, handed in
  // and read in pieces of every size.
  std::mt19937 rng(7);
  std::string stream(20000, '\0');
  for (char& b : stream) b = rng() % 3 == 0 ? '\0' : char(rng());
  for (std::size_t at = 100; at + 9 < stream.size(); at += 997) stream.replace(at, 9, 9, '\0');
  for (const bool strip : {false, true}) {
    SCOPED_TRACE(strip ? "long stream, NULs stripped" : "long stream");
    setNull(strip);
    std::string expected;
    for (char b : stream)
      if (!strip || b != '\0') expected += b;
    std::string got;
    std::size_t sent = 0;
    // Bounded: a device that stops taking bytes fails the test, not hangs it.
    for (int round = 0; round < 100000 && (sent < stream.size() || got.size() < expected.size()); ++round) {
      if (sent < stream.size()) {
        const std::size_t n = std::min<std::size_t>(1 + rng() % 13, stream.size() - sent);
        sent += dev.InjectRx(stream.substr(sent, n));
      }
      const std::string piece = read(1 + rng() % kQueue);
      if (piece.empty() && sent == stream.size()) break;  // nothing more will come
      got += piece;
    }
    EXPECT_EQ(got, expected);
    DWORD errors = 0;
    COMSTAT st{};
    ASSERT_TRUE(ClearCommError(h, &errors, &st));
    EXPECT_EQ(errors, 0u) << commtest::Hex(errors);
  }
  CloseHandle(h);
}

// What a device name opens: the virtual devices on every system, the
// system's own devices as each system names them.
TEST(DeviceNames, ResolveToVirtualOrSystemDevices) {
  using platform::DeviceTarget;
  const auto env = [](const char* var) -> const char* {
    const std::string v = var;
    if (v == "VACOMM_COM3") return "loop5";
    if (v == "VACOMM_COM4") return "\\\\.\\pair9b";
    if (v == "VACOMM_COM6") return "";  // empty: as if unmapped
    if (v == "VACOMM_COM15") return "nonsense name";
    return nullptr;
  };
  struct Case {
    const char* name;
    DeviceTarget::Kind kind;
    std::string target;
  };
  // Names only: resolving a name neither opens nor looks up the device.
#ifdef _WIN32
  const DeviceTarget::Kind kNonsense = DeviceTarget::System;
  const std::string com1 = "\\\\.\\COM1", com12 = "\\\\.\\COM12", com6 = "\\\\.\\COM6";
#else
  const DeviceTarget::Kind kNonsense = DeviceTarget::NotFound;
  const std::string com1 = "/dev/ttyS0", com12 = "/dev/ttyS11", com6 = "/dev/ttyS5";
#endif
  const Case cases[] = {
      {"loop", DeviceTarget::Virtual, "loop"},
      {"\\\\.\\pair2a", DeviceTarget::Virtual, "pair2a"},
      {"COM3", DeviceTarget::Virtual, "loop5"},
      {"com4", DeviceTarget::Virtual, "pair9b"},
      {"COM0", DeviceTarget::NotFound, ""},
      {"COM1", DeviceTarget::System, com1},
      {"\\\\.\\COM12", DeviceTarget::System, com12},
      {"COM6", DeviceTarget::System, com6},
      {"/dev/ttyUSB0", DeviceTarget::System, "/dev/ttyUSB0"},
      {"COM15", kNonsense, kNonsense == DeviceTarget::System ? "nonsense name" : ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DeviceTarget t = platform::ResolveDeviceName(c.name, env);
    EXPECT_EQ(t.kind, c.kind);
    EXPECT_EQ(t.name, c.target);
  }
}

// Which names are COM port names and which port each names: one rule for
// resolving a name, describing it and (on Windows) handing it to kernel32.
// The rows are the names that the readings of such names once took
// differently: blanks and signs, leading zeros, numbers too long for an int.
TEST(DeviceNames, ComPortNumbers) {
  using platform::DeviceTarget;
  struct Case {
    const char* name;
    int number;  // -1: no COM name
  };
  const Case cases[] = {
      {"COM1", 1},
      {"com3", 3},
      {"cOm7", 7},
      {"\\\\.\\COM12", 12},
      {"COM0", 0},
      {"COM0010", 10},
      {"COM256", 256},
      {"COM000000001", 1},
      {"COM999999999", 999999999},
      {"COM", -1},
      {"COM 5", -1},
      {"COM+5", -1},
      {"COM-1", -1},
      {"COM5 ", -1},
      {"COM5x", -1},
      {"COM0x5", -1},
      {"COM0000000001", -1},
      {"COM1000000000", -1},
      {"COM4294967297", -1},
      {"CON5", -1},
      {"XCOM5", -1},
      {"\\\\.\\loop", -1},
      {"", -1},
  };
  // Every COMn is mapped to the loop plug of its own number, so that the
  // number a name was read as shows in what it opens.
  std::string mapped;
  const auto env = [&mapped](const char* var) -> const char* {
    const std::string v = var;
    if (v.rfind("VACOMM_COM", 0) != 0) return nullptr;
    mapped = "loop" + v.substr(10);
    return mapped.c_str();
  };
  platform::DiscoveryRoots nowhere;
  nowhere.sys = nowhere.dev = nowhere.proc = "/nonexistent-discovery-root";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::ComPortNumber(c.name), c.number);
    const std::string loop = "loop" + std::to_string(c.number);
    mapped.clear();
    const DeviceTarget t = platform::ResolveDeviceName(c.name, env);
    if (c.number >= 0) {
      EXPECT_EQ(t.kind, DeviceTarget::Virtual);
      EXPECT_EQ(t.name, loop);
    } else {
      EXPECT_EQ(mapped, "") << "a name that is no COM name was looked up as one";
    }
#ifdef _WIN32
    // Only a COM name gets the \\.\ that lets COM10 and above open.
    const std::string bare = std::string(c.name).rfind("\\\\.\\", 0) == 0 ? c.name + 4 : c.name;
    EXPECT_EQ(platform::SystemDevice(c.name, bare).name, c.number >= 0 ? "\\\\.\\" + bare : std::string(c.name));
#else
    // Describing a name: a COM name says where its mapping comes from. (On
    // Windows describing a COM name asks the system for the device, which a
    // test of names does not do.)
    if (c.number >= 0) platform::SetComMapping(c.number, loop);
    const platform::PortTarget described = platform::DescribePortName(c.name, {}, nowhere);
    if (c.number >= 0) {
      platform::SetComMapping(c.number, "");
      EXPECT_EQ(described.mappedBy, "mapped in this run");
      EXPECT_EQ(described.opens, loop);
    } else {
      EXPECT_EQ(described.mappedBy, "");
    }
#endif
  }
}

}  // namespace
