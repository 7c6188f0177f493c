// Bulk transfer through the real tty backend: the component on the slave
// side of a pseudo-terminal, the test on the master side. 16 MiB of random
// bytes (fixed seed), in blocks of random size (1..4096), in each direction
// and with each write path, must arrive byte for byte: nothing lost, doubled
// or reordered.
//
//   component -> master: the test sends (direct writes, or the write queue
//     with "Output buffer is full" taken as flow control: pump, send again);
//     a thread reads the master.
//   master -> component: a thread writes the master; the component receives
//     through OnRxChar + ReceiveString while the test pumps. In the slow
//     case the handler takes longer than a hand-over may wait now and then,
//     so that the reading of the stream passes between the thread waiting
//     for the event and the port's service thread, and back.
//
// VA_STRESS_BYTES overrides the amount (for slow sanitizer runs); the
// default is 16 MiB.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "VaComm.h"
#include "comm_harness.h"
#include "comm_test_helpers.h"
#include "threads.h"

namespace {

using commtest::NowMs;

constexpr std::size_t kDefaultBytes = 16u << 20;
constexpr int kStallMs = 20000;  // no progress for this long: give up

std::size_t StressBytes() { return std::size_t(commtest::EnvInt("VA_STRESS_BYTES", int(kDefaultBytes))); }

// The bytes to move and the block sizes to move them in.
struct Stream {
  std::vector<std::uint8_t> data;
  std::vector<std::size_t> blocks;
};

Stream MakeStream(std::size_t n, unsigned seed) {
  Stream s;
  std::mt19937 rng(seed);
  s.data.resize(n);
  for (auto& b : s.data) b = std::uint8_t(rng());
  std::uniform_int_distribution<std::size_t> size(1, 4096);
  for (std::size_t done = 0; done < n;) {
    const std::size_t len = std::min(size(rng), n - done);
    s.blocks.push_back(len);
    done += len;
  }
  return s;
}

// Compares what arrives with what was sent, as it arrives.
class Checker {
 public:
  explicit Checker(const std::vector<std::uint8_t>& expected) : expected_(expected) {}
  void Take(const std::uint8_t* p, std::size_t n) {
    const std::size_t at = got_.load();
    if (mismatch_ < 0) {
      if (at + n > expected_.size()) {
        mismatch_ = std::int64_t(std::min(at, expected_.size()));
      } else if (std::memcmp(p, expected_.data() + at, n) != 0) {
        std::size_t i = 0;
        while (p[i] == expected_[at + i]) ++i;
        mismatch_ = std::int64_t(at + i);
      }
    }
    got_.store(at + n);
  }
  std::size_t got() const { return got_.load(); }
  std::int64_t mismatch() const { return mismatch_; }  // read after the taker stopped

