// The port as the tool opens it, what it says when that fails, and the
// tool's main loop.
#include <chrono>
#include <cstdio>
#include <iostream>

#include "cli.h"
#include "comm_port.h"
#include "discovery.h"
#include "threads.h"

namespace cli {

void Complain(const std::string& Text) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s: %s\n", kProgram, Text.c_str());
  std::fflush(stderr);
}

void TCliPort::OpenHandle() {
  FOpenError = 0;
  try {
    TVaComm::OpenHandle();
  } catch (const EVaCommError&) {
    FOpenError = GetLastError();
    throw;
  }
}

bool TCliPort::DeviceGone(std::string* why) {
  if (!Active()) return false;
  DWORD status = 0;
  if (GetCommModemStatus(FPortHandle.load(), &status)) return false;
  const DWORD code = GetLastError();
  // A driver without modem lines says so; that is no sign of a missing device.
  if (code == ERROR_NOT_SUPPORTED || code == ERROR_INVALID_FUNCTION || code == ERROR_INVALID_PARAMETER) return false;
  if (why != nullptr) *why = "Error " + std::to_string(code) + ", " + SysErrorMessage(code);
  return true;
}

MainLoop::MainLoop(Console& console) : console_(console) {
  platform::SetMainThread();
  platform::SetSynchronizeWakeup(console.Waker());
  platform::SetDeviceGoneWakeup(console.Waker());
  // What the component hands to the application (a handler that raised)
  // is told on standard error; the tool goes on.
  Application->SetOnException([](TObject*, const std::exception& E) {
    if (const auto* Comm = dynamic_cast<const EVaCommError*>(&E))
      Complain(Comm->Message());
    else
      Complain(E.what());
  });
}

MainLoop::~MainLoop() {
  platform::SetSynchronizeWakeup(nullptr);
  platform::SetDeviceGoneWakeup(nullptr);
  Application->SetOnException(nullptr);
}

void MainLoop::RunQueued() {
  while (platform::CheckSynchronize(0)) {
  }
}

bool MainLoop::RunUntil(const std::function<bool()>& done, int timeoutMs) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  for (;;) {
    RunQueued();
    if (done()) return true;
    if (console_.Interrupted()) return false;
    int wait = -1;
    if (timeoutMs >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      wait = int(left);
    }
    console_.Wait(wait, false);
  }
}

namespace {

std::string TargetWords(const std::string& Name, const platform::PortTarget& t) {
  std::string text = platform::PortTargetText(t);
  if (t.opens == Name) {
    // "loop, built-in loopback plug" -> "loop (built-in loopback plug)"
    const std::size_t comma = text.find(", ");
    if (comma != std::string::npos && text.compare(0, comma, Name) == 0)
      return Name + " (" + text.substr(comma + 2) + ")";
    return text;
  }
  if (!t.mappedBy.empty())
    text += t.mappedBy == "default" ? "; the default for " + Name
            : t.mappedBy == "mapped in this run" ? "; mapped in this run"
                                                 : "; from " + t.mappedBy;
  return Name + " (" + text + ")";
}

}  // namespace

std::string PortWords(const std::string& Name) {
  return TargetWords(Name, platform::DescribePortName(Name, platform::DiscoverSerialDevices({}, true)));
}

bool OpenPort(TCliPort& Port, const std::string& Name, const LineSettings& Settings) {
  // The device name is a format (the component fills in the port number):
  // a '%' in a path must stay a '%'.
  Port.SetDeviceName(EscapePercent(Name));
  Settings.ApplyTo(Port);
  try {
    Port.Open();
    return true;
  } catch (const EVaCommError& E) {
    Complain(E.Message());
  }
  // What the message cannot say: the device behind a COM name, and why it
  // was refused.
  const auto devices = platform::DiscoverSerialDevices({}, true);
  const platform::PortTarget t = platform::DescribePortName(Name, devices);
  std::string more;
  if (!t.mappedBy.empty()) more += "  " + TargetWords(Name, t) + "\n";  // a COM name
  if (Port.OpenError() == ERROR_ACCESS_DENIED && !t.isVirtual && !t.opens.empty()) {
    const platform::AccessDiagnosis d = platform::DiagnoseAccessDenied(t.opens);
    if (!d.text.empty()) more += "  " + d.text + "\n";
  } else if (Port.OpenError() == ERROR_ACCESS_DENIED && t.isVirtual) {
    more += "  Busy: " + t.opens + " is open already in this program.\n";
  } else if (Port.OpenError() == ERROR_FILE_NOT_FOUND) {
    more += std::string("  '") + kProgram + " list' shows the serial devices present.\n";
  } else if (Port.OpenError() == 0) {
    more += "  The device refused the settings " + Settings.Text() + ".\n";
  }
  std::fputs(more.c_str(), stderr);
  std::fflush(stderr);
  return false;
}

}  // namespace cli
