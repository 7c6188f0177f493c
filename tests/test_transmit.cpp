// The transmit path of the port component on the virtual devices: room in
// the write queue, the wait for it (time-out, CPU), zero-byte and partial
// writes and OnTxEmpty, a direct write that the device never finishes, a
// queued write that fails, and sends on a closed port.
//
// Most cases send on end "a" of a null-modem cable and watch end "b" through
// a raw handle. With b's input queue full, nothing leaves a: the write
// queue's fill level then stays where the test puts it, and reading k bytes
// at b lets exactly k bytes through. With a's writes limited to one byte,
// every byte that leaves is one completed write, so the level falls one by
// one as the write thread takes the bytes off the queue.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "VaComm.h"
#include "comm_harness.h"
#include "kernel.h"
#include "threads.h"
#include "virtual_device.h"

namespace {

using commtest::NowMs;
using commtest::RandomBytes;

const char kBufferFull[] = "Output buffer is full. Please check comm status.";

// Logs the masks handed to HandleEvents, from either thread.
class MaskProbe : public TVaComm {
 public:
  MaskProbe() : TVaComm(nullptr) {}
  std::vector<DWORD> masks;

 protected:
  void HandleEvents(DWORD Mask) override {
    masks.push_back(Mask);
    TVaComm::HandleEvents(Mask);
  }
};

class comm_transmit : public commtest::LeakCheckedTest {
 protected:
  static void Configure(TVaComm& comm, const std::string& device, bool direct, int writeTimeout) {
    comm.SetDeviceName(device);
    comm.SetMonitorEvents(TVaCommEvents{});
    comm.SetDirectWrite(direct);
    comm.Buffers()->SetWriteTimeout(writeTimeout);
  }
};

// Room in the queue (capacity 2048, the default WriteSize): a block that
// fits is taken at once; otherwise the send waits until the level plus the
// block is below the capacity (strictly), or fails after WriteTimeout. The
// wait sleeps: it costs (almost) no CPU.
TEST_F(comm_transmit, QueuedSendTakesWhatFitsAndWaitsWithoutSpinning) {
  struct Case {
    const char* name;
    int queued;       // held in the queue before the block is offered
    int block;
    int drainTo;      // -1: the level stays; else it falls to this ...
    int drainAfterMs; // ... this long after the block was offered
    bool taken;
  };
  const int kTimeout = 1000;
  const Case cases[] = {
      {"48 queued: 2000 taken at once", 48, 2000, -1, 0, true},
      {"empty: 2048 taken at once", 0, 2048, -1, 0, true},
      {"1 queued: 2047 fills the queue exactly, at once", 1, 2047, -1, 0, true},
      {"49 queued: 2000 waits, taken when the level is 47", 49, 2000, 47, 250, true},
      {"49 queued: 2000 still refused at level 48", 49, 2000, 48, 100, false},
      {"1 queued: 2048 refused even though the queue drains", 1, 2048, 0, 100, false},
      {"larger than the queue: refused", 0, 2049, -1, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string stem = commtest::UniquePair();
    commtest::RawPort remote(stem + "b");
    ASSERT_TRUE(remote.ok());
    const std::string filler(4096, 'f');
    ASSERT_EQ(platform::VirtualDevice::Get(stem + "b").InjectRx(filler), 4096u) << "remote end not full";
    platform::VirtualDevice local = platform::VirtualDevice::Get(stem + "a");
    local.SetWireCapacity(0);  // a write waits for room at b: the level stays exact
    local.LimitWrites(1);

    TVaComm comm(nullptr);
    Configure(comm, stem + "a", false, kTimeout);
    comm.Open();
    ASSERT_EQ(comm.Buffers()->WriteSize(), 2048);

    const std::string queued(std::size_t(c.queued), 'q');
    const std::string block = RandomBytes(std::size_t(c.block), unsigned(c.block + c.queued));
    ASSERT_EQ(comm.SendBytes(queued.data(), c.queued), c.queued);

    std::string drained;
    std::thread drainer;
    if (c.drainTo >= 0) {
      drainer = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(c.drainAfterMs));
        drained = remote.Read(DWORD(c.queued - c.drainTo));
      });
    }
    std::string error;
    std::int32_t sent = -1;
    const double cpu0 = commtest::ProcessCpuMs();
    const double t0 = NowMs();
    try {
      sent = comm.SendBytes(block.data(), c.block);
    } catch (const EVaCommError& e) {
      error = e.what();
    }
    const double elapsed = NowMs() - t0;
    const double cpu = commtest::ProcessCpuMs() - cpu0;
    if (drainer.joinable()) drainer.join();
    std::printf("  %-55s %7.1f ms, CPU %5.1f ms\n", c.name, elapsed, cpu);

