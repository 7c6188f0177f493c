// Event dispatch of the port component on the virtual devices: which
// handlers one wake-up of the event thread fires and in which order, what a
// raising handler stops and what it does not, what a stop while waiting
// dispatches (nothing), and OnTxEmpty coming from the write thread.
//
// A linked display is told first on every wake-up of the event thread, so it
// marks where one wake-up ends and the next begins ("wake" in the logs). A
// derived component logs the mask each HandleEvents call gets ("mask:...").
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "VaComm.h"
#include "comm_harness.h"
#include "kernel.h"
#include "threads.h"
#include "virtual_device.h"

namespace {

using commtest::kAllEvents;
using commtest::Hex;
using Log = std::vector<std::string>;

class LogDisplay : public TVaDisplay {
 public:
  explicit LogDisplay(Log* log) : TVaDisplay(nullptr), log_(log) {}
  void CommEvent(TVaCustomComm*) override { log_->push_back("wake"); }

 private:
  Log* log_;
};

class ProbeComm : public TVaComm {
 public:
  explicit ProbeComm(Log* log) : TVaComm(nullptr), log_(log) {}
  // The dispatch itself, without the logging of this class.
  void CallHandleEvents(DWORD Mask) { TVaComm::HandleEvents(Mask); }

 protected:
  void HandleEvents(DWORD Mask) override {
    log_->push_back("mask:" + Hex(Mask));
    TVaComm::HandleEvents(Mask);
  }

 private:
  Log* log_;
};

// One port on a fresh loopback device, every handler logging.
class Rig {
 public:
  Rig(TVaCommEvents events, bool directWrite)
      : name_(commtest::UniqueLoop()),
        dev_(platform::VirtualDevice::Get(name_)),
        display_(std::make_unique<LogDisplay>(&log)),
        comm_(std::make_unique<ProbeComm>(&log)) {
    comm_->SetDeviceName(name_);
    comm_->SetMonitorEvents(events);
    comm_->SetDirectWrite(directWrite);
    comm_->SetDisplay(display_.get());
    auto notify = [this](const char* name) {
      return [this, name](TObject* Sender) {
        EXPECT_EQ(Sender, comm_.get());
        Note(name, name);
      };
    };
    comm_->SetOnCts(notify("cts"));
    comm_->SetOnDsr(notify("dsr"));
    comm_->SetOnRing(notify("ring"));
    comm_->SetOnRlsd(notify("rlsd"));
    comm_->SetOnBreak(notify("break"));
    comm_->SetOnRxFlag(notify("rxflag"));
    comm_->SetOnTxEmpty(notify("txempty"));
    comm_->SetOnPErr(notify("perr"));
    comm_->SetOnRx80Full(notify("rx80full"));
    comm_->SetOnEvent1(notify("event1"));
    comm_->SetOnEvent2(notify("event2"));
    comm_->SetOnError([this](TObject*, int Errors) { Note("error:" + Hex(DWORD(Errors)), "error"); });
    comm_->SetOnRxChar([this](TObject*, int Count) {
      received += comm_->ReceiveString();
      Note("rx:" + std::to_string(Count), "rx");
    });
  }
  ~Rig() {
    comm_.reset();
    display_.reset();
  }

  ProbeComm& comm() { return *comm_; }
  platform::VirtualDevice& dev() { return dev_; }
  int Count(const std::string& entry) const { return int(std::count(log.begin(), log.end(), entry)); }

  Log log;
  std::string received;
  // Run once, right after the named handler has logged (then forgotten).
  std::map<std::string, std::function<void()>> once;
  // Handlers that throw after logging, and how many more times.
  std::map<std::string, int> raises;

 private:
  void Note(const std::string& entry, const std::string& name) {
    log.push_back(entry);
    auto it = once.find(name);
    if (it != once.end()) {
      const std::function<void()> action = it->second;
      once.erase(it);
      action();
    }
    auto r = raises.find(name);
    if (r != raises.end() && r->second > 0) {
      --r->second;
      throw Exception(name + " failed");
    }
  }

