// Faults under an open port, on the virtual devices: the device vanishing in
// the middle of a transfer (both write paths), a write that never completes,
// a flood that overflows the input queue, handlers that raise in every
// event, and Close called from inside handlers.
//
// In every case the process stays responsive (each call returns in bounded
// time, the watchdog ends a deadlock), nothing that the device delivered
// before the fault is lost or altered, and the test ends with as many
// threads, handles and descriptors as it began with.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "VaComm.h"
#include "comm_harness.h"
#include "threads.h"
#include "virtual_device.h"

namespace {

using commtest::kAllEvents;
using commtest::NowMs;
using commtest::RandomBytes;

// got is exactly the beginning of sent.
::testing::AssertionResult IsPrefix(const std::string& got, const std::string& sent) {
  if (got.size() > sent.size()) return ::testing::AssertionFailure() << got.size() << " bytes, more than sent";
  for (std::size_t i = 0; i < got.size(); ++i)
    if (got[i] != sent[i]) {
      // Where the rest of got is found in sent tells a gap from a repeat.
      const std::size_t at = sent.find(got.substr(i, 64));
      return ::testing::AssertionFailure() << "byte " << i << " of " << got.size() << " differs; what follows is at "
                                           << (at == std::string::npos ? std::string("no place") : std::to_string(at))
                                           << " of what was sent";
    }
  return ::testing::AssertionSuccess();
}

class comm_faults : public commtest::LeakCheckedTest {};

// The local end of a null-modem pair vanishes while a write to it is in
// flight and while the remote end is sending to it. The wire toward the remote end
// holds nothing, so every byte a write reports as written is in the remote
// end's queue: the remote end must have all of them, in order. What the local
// end received is exactly the beginning of what the remote end sent.
TEST_F(comm_faults, DeviceVanishingMidTransferKeepsWhatWasDelivered) {
  for (const bool direct : {true, false}) {
    SCOPED_TRACE(direct ? "direct writes" : "queued writes");
    commtest::Watchdog dog(60, direct ? "vanish, direct" : "vanish, queued");
    const std::string stem = commtest::UniquePair();
    platform::VirtualDevice nearDev = platform::VirtualDevice::Get(stem + "a");
    nearDev.SetWireCapacity(0);
    commtest::RawPort remote(stem + "b", 4096);
    ASSERT_TRUE(remote.ok());

    commtest::AppExceptions exceptions;
    TVaComm local(nullptr);
    local.SetDeviceName(stem + "a");
    local.SetMonitorEvents(kAllEvents);
    local.SetDirectWrite(direct);
    local.Buffers()->SetWriteSize(16384);
    local.Buffers()->SetWriteTimeout(300);
    std::string nearGot;
    local.SetOnRxChar([&](TObject*, int) { nearGot += local.ReceiveString(); });
    local.Open();

    const std::string out = RandomBytes(4 << 20, direct ? 1 : 2);
    const std::string in = RandomBytes(1 << 20, direct ? 3 : 4);
    constexpr std::size_t kVanishAfter = 256 * 1024;

    // The remote end: drains what arrives, sends its own stream in pieces, and
    // pulls the local device once enough has arrived.
    std::mutex farLock;
    std::string farGot;
    std::atomic<bool> vanished{false}, stop{false};
    std::thread farThread([&] {
      std::size_t sentIn = 0;
      while (!stop) {
        const std::string chunk = remote.Read(4096);
        if (sentIn < in.size()) sentIn += remote.Write(in.substr(sentIn, 512));
        std::size_t total;
        {
          std::lock_guard<std::mutex> g(farLock);
          farGot += chunk;
          total = farGot.size();
        }
        if (!vanished && total >= kVanishAfter) {
          nearDev.Vanish();
          vanished = true;
        }
        if (chunk.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });

    // Send until the device is gone and a send has failed; then a few more,
    // each of which must come back in bounded time.
    std::size_t reported = 0, offset = 0;
    int failuresAfterVanish = 0;
    double slowestCallMs = 0;
    while (offset < out.size() && failuresAfterVanish < 3) {
      const std::size_t n = std::min<std::size_t>(8192, out.size() - offset);
      const double t0 = NowMs();
      std::int32_t took = 0;
      try {
        took = local.SendBytes(out.data() + offset, std::int32_t(n));
      } catch (const EVaCommError&) {
        took = -1;
      }
      slowestCallMs = std::max(slowestCallMs, NowMs() - t0);
      if (took > 0) {
        reported += std::size_t(took);
        offset += std::size_t(took);
      }
      if (vanished && took != std::int32_t(n)) ++failuresAfterVanish;
      platform::CheckSynchronize(0);
    }
    EXPECT_TRUE(vanished.load()) << "the transfer ended before the device vanished";
    EXPECT_LT(slowestCallMs, 2000) << "a send blocked the caller";

    commtest::PumpFor(200);
    const double c0 = NowMs();
    local.Close();
    EXPECT_LT(NowMs() - c0, 2000) << "Close hung on the vanished device";
    stop = true;
    farThread.join();

    std::lock_guard<std::mutex> g(farLock);
    std::printf("  %s: %zu bytes reported written, %zu arrived; %zu of %zu received back\n",
                direct ? "direct" : "queued", reported, farGot.size(), nearGot.size(), in.size());
    EXPECT_TRUE(IsPrefix(farGot, out));
    EXPECT_GE(farGot.size(), kVanishAfter);
    if (direct) {
      EXPECT_GE(farGot.size(), reported) << "bytes reported written never arrived";
    }
    EXPECT_TRUE(IsPrefix(nearGot, in));
    EXPECT_GT(nearGot.size(), 0u);
  }
}

// A device that goes right after its last bytes came in: OnRxChar still
// gets them, all of them, and the component raises nothing for them.
TEST_F(comm_faults, LastBytesBeforeTheDeviceWentAreReceived) {
  const std::string name = commtest::UniqueLoop();
  platform::VirtualDevice dev = platform::VirtualDevice::Get(name);
  commtest::AppExceptions exceptions;
  TVaComm comm(nullptr);
  comm.SetDeviceName(name);
  comm.SetMonitorEvents(kAllEvents);
  std::string got;
  int rxEvents = 0;
  comm.SetOnRxChar([&](TObject*, int count) {
    ++rxEvents;
    const std::string s = comm.ReceiveString();
    EXPECT_EQ(int(s.size()), count);
    got += s;
  });
  comm.Open();

  const std::string first = RandomBytes(1000, 11), last = RandomBytes(3000, 12);
  ASSERT_EQ(dev.InjectRx(first), first.size());
  ASSERT_TRUE(commtest::PumpUntil([&] { return got.size() == first.size(); }, 5000));
  // The last bytes and the end of the device, with no hand-over run between.
  ASSERT_EQ(dev.InjectRx(last), last.size());
  dev.Vanish();
  EXPECT_TRUE(commtest::PumpUntil([&] { return got.size() == first.size() + last.size(); }, 5000))
      << got.size() << " of " << first.size() + last.size() << " bytes received";
  commtest::PumpFor(100);
  EXPECT_TRUE(got == first + last) << "the bytes received differ from those that arrived";
  EXPECT_GE(rxEvents, 2);
  for (const auto& e : exceptions.entries) ADD_FAILURE() << "raised: " << e.message;
  comm.Close();
}

// A queued write that the device never completes: sends are taken until the
// write buffer is full, then refused after WriteTimeout; Close returns at
// once and cancels the stuck write; the next Open works normally.
TEST_F(comm_faults, WriteThatNeverCompletes) {
  commtest::Watchdog dog(30, "stalled queued write");
  const std::string name = commtest::UniqueLoop();
  platform::VirtualDevice dev = platform::VirtualDevice::Get(name);
  TVaComm comm(nullptr);
  comm.SetDeviceName(name);
  comm.SetDirectWrite(false);
  comm.Buffers()->SetWriteSize(1024);
  comm.Buffers()->SetWriteTimeout(200);
  std::string got;
  comm.SetOnRxChar([&](TObject*, int) { got += comm.ReceiveString(); });
  comm.Open();
  dev.StallWrites(true);

  int accepted = 0;
  std::string refusal;
  double refusedAfterMs = 0;
  for (int i = 0; i < 10 && refusal.empty(); ++i) {
    const double t0 = NowMs();
    try {
      if (comm.SendString(std::string(400, 'x'))) ++accepted;
    } catch (const EVaCommError& e) {
      refusal = e.what();
      refusedAfterMs = NowMs() - t0;
    }
  }
  EXPECT_GE(accepted, 2);
  EXPECT_EQ(refusal, "Output buffer is full. Please check comm status.");
  EXPECT_GE(refusedAfterMs, 190);
  EXPECT_LT(refusedAfterMs, 1500);

  const double c0 = NowMs();
  comm.Close();
  EXPECT_LT(NowMs() - c0, 1500) << "Close waited for the stuck write";
  EXPECT_TRUE(commtest::WaitForThreadCount(threads0_, 5000));

  dev.StallWrites(false);
  comm.Open();
  EXPECT_TRUE(comm.SendString("after"));
  EXPECT_TRUE(commtest::PumpUntil([&] { return got == "after"; }, 3000)) << "got: " << got;
  comm.Close();
}

// More bytes arrive at once than the input queue holds: the queue keeps the
// first ones exactly, the rest is counted lost, the status shows CE_RXOVER
// (once), the number of bytes waiting is the queue's size, and the port
// goes on receiving.
TEST_F(comm_faults, FloodOverflowsTheInputQueue) {
  const std::string name = commtest::UniqueLoop();
  platform::VirtualDevice dev = platform::VirtualDevice::Get(name);
  TVaComm comm(nullptr);
  comm.SetDeviceName(name);
  comm.Buffers()->SetReadSize(4096);
  comm.Open();
  ASSERT_EQ(dev.InQueueSize(), 4096u);

  const std::string flood = RandomBytes(100000, 7);
  dev.Flood(flood);
  TVaCommStatus status;
  comm.QueryStatus(status);
  EXPECT_EQ(status.Errors & CE_RXOVER, DWORD(CE_RXOVER));
  EXPECT_EQ(status.ComStat.cbInQue, 4096u);
  const std::string got = comm.ReceiveString();
  EXPECT_EQ(got.size(), 4096u);
  EXPECT_TRUE(got == flood.substr(0, 4096)) << "the kept bytes are not the first ones";
  std::printf("  %zu bytes flooded, %zu kept, %zu lost\n", flood.size(), got.size(), flood.size() - got.size());

  comm.QueryStatus(status);
  EXPECT_EQ(status.Errors, 0u) << "the overrun was reported twice";
  EXPECT_EQ(dev.InjectRx("still here"), 10u);
  EXPECT_EQ(comm.ReceiveString(), "still here");
  comm.Close();
}

// Every handler raises. Each event, raised on its own, reaches
// Application's exception handler exactly once with its own message; the
// port keeps working afterwards.
TEST_F(comm_faults, HandlersRaisingInEveryEvent) {
  commtest::Watchdog dog(60, "raising handlers");
  const std::string name = commtest::UniqueLoop();
  platform::VirtualDevice dev = platform::VirtualDevice::Get(name);
  commtest::AppExceptions exceptions;
  TVaComm comm(nullptr);
  comm.SetDeviceName(name);
  comm.SetMonitorEvents(kAllEvents);
  comm.SetDirectWrite(false);
  auto raise = [](const char* what) { return [what](TObject*) { throw EVaCommError(what); }; };
  comm.SetOnBreak(raise("break"));
  comm.SetOnCts(raise("cts"));
  comm.SetOnDsr(raise("dsr"));
  comm.SetOnRing(raise("ring"));
  comm.SetOnRlsd(raise("rlsd"));
  comm.SetOnRxFlag(raise("rxflag"));
  comm.SetOnTxEmpty(raise("txempty"));
  comm.SetOnPErr(raise("perr"));
  comm.SetOnRx80Full(raise("rx80full"));
  comm.SetOnEvent1(raise("event1"));
  comm.SetOnEvent2(raise("event2"));
  comm.SetOnError([](TObject*, int) { throw std::runtime_error("error"); });
  comm.SetOnRxChar([&](TObject*, int) {
    comm.ReceiveString();
    throw std::runtime_error("rxchar");
  });
  comm.Open();
  commtest::PumpFor(100);  // whatever Open itself brings (the initial lines)
  exceptions.entries.clear();

  struct Case {
    const char* expect;
    std::function<void()> raiseIt;
  };
  const std::vector<Case> cases = {
      {"rxchar", [&] { dev.InjectRx("r"); }},
      {"break", [&] { dev.InjectEvents(EV_BREAK); }},
      {"cts", [&] { dev.InjectEvents(EV_CTS); }},
      {"dsr", [&] { dev.InjectEvents(EV_DSR); }},
      {"ring", [&] { dev.InjectEvents(EV_RING); }},
      {"rlsd", [&] { dev.InjectEvents(EV_RLSD); }},
      {"rxflag", [&] { dev.InjectEvents(EV_RXFLAG); }},
      {"perr", [&] { dev.InjectEvents(EV_PERR); }},
      {"rx80full", [&] { dev.InjectEvents(EV_RX80FULL); }},
      {"event1", [&] { dev.InjectEvents(EV_EVENT1); }},
      {"event2", [&] { dev.InjectEvents(EV_EVENT2); }},
      {"error", [&] { dev.InjectLineError(CE_FRAME); }},
      // Sent by the write thread; the loop plug brings the byte back too.
      {"txempty", [&] { comm.SetOnRxChar([&](TObject*, int) { comm.ReceiveString(); }), comm.SendString("t"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expect);
    const std::size_t before = exceptions.entries.size();
    c.raiseIt();
    EXPECT_TRUE(commtest::PumpUntil([&] { return exceptions.entries.size() > before; }, 3000))
        << "the handler never raised";
    commtest::PumpFor(50);
    ASSERT_EQ(exceptions.entries.size(), before + 1);
    EXPECT_EQ(exceptions.entries.back().message, c.expect);
  }

  // Still working: bytes go round the plug and arrive.
  std::string got;
  comm.SetOnRxChar([&](TObject*, int) { got += comm.ReceiveString(); });
  comm.SetOnTxEmpty(nullptr);
  EXPECT_TRUE(comm.SendString("alive"));
  EXPECT_TRUE(commtest::PumpUntil([&] { return got == "alive"; }, 3000)) << "got: " << got;
  comm.Close();
}

// Close from inside a handler: the handler returns, no handler runs for the
// closed port afterwards (nor for what was already waiting), and the port
// opens again and works.
TEST_F(comm_faults, CloseFromInsideAHandler) {
  struct Case {
    const char* name;
    // Sets the handler that closes the port; returns the action that makes
    // it run.
    std::function<std::function<void()>(TVaComm&, platform::VirtualDevice&, const std::function<void()>&)> arm;
  };
  const std::vector<Case> cases = {
      {"OnRxChar",
       [](TVaComm& c, platform::VirtualDevice& d, const std::function<void()>& close) {
         c.SetOnRxChar([close](TObject*, int) { close(); });
         return [&d] { d.InjectRx("x"); };
       }},
      {"OnCts",
       [](TVaComm& c, platform::VirtualDevice& d, const std::function<void()>& close) {
         c.SetOnCts([close](TObject*) { close(); });
         return [&d] { d.InjectEvents(EV_CTS); };
       }},
      {"OnBreak",
       [](TVaComm& c, platform::VirtualDevice& d, const std::function<void()>& close) {
         c.SetOnBreak([close](TObject*) { close(); });
         return [&d] { d.InjectBreak(); };
       }},
      {"OnError",
       [](TVaComm& c, platform::VirtualDevice& d, const std::function<void()>& close) {
         c.SetOnError([close](TObject*, int) { close(); });
         return [&d] { d.InjectLineError(CE_RXPARITY); };
       }},
      {"OnTxEmpty",
       [](TVaComm& c, platform::VirtualDevice&, const std::function<void()>& close) {
         c.SetOnTxEmpty([close](TObject*) { close(); });
         return [&c] { c.SendString("q"); };
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    commtest::Watchdog dog(30, std::string("close inside ") + k.name);
    const std::string name = commtest::UniqueLoop();
    platform::VirtualDevice dev = platform::VirtualDevice::Get(name);
    TVaComm comm(nullptr);
    comm.SetDeviceName(name);
    comm.SetMonitorEvents(kAllEvents);
    comm.SetDirectWrite(false);
    int closes = 0, afterClose = 0;
    bool closed = false;
    const std::function<void()> close = [&] {
      ++closes;
      comm.Close();
      closed = true;
    };
    comm.SetOnRxChar([&](TObject*, int) {
      if (closed) ++afterClose;
      comm.ReceiveString();
    });
    comm.Open();
    commtest::PumpFor(50);
    const std::function<void()> trigger = k.arm(comm, dev, close);
    trigger();
    EXPECT_TRUE(commtest::PumpUntil([&] { return closed; }, 3000)) << "the handler never ran";
    EXPECT_FALSE(comm.Active());
    // Anything the device still has for the closed port goes nowhere.
    dev.InjectRx("late");
    commtest::PumpFor(100);
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(afterClose, 0);
    EXPECT_TRUE(commtest::WaitForThreadCount(threads0_, 5000));

    // Open again with plain handlers: it works.
    std::string got;
    comm.SetOnRxChar([&](TObject*, int) { got += comm.ReceiveString(); });
    comm.SetOnCts(nullptr);
    comm.SetOnBreak(nullptr);
    comm.SetOnError(nullptr);
    comm.SetOnTxEmpty(nullptr);
    comm.Open();
    EXPECT_TRUE(comm.SendString("again"));
    EXPECT_TRUE(commtest::PumpUntil([&] { return got.find("again") != std::string::npos; }, 3000)) << got;
    comm.Close();
  }
}

}  // namespace
