// A device goes away under an open port while a queued send keeps failing:
// the component's threads back off instead of spinning, Close returns, and
// the name no longer opens. Run on the virtual devices and, on POSIX, on a
// pty whose master side is closed.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include "VaComm.h"
#include "comm_harness.h"

namespace commtest {

// device: the name the port opens. arrive: makes "ping" reach the open
// port. vanish: takes the device away.
inline void ExpectGoneDeviceCostsNoCpu(const std::string& device, const std::function<void(TVaComm&)>& arrive,
                                       const std::function<void()>& vanish) {
  Watchdog dog(30, "device gone");
  AppExceptions app;
  TVaComm comm(nullptr);
  comm.SetDeviceName(device);
  comm.SetMonitorEvents(kAllEvents);
  std::string got;
  comm.SetOnRxChar([&](TObject*, int) { got += comm.ReceiveString(); });
  comm.Open();

  // The port works before the device goes.
  arrive(comm);
  EXPECT_TRUE(PumpUntil([&] { return got == "ping"; }, 3000)) << got;

  vanish();
  PumpFor(200);
  EXPECT_TRUE(comm.SendString("lost"));  // queued; every write of it fails

  const double cpu0 = ProcessCpuMs();
  PumpFor(2000);
  const double cpu = ProcessCpuMs() - cpu0;
  std::printf("  CPU over 2 s with the device gone: %.1f ms; %zu write errors reported\n", cpu, app.entries.size());
  EXPECT_LT(cpu, 100.0) << "a thread keeps a processor busy on the dead device";
  // Each failed write is reported once (through EV_ERR, whose status query
  // fails too), backing off up to a second apart.
  EXPECT_GE(app.entries.size(), 1u);
  EXPECT_LE(app.entries.size(), 20u) << "failed writes retried without backing off";
  for (const auto& e : app.entries) EXPECT_EQ(e.message.rfind("Error retrieving statistics (", 0), 0u) << e.message;

  const double t0 = NowMs();
  comm.Close();
  EXPECT_LT(NowMs() - t0, 2000.0);
  EXPECT_FALSE(comm.Active());
  std::string message;
  try {
    comm.Open();
  } catch (const EVaCommError& e) {
    message = e.what();
  }
  EXPECT_EQ(message, "Specified device not found (" + device + ").");
  EXPECT_FALSE(comm.Active());
}

}  // namespace commtest
