// The lifecycle of the component's threads: many open/close cycles with
// traffic both ways, a component freed while its threads wait in hand-overs,
// a component freed from inside its own handlers, and a device that goes
// away while the port is open.
//
// Every case ends with as many threads running, handles open and file
// descriptors open as before. VA_LIFECYCLE_CYCLES overrides the number of
// open/close cycles (1000).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "VaComm.h"
#include "comm_harness.h"
#include "device_gone.h"
#include "comm_test_helpers.h"
#include "kernel.h"
#include "threads.h"
#include "virtual_device.h"

namespace {

using commtest::kAllEvents;
using commtest::NowMs;
using Log = std::vector<std::string>;

class comm_lifecycle : public commtest::LeakCheckedTest {};

// One end of a null-modem pair is opened and closed again and again, by both
// write paths, while the other end stays open; both send every cycle and
// both toggle their DTR and RTS lines. Every other cycle the events are
// pumped until the bytes went both ways and each end sees the other's
// lines; in the others the port is closed at once, with hand-overs still
// waiting.
TEST_F(comm_lifecycle, OpenCloseCyclesWithTrafficLeaveNothingBehind) {
  const int cycles = commtest::EnvInt("VA_LIFECYCLE_CYCLES", 1000);
  const std::string stem = commtest::UniquePair();

  TVaComm remote(nullptr);
  remote.SetDeviceName(stem + "b");
  std::string farGot;
  remote.SetOnRxChar([&](TObject*, int) { farGot += remote.ReceiveString(); });
  int farLineEvents = 0;
  remote.SetMonitorEvents(kAllEvents);
  remote.SetOnCts([&](TObject*) { ++farLineEvents; });
  remote.SetOnDsr([&](TObject*) { ++farLineEvents; });
  remote.Open();

  auto local = std::make_unique<TVaComm>(nullptr);
  local->SetDeviceName(stem + "a");
  local->SetMonitorEvents(kAllEvents);
  std::string nearGot;
  int handlersWhileClosed = 0;
  local->SetOnRxChar([&](TObject*, int) {
    if (!local->Active()) ++handlersWhileClosed;
    nearGot += local->ReceiveString();
  });
  local->SetOnTxEmpty([&](TObject*) {
    if (!local->Active()) ++handlersWhileClosed;
  });
  int nearLineEvents = 0;
  local->SetOnCts([&](TObject*) {
    if (!local->Active()) ++handlersWhileClosed;
    ++nearLineEvents;
  });
  local->SetOnDsr([&](TObject*) {
    if (!local->Active()) ++handlersWhileClosed;
    ++nearLineEvents;
  });

  int pumped = 0, bothWays = 0, piledUp = 0, linesSeen = 0;
  const double t0 = NowMs();
  for (int i = 0; i < cycles; ++i) {
    commtest::Watchdog dog(30, "open/close cycle " + std::to_string(i));
    local->SetDirectWrite((i / 2) % 2 == 1);
    local->Open();
    const std::string toNear = "f" + std::to_string(i) + ";";
    const std::string toFar = "n" + std::to_string(i) + ";";
    EXPECT_TRUE(remote.SendString(toNear));
    EXPECT_TRUE(local->SendString(toFar));
    // Each end drives its lines; the cable shows DTR as DSR and RTS as CTS.
    // (Every line changes between the pumped, even cycles too.)
    const bool nearDtr = (i / 2) % 2 == 0, nearRts = i % 4 < 2, farDtr = i % 3 == 0, farRts = i % 5 < 2;
    local->SetDtrLine(nearDtr);
    local->SetRtsLine(nearRts);
    remote.SetDtrLine(farDtr);
    remote.SetRtsLine(farRts);
    if (i % 2 == 0) {
      ++pumped;
      if (commtest::PumpUntil(
              [&] { return nearGot.find(toNear) != std::string::npos && farGot.find(toFar) != std::string::npos; },
              3000))
        ++bothWays;
      if (remote.ModemLineSet(2) == nearDtr && remote.ModemLineSet(1) == nearRts && local->ModemLineSet(2) == farDtr &&
          local->ModemLineSet(1) == farRts)
        ++linesSeen;
    }
    local->Close();
    // The closed port's threads end on their own; only the remote end's two
    // may still run.
    if (!commtest::WaitForThreadCount(threads0_ + 2, 3000)) ++piledUp;
  }
  const double seconds = (NowMs() - t0) / 1000.0;
  local.reset();
  remote.Close();
  std::printf("  %d cycles in %.1f s; bytes both ways in %d of %d pumped cycles; lines right in %d; %d + %d line events\n",
              cycles, seconds, bothWays, pumped, linesSeen, nearLineEvents, farLineEvents);
  EXPECT_EQ(bothWays, pumped) << "traffic stopped in some cycles";
  EXPECT_EQ(linesSeen, pumped) << "an end did not see the other's lines";
  EXPECT_GT(nearLineEvents, 0);
  EXPECT_GT(farLineEvents, 0);
  EXPECT_EQ(handlersWhileClosed, 0) << "handlers ran for a closed port";
  EXPECT_EQ(piledUp, 0) << "stopped threads did not end";
}

// Freed while the event thread and the write thread both wait in a
// hand-over that nobody has run yet: nothing is dispatched afterwards and
// nothing is left behind.
TEST_F(comm_lifecycle, FreedWhileHandOversWait) {
  commtest::Watchdog dog(30, "freeing with hand-overs waiting");
  commtest::HandOverCounter queued;
  const std::string name = commtest::UniqueLoop();
  platform::VirtualDevice dev = platform::VirtualDevice::Get(name);
  auto comm = std::make_unique<TVaComm>(nullptr);
  comm->SetDeviceName(name);
  int calls = 0;
  comm->SetOnRxChar([&](TObject*, int) { ++calls; });
  comm->SetOnTxEmpty([&](TObject*) { ++calls; });
  comm->SetOnError([&](TObject*, int) { ++calls; });
  comm->Open();

  ASSERT_EQ(dev.InjectRx("abc"), 3u);
  ASSERT_TRUE(queued.WaitFor(1, 5000)) << "the event thread did not hand over";
  ASSERT_TRUE(comm->SendString("xyz"));
  ASSERT_TRUE(queued.WaitFor(2, 5000)) << "the write thread did not hand over";
  comm.reset();  // not pumped: both hand-overs still wait
  commtest::PumpFor(500);
  EXPECT_EQ(calls, 0) << "a handler ran after the component was freed";
}

// A handler frees its own component (and clears its variable, as such code
// does). What the same wake-up still had to dispatch is dropped, the other
// thread's hand-overs too, and the threads end.
TEST_F(comm_lifecycle, FreedFromItsOwnHandler) {
  struct Case {
    const char* name;
    const char* freeingHandler;
    // Runs in the first byte's OnRxChar, while the event thread waits for
    // it: sets up the wake-up in which the handler above runs.
    void (*inject)(platform::VirtualDevice&, TVaComm&);
  };
  const Case cases[] = {
      {"OnRxChar, with cts in the same wake-up", "rx",
       [](platform::VirtualDevice& d, TVaComm&) {
         d.InjectRx("x");
         d.OverrideModemLines(MS_CTS_ON, MS_CTS_ON);
       }},
      {"OnCts, with dsr in the same wake-up", "cts",
       [](platform::VirtualDevice& d, TVaComm&) {
         d.OverrideModemLines(MS_CTS_ON | MS_DSR_ON, MS_CTS_ON | MS_DSR_ON);
       }},
      {"OnError, with cts in the same wake-up", "error",
       [](platform::VirtualDevice& d, TVaComm&) {
         d.InjectLineError(CE_FRAME);
         d.OverrideModemLines(MS_CTS_ON, MS_CTS_ON);
       }},
      {"OnTxEmpty, from the write thread", "txempty",
       [](platform::VirtualDevice&, TVaComm& c) { EXPECT_TRUE(c.SendString("q")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    commtest::Watchdog dog(30, c.name);
    const std::string name = commtest::UniqueLoop();
    platform::VirtualDevice dev = platform::VirtualDevice::Get(name);
    TVaComm* comm = new TVaComm(nullptr);
    comm->SetDeviceName(name);
    comm->SetMonitorEvents(kAllEvents);
    Log log;
    int rxCalls = 0;
    bool freed = false;
    int afterFree = 0;
    // Logs the call; true when this handler is the one to free the port.
    auto frees = [&](const std::string& what) {
      log.push_back(what);
      if (freed) ++afterFree;
      return what == c.freeingHandler && !freed && !(what == "rx" && rxCalls == 1);
    };
    // Each handler frees the component itself and then goes on using its
    // own captured state, as real handlers do.
    auto handle = [&](const std::string& what) {
      if (frees(what)) {
        delete comm;
        comm = nullptr;
        freed = true;
      }
    };
    comm->SetOnRxChar([&](TObject*, int) {
      ++rxCalls;
      if (rxCalls == 1) {
        EXPECT_EQ(comm->ReceiveString(), "P");
        c.inject(dev, *comm);
      }
      handle("rx");
    });
    comm->SetOnCts([&](TObject*) { handle("cts"); });
    comm->SetOnDsr([&](TObject*) { frees("dsr"); });
    comm->SetOnError([&](TObject*, int) { handle("error"); });
    comm->SetOnTxEmpty([&](TObject*) { handle("txempty"); });
    comm->Open();

    ASSERT_EQ(dev.InjectRx("P"), 1u);
    commtest::PumpUntil([&] { return freed; }, 3000);
    commtest::PumpFor(500);
    EXPECT_TRUE(freed) << "the freeing handler never ran";
    EXPECT_EQ(afterFree, 0) << "handlers ran after the component was freed: " << ::testing::PrintToString(log);
    if (!freed) delete comm;
    EXPECT_TRUE(commtest::WaitForThreadCount(threads0_, 5000));
  }
}

// The same from a linked display or a data link's target: a display told of
// a wake-up, the first of two links given received bytes, the first of two
// links told of an event. Nothing of the freed component is used after, and
// nothing else is told.
TEST_F(comm_lifecycle, FreedFromItsDisplayOrLink) {
  struct Freer {
    TVaComm** comm;
    int calls = 0;
    int afterFree = 0;
    bool freed = false;
    void Call() {
      ++calls;
      if (freed) {
        ++afterFree;
        return;
      }
      delete *comm;
      *comm = nullptr;
      freed = true;
    }
  };
  class Display : public TVaDisplay {
   public:
    explicit Display(Freer& f) : TVaDisplay(nullptr), f_(f) {}
    void CommEvent(TVaCustomComm*) override { f_.Call(); }

   private:
    Freer& f_;
  };
  class Target : public TVaCommLinkTarget {
   public:
    Target(Freer& f, bool onData) : f_(f), onData_(onData) {}
    void LinkEvents(DWORD) override {
      if (!onData_) f_.Call();
    }
    void LinkData(PVaData, int) override {
      if (onData_) f_.Call();
    }

   private:
    Freer& f_;
    bool onData_;
  };
  enum class Via { kDisplay, kLinkData, kLinkEvents };
  for (const Via via : {Via::kDisplay, Via::kLinkData, Via::kLinkEvents}) {
    SCOPED_TRACE(via == Via::kDisplay ? "display" : via == Via::kLinkData ? "link data" : "link events");
    commtest::Watchdog dog(30, "freed from a display or link");
    const std::string name = commtest::UniqueLoop();
    platform::VirtualDevice dev = platform::VirtualDevice::Get(name);
    TVaComm* comm = new TVaComm(nullptr);
    comm->SetDeviceName(name);
    comm->SetMonitorEvents(kAllEvents);
    Freer freer{&comm};
    int handlerCalls = 0;
    comm->SetOnRxChar([&](TObject*, int) { ++handlerCalls; });
    comm->SetOnRxBuf([&](TObject*, PVaData, int) { ++handlerCalls; });
    comm->SetOnCts([&](TObject*) { ++handlerCalls; });
    Display display(freer);
    Target first(freer, via == Via::kLinkData), second(freer, via == Via::kLinkData);
    TVaCommLink links[2];
    links[0].Target = &first;
    links[1].Target = &second;
    if (via == Via::kDisplay) {
      comm->SetDisplay(&display);
    } else {
      comm->AddLink(&links[0]);
      comm->AddLink(&links[1]);
    }
    comm->Open();

    if (via == Via::kLinkEvents)
      dev.OverrideModemLines(MS_CTS_ON, MS_CTS_ON);
    else
      ASSERT_EQ(dev.InjectRx("P"), 1u);
    commtest::PumpUntil([&] { return freer.freed; }, 3000);
    commtest::PumpFor(300);
    EXPECT_TRUE(freer.freed) << "nothing was told";
    EXPECT_EQ(freer.calls, 1) << "told again after the component was freed";
    EXPECT_EQ(handlerCalls, 0) << "a handler ran after the component was freed";
    EXPECT_EQ(links[0].Comm, nullptr);
    EXPECT_EQ(links[1].Comm, nullptr);
    if (!freer.freed) delete comm;
    EXPECT_TRUE(commtest::WaitForThreadCount(threads0_, 5000));
  }
}

// A port closed and another opened at once on the same device (from the
// first one's OnClose, before Close pauses), on a driver whose pending wait
// neither CancelIoEx nor the closing of the handle ends: Wine's, when the
// next open gets the closed handle's value. The closed port's threads must
// have ended their operations before the handle went, so that they are
// gone before a byte is sent; the byte wakes the new port alone, and the
// old port hears nothing. The closed port also had a write in flight.
TEST_F(comm_lifecycle, ReopenedAtOnceReachesNoThreadOfTheClosedPort) {
  commtest::Watchdog dog(60, "reopened at once");
  const std::string stem = commtest::UniquePair();
  platform::VirtualDevice device = platform::VirtualDevice::Get(stem + "a");
  device.StubbornWaits(true);
  struct Unstubborn {  // ends waits left behind, so that a failure does not hang the teardown
    platform::VirtualDevice& d;
    ~Unstubborn() { d.StubbornWaits(false); }
  } unstubborn{device};
  TVaComm remote(nullptr);
  remote.SetDeviceName(stem + "b");
  remote.SetMonitorEvents(TVaCommEvents{});
  remote.SetDirectWrite(true);  // no thread of its own
  remote.Open();

  TVaComm first(nullptr);
  TVaComm second(nullptr);
  first.SetDeviceName(stem + "a");
  second.SetDeviceName(stem + "a");
  first.SetMonitorEvents(kAllEvents);
  second.SetMonitorEvents(kAllEvents);
  int firstEvents = 0;
  std::string secondGot;
  first.SetOnRxChar([&](TObject*, int) { ++firstEvents; });
  first.SetOnTxEmpty([&](TObject*) { ++firstEvents; });
  first.SetOnError([&](TObject*, int) { ++firstEvents; });
  second.SetOnRxChar([&](TObject*, int) { secondGot += second.ReceiveString(); });
  first.SetOnClose([&](TObject*) { second.Open(); });
  for (int round = 0; round < 3; ++round) {
    first.Open();
    ASSERT_TRUE(first.Active());
    device.StallWrites(true);
    ASSERT_TRUE(first.SendString("stuck"));  // the write thread's write stays in flight
    commtest::PumpFor(50);
    first.Close();
    device.StallWrites(false);
    ASSERT_TRUE(second.Active());
    const int secondThreads = threads0_ + 2;  // its event and write threads
    EXPECT_TRUE(commtest::WaitForThreadCount(secondThreads, 5000))
        << "round " << round << ": a thread of the closed port still runs (" << platform::RunningThreadCount()
        << " threads, " << secondThreads << " expected)";
    secondGot.clear();
    const std::string message = "r" + std::to_string(round);
    ASSERT_EQ(remote.SendBytes(message.data(), std::int32_t(message.size())), std::int32_t(message.size()));
    EXPECT_TRUE(commtest::PumpUntil([&] { return secondGot == message; }, 5000))
        << "round " << round << ": the reopened port received '" << secondGot << "'";
    commtest::PumpFor(50);
    EXPECT_EQ(secondGot, message) << "round " << round;
    EXPECT_EQ(firstEvents, 0) << "round " << round;
    second.Close();
  }
}

// The device goes away under an open port while a queued send keeps
// failing (the pty's turn is in the pty suite).
TEST_F(comm_lifecycle, DeviceGoneCostsNoCpuAndNoLongerOpens) {
  const std::string device = commtest::UniqueLoop();
  commtest::ExpectGoneDeviceCostsNoCpu(
      device, [](TVaComm& comm) { ASSERT_TRUE(comm.SendString("ping")); },
      [&] { platform::VirtualDevice::Get(device).Vanish(); });
  platform::VirtualDevice::Get(device).Restore();
}

}  // namespace