    if (c.taken) {
      EXPECT_EQ(sent, c.block);
      EXPECT_EQ(error, "");
      if (c.drainTo < 0) {
        EXPECT_LT(elapsed, kTimeout - 300.0) << "not taken at once";
      } else {
        EXPECT_GE(elapsed, c.drainAfterMs - 5.0) << "taken before the room was there";
        EXPECT_LT(elapsed, double(kTimeout)) << "waited into the time-out";
      }
    } else {
      EXPECT_EQ(error, kBufferFull);
      EXPECT_GE(elapsed, kTimeout - 5.0) << "gave up before WriteTimeout";
      EXPECT_LT(elapsed, kTimeout + 1500.0);
    }
    EXPECT_LT(cpu, 100.0) << "the wait for room keeps a processor busy";

    // Let everything through: b gets the filler, then exactly what the
    // sends accepted, in order; nothing of a refused block.
    local.LimitWrites(0);
    const std::string expected = filler + queued + (c.taken ? block : std::string());
    std::string got = drained;
    commtest::PumpUntil(
        [&] {
          got += remote.ReadAll();
          return got.size() >= expected.size();
        },
        5000);
    commtest::PumpFor(100);
    got += remote.ReadAll();
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "bytes lost, doubled or out of order";
    comm.Close();
  }
}