  std::string name_;
  platform::VirtualDevice dev_;
  std::unique_ptr<LogDisplay> display_;
  std::unique_ptr<ProbeComm> comm_;
};

class comm_dispatch : public commtest::LeakCheckedTest {};

// Several events in one wake-up. The event thread takes events one wait at
// a time, so to get several bits into one wait they must all happen while
// no wait is pending: while the thread is blocked in the hand-over of a
// first byte. The handler of that byte (running on the main thread, the
// event thread waiting for it) makes them happen.
struct WakeCase {
  const char* name;
  std::function<void(Rig&)> inject = {};  // runs inside the first byte's OnRxChar
  Log expected = {};                      // the second wake-up, after "wake"
  std::map<std::string, int> raises = {};
  Log appMessages = {};                   // what reaches the application's hook
  bool senderIsComponent = false;         // else the event thread hands them over
  std::function<void(Rig&)> next = {};    // then, from outside: one more wake-up
  Log nextExpected = {};
};

TEST_F(comm_dispatch, OneWakeUpFiresItsHandlersInDispatchOrder) {
  const DWORD ctsDsr = MS_CTS_ON | MS_DSR_ON;
  const WakeCase cases[] = {
      {.name = "rxchar with cts: OnRxChar first",
       .inject =
           [](Rig& r) {
             r.dev().InjectRx("abc");
             r.dev().OverrideModemLines(MS_CTS_ON, MS_CTS_ON);
           },
       .expected = {"rx:3", "mask:0x8", "cts"}},
      {.name = "break with cts: OnCts before OnBreak",
       .inject =
           [](Rig& r) {
             r.dev().InjectBreak();
             r.dev().OverrideModemLines(MS_CTS_ON, MS_CTS_ON);
           },
       .expected = {"mask:0x48", "cts", "break"}},
      {.name = "ring with rlsd: OnRing before OnRlsd",
       .inject = [](Rig& r) { r.dev().OverrideModemLines(MS_RING_ON | MS_RLSD_ON, MS_RING_ON | MS_RLSD_ON); },
       .expected = {"mask:0x120", "ring", "rlsd"}},
      {.name = "rxchar with err: counting the bytes clears the errors, no OnError",
       .inject =
           [](Rig& r) {
             r.dev().InjectLineError(CE_FRAME);
             r.dev().InjectRx("xy");
           },
       .expected = {"rx:2", "mask:0x80"}},
      {.name = "err alone with a framing error: OnError with CE_FRAME",
       .inject = [](Rig& r) { r.dev().InjectLineError(CE_FRAME); },
       .expected = {"mask:0x80", "error:0x8"}},
      {.name = "err with no error pending: no OnError",
       .inject = [](Rig& r) { r.dev().InjectEvents(EV_ERR); },
       .expected = {"mask:0x80"}},
      {.name = "rxchar for bytes already read: nothing fires",
       .inject =
           [](Rig& r) {
             r.dev().InjectRx("zz");
             EXPECT_EQ(r.comm().ReceiveString(), "zz");
           },
       .expected = {}},
      {.name = "OnError raises: the later handlers of the wake-up still fire",
       .inject =
           [](Rig& r) {
             r.dev().InjectLineError(CE_FRAME);
             r.dev().OverrideModemLines(MS_CTS_ON, MS_CTS_ON);
           },
       .expected = {"mask:0x88", "error:0x8", "cts"},
       .raises = {{"error", 1}},
       .appMessages = {"error failed"},
       .senderIsComponent = true},
      {.name = "OnCts raises: OnDsr of that wake-up is skipped, the next wake-up is whole",
       .inject = [ctsDsr](Rig& r) { r.dev().OverrideModemLines(ctsDsr, ctsDsr); },
       .expected = {"mask:0x18", "cts"},
       .raises = {{"cts", 1}},
       .appMessages = {"cts failed"},
       .senderIsComponent = false,
       .next = [ctsDsr](Rig& r) { r.dev().OverrideModemLines(ctsDsr, 0); },
       .nextExpected = {"wake", "mask:0x18", "cts", "dsr"}},
  };
  for (const WakeCase& c : cases) {
    SCOPED_TRACE(c.name);
    commtest::AppExceptions app;
    Rig rig(kAllEvents, false);
    rig.raises = c.raises;
    rig.comm().Open();
    rig.once["rx"] = [&rig, &c] { c.inject(rig); };

    // Not pumped yet: the byte's hand-over waits for us.
    ASSERT_EQ(rig.dev().InjectRx("P"), 1u);
    Log expected{"wake", "rx:1", "wake"};
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    commtest::PumpUntil([&] { return rig.log.size() >= expected.size(); }, 3000);
    commtest::PumpFor(200);  // nothing more may come
    EXPECT_EQ(rig.log, expected);

    ASSERT_EQ(app.entries.size(), c.appMessages.size());
    for (std::size_t i = 0; i < app.entries.size(); ++i) {
      EXPECT_EQ(app.entries[i].message, c.appMessages[i]);
      if (c.senderIsComponent) {
        EXPECT_EQ(app.entries[i].sender, &rig.comm());
      } else {
        EXPECT_NE(dynamic_cast<TThread*>(app.entries[i].sender), nullptr) << "sender is not the event thread";
      }
    }

    if (c.next) {
      rig.log.clear();
      c.next(rig);
      commtest::PumpUntil([&] { return rig.log.size() >= c.nextExpected.size(); }, 3000);
      commtest::PumpFor(200);
      EXPECT_EQ(rig.log, c.nextExpected);
      EXPECT_EQ(app.entries.size(), c.appMessages.size()) << "the next wake-up raised too";
    }
    rig.comm().Close();
  }
}

// HandleEvents on its own: the order of all its checks, EV_RXCHAR ignored,
// and OnError only for line errors that are really pending. No thread runs
// (DirectWrite, no monitored events), so nothing else reads the errors.
TEST_F(comm_dispatch, HandleEventsOrderAndPendingErrors) {
  struct Case {
    const char* name;
    DWORD pendingErrors;
    DWORD mask;
    Log expected;
  };
  const Case cases[] = {
      {"every bit, a framing error pending", CE_FRAME, 0x1FFF,
       {"error:0x8", "rxflag", "cts", "dsr", "ring", "rlsd", "txempty", "break", "perr", "rx80full", "event1",
        "event2"}},
      {"EV_ERR with two errors pending", CE_OVERRUN | CE_RXPARITY, EV_ERR, {"error:0x6"}},
      {"EV_ERR with nothing pending", 0, EV_ERR, {}},
      {"EV_RXCHAR alone is not HandleEvents' business", CE_FRAME, EV_RXCHAR, {}},
      {"empty mask", CE_FRAME, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(TVaCommEvents{}, true);
    rig.comm().Open();
    EXPECT_FALSE(rig.comm().EventThreadRunning());
    EXPECT_FALSE(rig.comm().WriteThreadRunning());
    EXPECT_EQ(platform::RunningThreadCount(), threads0_) << "a port with nothing to watch runs no thread";
    if (c.pendingErrors != 0) rig.dev().InjectLineError(c.pendingErrors);
    rig.comm().CallHandleEvents(c.mask);
    EXPECT_EQ(rig.log, c.expected);
    rig.comm().Close();
  }
}

// Close while the event thread waits: it ends without handing anything to
// the main thread, not even an empty wake-up for the display.
TEST_F(comm_dispatch, StopWhileWaitingDispatchesNothing) {
  for (const bool direct : {false, true}) {
    SCOPED_TRACE(direct ? "direct writes" : "queued writes");
    Rig rig(kAllEvents, direct);
    rig.comm().Open();
    ASSERT_TRUE(rig.comm().EventThreadRunning());
    commtest::PumpFor(150);
    rig.comm().Close();
    commtest::PumpFor(300);
    EXPECT_TRUE(commtest::WaitForThreadCount(threads0_, 3000));
    EXPECT_EQ(rig.log, Log{});
  }
}

// A driver that cannot watch the port ends every wait at once with nothing
// to report. Each such wake-up is still handed over (the display hears of
// it), but the event thread spaces them out instead of spinning, and what
// arrives meanwhile is still reported.
TEST_F(comm_dispatch, WaitsEndingWithNothingAreSpacedOut) {
  const std::string name = commtest::UniqueLoop();
  platform::VirtualDevice dev = platform::VirtualDevice::Get(name);
  Log log;
  LogDisplay display(&log);
  TVaComm comm(nullptr);
  comm.SetDeviceName(name);
  comm.SetMonitorEvents(kAllEvents);
  comm.SetDisplay(&display);
  std::string got;
  comm.SetOnRxChar([&](TObject*, int) { got += comm.ReceiveString(); });
  dev.BlindWaits(true);
  comm.Open();

  const double cpu0 = commtest::ProcessCpuMs();
  commtest::PumpFor(3000);
  const double cpu = commtest::ProcessCpuMs() - cpu0;
  const std::size_t wakeUps = log.size();
  std::printf("  waits ending with nothing, 3 s: %zu wake-ups, CPU %.1f ms\n", wakeUps, cpu);
  EXPECT_GE(wakeUps, 3u) << "empty wake-ups are handed over";
  // 3 at once, then pauses of 10, 20, 40 ... ms up to a second: about 10.
  EXPECT_LE(wakeUps, 20u) << "the event thread does not space out empty wake-ups";
  EXPECT_LT(cpu, 150.0) << "a thread keeps a processor busy";
  EXPECT_EQ(got, "");

  // Bytes that arrive during a pause are reported at the next wait, at most
  // a pause (a second) later.
  ASSERT_EQ(dev.InjectRx("late"), 4u);
  EXPECT_TRUE(commtest::PumpUntil([&] { return got == "late"; }, 2500)) << got;

  // A wake-up with something to report ends the pauses: the next bytes come
  // at once.
  dev.BlindWaits(false);
  commtest::PumpFor(1100);  // the pause under way ends
  got.clear();
  const double t0 = commtest::NowMs();
  ASSERT_EQ(dev.InjectRx("now"), 3u);
  EXPECT_TRUE(commtest::PumpUntil([&] { return got == "now"; }, 2000)) << got;
  EXPECT_LT(commtest::NowMs() - t0, 500.0) << "reported after a pause";
  comm.Close();
}

// The write thread hands EV_TXEMPTY over itself, whatever MonitorEvents
// holds; the event thread runs only when a monitored event is left after
// EV_TXEMPTY has been taken out for queued writing.
TEST_F(comm_dispatch, TxEmptyComesFromTheWriteThreadWhateverIsMonitored) {
  struct Case {
    const char* name;
    TVaCommEvents events;
    DWORD mask;
  };
  const Case cases[] = {
      {"nothing monitored", TVaCommEvents{}, 0},
      {"only ceTxEmpty", TVaCommEvents{ceTxEmpty}, 0},
      {"only ceRxChar", TVaCommEvents{ceRxChar}, EV_RXCHAR},
      {"the defaults", TVaCommEvents{ceError, ceRxChar, ceTxEmpty}, EV_RXCHAR | EV_ERR},
      {"everything", kAllEvents, 0x1FFF & ~EV_TXEMPTY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.events, false);
    rig.comm().Open();
    EXPECT_EQ(rig.comm().EventMask(), c.mask);
    EXPECT_EQ(rig.dev().EventMask(), c.mask);
    const bool eventThread = c.mask != 0;
    EXPECT_EQ(rig.comm().EventThreadRunning(), eventThread);
    EXPECT_TRUE(rig.comm().WriteThreadRunning());
    EXPECT_EQ(platform::RunningThreadCount(), threads0_ + 1 + (eventThread ? 1 : 0));

    EXPECT_TRUE(rig.comm().SendString("abc"));
    EXPECT_TRUE(commtest::PumpUntil([&] { return rig.Count("txempty") > 0; }, 3000));
    commtest::PumpFor(200);
    EXPECT_EQ(rig.Count("txempty"), 1) << "one drained queue, one OnTxEmpty";
    EXPECT_EQ(rig.Count("mask:0x4"), 1);
    if (!eventThread) {
      EXPECT_EQ(rig.Count("wake"), 0);
    }
    rig.comm().Close();
  }
}

}  // namespace