 private:
  const std::vector<std::uint8_t>& expected_;
  std::atomic<std::size_t> got_{0};
  std::int64_t mismatch_ = -1;
};

enum class Direction { Out, In };

struct StressCase {
  const char* name;
  Direction direction;
  bool direct;
  int slowEvery = 0;  // receiving: every n-th OnRxChar takes kSlowHandlerMs
};

constexpr int kSlowHandlerMs = 5;

// Shown in test names as just its name.
void PrintTo(const StressCase& c, std::ostream* os) { *os << c.name; }

class pty_stress : public ::testing::TestWithParam<StressCase> {
 protected:
  void SetUp() override {
    threads0_ = platform::RunningThreadCount();
    handles0_ = platform::OpenHandleCount();
  }
  void TearDown() override {
    EXPECT_TRUE(commtest::WaitForThreadCount(threads0_, 5000));
    EXPECT_EQ(platform::OpenHandleCount(), handles0_) << "handles leaked";
  }
  int threads0_ = 0;
  std::size_t handles0_ = 0;
};

void SendAll(TVaComm& comm, const Stream& s, const Checker& far, int& fullRetries) {
  const char kBufferFull[] = "Output buffer is full. Please check comm status.";
  std::size_t at = 0;
  for (const std::size_t len : s.blocks) {
    platform::CheckSynchronize(0);
    const void* p = s.data.data() + at;
    if (comm.DirectWrite()) {
      const std::int32_t n = comm.SendBytes(p, std::int32_t(len));
      if (n != std::int32_t(len)) {
        ADD_FAILURE() << "direct write of " << len << " bytes at offset " << at << " wrote " << n;
        return;
      }
    } else {
      const double start = NowMs();
      for (;;) {
        try {
          ASSERT_EQ(comm.SendBytes(p, std::int32_t(len)), std::int32_t(len));
          break;
        } catch (const EVaCommError& e) {
          ASSERT_STREQ(e.what(), kBufferFull);
          ++fullRetries;
          platform::CheckSynchronize(20);
          if (NowMs() - start > kStallMs) {
            ADD_FAILURE() << "no room for " << kStallMs << " ms at offset " << at << ", " << far.got()
                          << " bytes arrived";
            return;
          }
        }
      }
    }
    at += len;
  }
}

TEST_P(pty_stress, RandomBlocksArriveByteForByte) {
  const StressCase& c = GetParam();
  const std::size_t total = StressBytes();
  const Stream s = MakeStream(total, c.direction == Direction::Out ? 0x5EED0u : 0x5EED1u);
  vatest::Pty master;  // raw before the slave is opened by anyone
  ASSERT_TRUE(master.ok()) << "no pseudo-terminal: " << std::strerror(errno);
  ::fcntl(master.master(), F_SETFL, ::fcntl(master.master(), F_GETFL) | O_NONBLOCK);

  Checker checker(s.data);
  std::atomic<bool> stop{false};
  TVaComm comm(nullptr);
  comm.SetDeviceName(master.slave());
  comm.SetDirectWrite(c.direct);
  comm.Buffers()->SetWriteSize(16384);  // room for the largest block
  // A queue that takes whole batches of a stream, as a fast reader's would.
  if (c.slowEvery > 0) comm.Buffers()->SetReadSize(65536);
  comm.Buffers()->SetWriteTimeout(c.direct ? 10000 : 500);
  int calls = 0;
  if (c.direction == Direction::In) {
    comm.SetOnRxChar([&](TObject*, int) {
      if (c.slowEvery > 0 && ++calls % c.slowEvery == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(kSlowHandlerMs));
      const std::string chunk = comm.ReceiveString();
      checker.Take(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size());
    });
  }
  comm.Open();

  std::thread peer;
  if (c.direction == Direction::Out) {
    // Reads the master until everything came or we are told to stop.
    peer = std::thread([&] {
      std::vector<std::uint8_t> buf(65536);
      while (!stop.load()) {
        pollfd p{master.master(), POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = ::read(master.master(), buf.data(), buf.size());
        if (n > 0) checker.Take(buf.data(), std::size_t(n));
      }
    });
  } else {
    peer = std::thread([&] {
      std::size_t at = 0;
      for (const std::size_t len : s.blocks) {
        std::size_t done = 0;
        while (done < len && !stop.load()) {
          const ssize_t n = ::write(master.master(), s.data.data() + at + done, len - done);
          if (n > 0) {
            done += std::size_t(n);
          } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            return;
          } else {
            pollfd p{master.master(), POLLOUT, 0};
            ::poll(&p, 1, 100);
          }
        }
        at += len;
      }
    });
  }

  const double t0 = NowMs();
  int fullRetries = 0;
  if (c.direction == Direction::Out) SendAll(comm, s, checker, fullRetries);
  // Wait for the rest, as long as bytes keep coming.
  std::size_t last = 0;
  double lastProgress = NowMs();
  while (checker.got() < total && NowMs() - lastProgress < kStallMs) {
    platform::CheckSynchronize(20);
    if (checker.got() != last) {
      last = checker.got();
      lastProgress = NowMs();
    }
  }
  const double seconds = (NowMs() - t0) / 1000.0;
  commtest::PumpFor(200);  // anything beyond the total would show now
  stop = true;
  peer.join();
  comm.Close();

  std::printf("  %s: %zu bytes in %zu blocks, %.2f s (%.1f MiB/s), %d full-queue retries\n", c.name, checker.got(),
              s.blocks.size(), seconds, double(checker.got()) / (1 << 20) / seconds, fullRetries);
  EXPECT_EQ(checker.got(), total) << "bytes lost or doubled";
  EXPECT_EQ(checker.mismatch(), -1) << "first wrong byte at offset " << checker.mismatch();
}

INSTANTIATE_TEST_SUITE_P(Paths, pty_stress,
                         ::testing::Values(StressCase{"OutDirect", Direction::Out, true},
                                           StressCase{"OutQueued", Direction::Out, false},
                                           StressCase{"InDirect", Direction::In, true},
                                           StressCase{"InQueued", Direction::In, false},
                                           StressCase{"InSlowHandler", Direction::In, true, 3}),
                         [](const ::testing::TestParamInfo<StressCase>& info) { return info.param.name; });

}  // namespace