// A zero-byte send queues nothing, yet the thread writes the empty queue and
// hands over exactly one EV_TXEMPTY.
TEST_F(comm_transmit, ZeroByteQueuedSendGivesOneTxEmpty) {
  struct Case {
    const char* name;
    bool (*send)(TVaComm&);
  };
  const Case cases[] = {
      {"SendBytes of 0 bytes", [](TVaComm& c) { return c.SendBytes("x", 0) == 0; }},
      {"SendString of the empty string", [](TVaComm& c) { return c.SendString(""); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = commtest::UniqueLoop();
    TVaComm comm(nullptr);
    Configure(comm, name, false, 1000);
    int txEmpty = 0;
    comm.SetOnTxEmpty([&](TObject*) { ++txEmpty; });
    comm.Open();
    EXPECT_TRUE(c.send(comm));
    EXPECT_TRUE(commtest::PumpUntil([&] { return txEmpty > 0; }, 3000));
    commtest::PumpFor(300);
    EXPECT_EQ(txEmpty, 1);
    EXPECT_EQ(comm.BytesWaiting(), 0) << "a zero-byte send put bytes on the wire";
    comm.Close();
  }
}

// Writes that complete with part of their bytes: the rest stays at the
// front of the queue and goes next; OnTxEmpty comes once, after the last
// byte. b's small input queue lets bytes through only as fast as the test
// reads them, so an early OnTxEmpty would see bytes still missing.
TEST_F(comm_transmit, PartialWritesKeepTheRestAndTxEmptyWaitsForAll) {
  const std::string stem = commtest::UniquePair();
  commtest::RawPort remote(stem + "b", 256);
  ASSERT_TRUE(remote.ok());
  platform::VirtualDevice::Get(stem + "a").SetWireCapacity(0);
  platform::VirtualDevice::Get(stem + "a").LimitWrites(100);

  TVaComm comm(nullptr);
  Configure(comm, stem + "a", false, 1000);
  std::string got;
  std::vector<std::size_t> deliveredAtTxEmpty;
  comm.SetOnTxEmpty([&](TObject*) { deliveredAtTxEmpty.push_back(got.size() + remote.InQueue()); });
  comm.Open();

  const std::string payload = RandomBytes(1000, 7);
  ASSERT_EQ(comm.SendBytes(payload.data(), 1000), 1000);
  commtest::PumpUntil(
      [&] {
        got += remote.ReadAll();
        return got.size() >= payload.size() && !deliveredAtTxEmpty.empty();
      },
      5000);
  commtest::PumpFor(200);
  got += remote.ReadAll();
  EXPECT_TRUE(got == payload) << "got " << got.size() << " bytes, not the 1000 sent in order";
  EXPECT_EQ(deliveredAtTxEmpty, std::vector<std::size_t>{1000}) << "OnTxEmpty before all bytes were out, or twice";
  comm.Close();
}

// A direct write that the device does not finish within WriteTimeout returns
// 0, and the device no longer holds the caller's buffer: once stalled
// writes go on, nothing of it reaches the remote end (under AddressSanitizer
// a device still reading the freed buffer is reported).
TEST_F(comm_transmit, StalledDirectWriteGivesUpAndLetsGoOfTheBuffer) {
  const std::string stem = commtest::UniquePair();
  commtest::RawPort remote(stem + "b");
  ASSERT_TRUE(remote.ok());
  platform::VirtualDevice local = platform::VirtualDevice::Get(stem + "a");

  TVaComm comm(nullptr);
  Configure(comm, stem + "a", true, 300);
  comm.Open();
  local.StallWrites(true);
  {
    auto buffer = std::make_unique<std::vector<char>>(1000, 'S');
    const double t0 = NowMs();
    EXPECT_EQ(comm.SendBytes(buffer->data(), 1000), 0);
    const double elapsed = NowMs() - t0;
    EXPECT_GE(elapsed, 295.0);
    EXPECT_LT(elapsed, 1500.0);
    std::fill(buffer->begin(), buffer->end(), 'X');  // what a late device would send
  }
  local.StallWrites(false);
  commtest::PumpFor(100);
  EXPECT_EQ(remote.InQueue(), 0u) << "the abandoned write went on";

  EXPECT_TRUE(comm.SendString("after"));
  EXPECT_EQ(remote.ReadAll(), "after");
  comm.Close();
}

// A queued write that fails at once hands EV_ERR to the component each time
// (OnError only while line errors are pending) and is tried again, backing
// off, until the bytes are through. No event thread runs, so the framing
// error waits for the write thread's first EV_ERR.
TEST_F(comm_transmit, FailingQueuedWriteReportsAndRetries) {
  const std::string stem = commtest::UniquePair();
  commtest::RawPort remote(stem + "b");
  ASSERT_TRUE(remote.ok());
  platform::VirtualDevice local = platform::VirtualDevice::Get(stem + "a");

  MaskProbe comm;
  Configure(comm, stem + "a", false, 1000);
  std::vector<int> errors;
  int txEmpty = 0;
  comm.SetOnError([&](TObject*, int Errors) { errors.push_back(Errors); });
  comm.SetOnTxEmpty([&](TObject*) { ++txEmpty; });
  commtest::AppExceptions app;
  comm.Open();
  local.InjectLineError(CE_FRAME);
  local.FailWrites(ERROR_GEN_FAILURE, 3);

  ASSERT_TRUE(comm.SendString("hello"));
  std::string got;
  commtest::PumpUntil(
      [&] {
        got += remote.ReadAll();
        return got.size() >= 5 && txEmpty > 0;
      },
      5000);
  commtest::PumpFor(200);
  got += remote.ReadAll();
  EXPECT_EQ(got, "hello");
  EXPECT_EQ(comm.masks, (std::vector<DWORD>{EV_ERR, EV_ERR, EV_ERR, EV_TXEMPTY}));
  EXPECT_EQ(errors, std::vector<int>{int(CE_FRAME)}) << "OnError only while the framing error was pending";
  EXPECT_EQ(txEmpty, 1);
  EXPECT_TRUE(app.entries.empty());
  comm.Close();
}

// On a closed port nothing is sent and nothing is raised, by either path,
// whether the port was never open or has been closed.
TEST_F(comm_transmit, ClosedPortSendsNothing) {
  for (const bool direct : {false, true}) {
    for (const bool wasOpen : {false, true}) {
      SCOPED_TRACE(std::string(direct ? "direct" : "queued") + (wasOpen ? ", closed after use" : ", never opened"));
      const std::string name = commtest::UniqueLoop();
      TVaComm comm(nullptr);
      Configure(comm, name, direct, 1000);
      if (wasOpen) {
        comm.Open();
        comm.Close();
      }
      ASSERT_FALSE(comm.Active());
      EXPECT_TRUE(comm.SendString(""));
      EXPECT_FALSE(comm.SendString("x"));
      EXPECT_EQ(comm.SendBytes("abc", 3), 0);
      EXPECT_FALSE(platform::VirtualDevice::Get(name).IsOpen()) << "the device is still open";
    }
  }
}

}  // namespace

namespace {

// Writes that reach a receiver whose input queue is full wait on the wire;
// later writes queue up behind them there. When the receiver reads, every
// byte arrives, in the order written.
TEST_F(comm_transmit, WritesBehindAFullReceiverWaitOnTheWireInOrder) {
  const std::string stem = commtest::UniquePair();
  commtest::RawPort a(stem + "a");
  commtest::RawPort b(stem + "b", 1024);
  ASSERT_TRUE(a.ok() && b.ok());
  const std::string sent = RandomBytes(10 * 512, 41);
  for (std::size_t i = 0; i < sent.size(); i += 512) ASSERT_EQ(a.Write(sent.substr(i, 512)), 512u);
  EXPECT_EQ(b.InQueue(), 1024u);
  std::string got;
  for (int i = 0; i < 100 && got.size() < sent.size(); ++i) got += b.Read(300);
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent) << "bytes lost or out of order on the wire";
}

}  // namespace
