// Benchmarks of the port component against a raw termios loop and two peer
// libraries (QSerialPort, libserialport), all on pseudo-terminal pairs made
// here with posix_openpt, plus the built-in loopback plug; and its network
// ports (rfc2217://) over loopback TCP against raw sockets. Prints one
// markdown table. Every run is bounded by BENCH_TIMEOUT_S per measurement.
//
// Usage: vabench            run everything
//        vabench idle open|vanished SECONDS   (child mode, used by the above)
//
// Environment: BENCH_MIB (64), BENCH_TRIPS (10000), BENCH_IDLE_S (10),
//              BENCH_SENDS (1000), BENCH_TIMEOUT_S (60), BENCH_ROUNDS (5).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sched.h>
#include <dlfcn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <arpa/inet.h>
#include <cstdarg>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSerialPort>
#include <libserialport.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "VaComm.h"
#include "bench_peers.h"
#include "rfc2217_peer.h"
#include "threads.h"

namespace {
extern std::atomic<bool> gFakeModemLines;
}

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  using Real = int (*)(int, unsigned long, void*);
  static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "ioctl"));
  const int rc = real(fd, request, arg);
  if (rc < 0 && errno == ENOTTY && gFakeModemLines.load(std::memory_order_relaxed) &&
      (request == TIOCMGET || request == TIOCMSET || request == TIOCMBIS || request == TIOCMBIC)) {
    if (request == TIOCMGET && arg != nullptr) *static_cast<int*>(arg) = 0;
    return 0;
  }
  return rc;
}

namespace {

using namespace bench;

long EnvLong(const char* name, long fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  return std::strtol(v, nullptr, 10);
}

double TimeoutS() { return double(EnvLong("BENCH_TIMEOUT_S", 60)); }

constexpr std::size_t kBlock = 4096;
const char kBufferFull[] = "Output buffer is full. Please check comm status.";

// ---------------------------------------------------------------------------
// Results

struct Rate {
  bool ok = false;
  double mibs = 0;
  std::string note;
  // CPU time of the whole process per MiB moved (the peer thread that
  // writes or reads the other end included); negative where not measured.
  double cpuMsPerMib = -1;
};

// Sets r's CPU per MiB from the process's CPU time since cpu0.
Rate WithCpu(Rate r, double cpu0, std::size_t total) {
  r.cpuMsPerMib = (CpuS() - cpu0) * 1e3 / (double(total) / (1024.0 * 1024.0));
  return r;
}

Rate MakeRate(std::size_t bytes, std::size_t want, double secs) {
  Rate r;
  r.ok = bytes == want;
  r.mibs = secs > 0 ? double(bytes) / (1024.0 * 1024.0) / secs : 0;
  if (!r.ok) r.note = "incomplete: " + std::to_string(bytes) + "/" + std::to_string(want) + " B";
  return r;
}

struct Lat {
  bool ok = false;
  double medUs = 0, p99Us = 0;
  std::size_t trips = 0;
  std::string note;
  std::vector<double> samples;
  // Per trip, over the whole process (peer thread included): how often a
  // thread went to sleep, and the CPU time; -1 when not measured.
  double sleeps = -1, cpuUs = -1;
};

Lat MakeLat(std::vector<double>& us, std::size_t want) {
  Lat l;
  l.trips = us.size();
  l.ok = us.size() == want && want > 0;
  if (!us.empty()) {
    std::sort(us.begin(), us.end());
    l.medUs = us[us.size() / 2];
    l.p99Us = us[std::min(us.size() - 1, std::size_t(double(us.size()) * 0.99))];
  }
  if (!l.ok) l.note = "only " + std::to_string(us.size()) + "/" + std::to_string(want) + " trips";
  l.samples = us;
  return l;
}

// MakeLat, with what the process used per trip between from and to.
Lat MakeLat(std::vector<double>& us, std::size_t want, const Usage& from, const Usage& to) {
  Lat l = MakeLat(us, want);
  if (l.trips > 0) {
    l.sleeps = double(to.sleeps - from.sleeps) / double(l.trips);
    l.cpuUs = (to.cpuS - from.cpuS) * 1e6 / double(l.trips);
  }
  return l;
}

// Children hand their latencies to the parent as "n sleeps cpuUs" and n
// samples in microseconds.
void PrintLat(const Lat& l) {
  std::printf("%zu %.4f %.4f\n", l.samples.size(), l.sleeps, l.cpuUs);
  for (double v : l.samples) std::printf("%.3f\n", v);
}

bool ReadLat(FILE* f, std::size_t want, Lat& out) {
  std::size_t n = 0;
  double sleeps = -1, cpuUs = -1;
  if (std::fscanf(f, "%zu %lf %lf", &n, &sleeps, &cpuUs) != 3) return false;
  std::vector<double> us;
  double v = 0;
  for (std::size_t i = 0; i < n && std::fscanf(f, "%lf", &v) == 1; ++i) us.push_back(v);
  out = MakeLat(us, want);
  out.sleeps = sleeps;
  out.cpuUs = cpuUs;
  return true;
}

// ---------------------------------------------------------------------------
// Raw termios on the slave

int OpenRawSlave(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
  if (fd < 0) return -1;
  termios t{};
  tcgetattr(fd, &t);
  cfmakeraw(&t);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  tcsetattr(fd, TCSANOW, &t);
  return fd;
}

// Ends a thread that hands over to this (main) thread: it may be blocked in
// a hand-over, so the queue is pumped until it has ended.
void StopHandingOver(TThread& thread) {
  thread.Terminate();
  while (!thread.Finished()->Wait(1)) platform::CheckSynchronize(0);
  thread.WaitFor();
}

// With the default events every write that empties the output raises
// EV_TXEMPTY, which the event thread hands over. The floor of that, with
// nothing of our component in it: the writing thread signals an event after
// every block (as the OS ends a pending WaitCommEvent), a thread waits for it
// and hands over an empty method, and the main thread pumps the hand-overs
// after every block.
class EventHandOver : public TThread {
 public:
  explicit EventHandOver(HANDLE event) : TThread(true), event_(event) {}

 protected:
  void Execute() override {
    while (!Terminated()) {
      if (WaitForSingleObject(event_, 50) != WAIT_OBJECT_0) continue;
      ResetEvent(event_);
      if (!Synchronize([] {})) break;
    }
  }

 private:
  HANDLE event_;
};

// The hand-overs of the floor rows: none, or after every block the writer
// sets an event that an EventHandOver thread waits for, and pumps.
class BlockHandOvers {
 public:
  explicit BlockHandOvers(bool on) : event_(on ? CreateEventA(nullptr, TRUE, FALSE, nullptr) : nullptr) {
    if (event_ == nullptr) return;
    waiter_.emplace(event_);
    waiter_->Resume();
  }
  ~BlockHandOvers() {
    if (event_ == nullptr) return;
    StopHandingOver(*waiter_);
    CloseHandle(event_);
  }
  void AfterBlock() {
    if (event_ == nullptr) return;
    SetEvent(event_);
    platform::CheckSynchronize(0);
  }
  // While the reader takes the rest.
  void Wait() {
    if (event_ != nullptr)
      platform::CheckSynchronize(1);
    else
      std::this_thread::sleep_for(std::chrono::microseconds(200));
  }

 private:
  HANDLE event_;
  std::optional<EventHandOver> waiter_;
};

// Puts total bytes in blocks of kBlock through put (a write() or send()),
// then waits until got() says the reader has them all, or until end.
template <class Put, class Got>
void PutBlocks(Put put, Got got, std::size_t total, double end, BlockHandOvers& handOvers) {
  std::vector<char> buf(kBlock, 'r');
  std::size_t sent = 0;
  while (sent < total && NowS() < end) {
    const ssize_t n = put(buf.data(), std::min(kBlock, total - sent));
    if (n > 0) sent += std::size_t(n);
    else if (errno != EINTR) break;
    handOvers.AfterBlock();
  }
  while (got() < total && NowS() < end) handOvers.Wait();
}

// handOver: with a hand-over after every block, as above.
Rate RawTx(std::size_t total, bool handOver = false) {
  Pty pty;
  const int fd = OpenRawSlave(pty.slave);
  BlockHandOvers handOvers(handOver);
  Sink sink(pty.master, total);
  const double t0 = NowS(), end = t0 + TimeoutS();
  PutBlocks([fd](const char* p, std::size_t n) { return ::write(fd, p, n); }, [&] { return sink.got.load(); },
            total, end, handOvers);
  sink.Join();
  const double t1 = sink.got.load() >= total ? sink.doneAt : NowS();
  ::close(fd);
  return MakeRate(sink.got.load(), total, t1 - t0);
}

Rate RawRx(std::size_t total) {
  Pty pty;
  const int fd = OpenRawSlave(pty.slave);
  std::vector<char> buf(65536);
  const double cpu0 = CpuS();
  const double t0 = NowS(), end = t0 + TimeoutS();
  Source src(pty.master, total);
  std::size_t got = 0;
  while (got < total && NowS() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n > 0) got += std::size_t(n);
    else if (n < 0 && errno != EINTR && errno != EAGAIN) break;
  }
  const double t1 = NowS();
  src.Join();
  ::close(fd);
  return WithCpu(MakeRate(got, total, t1 - t0), cpu0, total);
}

Lat RawLat(std::size_t trips) {
  Pty pty;
  const int fd = OpenRawSlave(pty.slave);
  Echo echo(pty.master);
  std::vector<double> us;
  us.reserve(trips);
  const Usage u0 = Usage::Now();
  const double end = NowS() + TimeoutS();
  for (std::size_t i = 0; i < trips && NowS() < end; ++i) {
    char c = char(i), r = 0;
    const auto a = Clock::now();
    if (::write(fd, &c, 1) != 1) break;
    if (::read(fd, &r, 1) != 1) break;
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());
  }
  const Usage u1 = Usage::Now();
  ::close(fd);
  return MakeLat(us, trips, u0, u1);
}

// The least an event thread with a blocking hand-over can cost, with nothing
// of our component in it: a thread waits in poll() for the byte (as the OS
// ends a pending WaitCommEvent) and hands over with Synchronize; the main
// thread reads the byte in the handed-over method.
class PollHandOver : public TThread {
 public:
  PollHandOver(int fd, std::function<void()> onInput) : TThread(true), fd_(fd), onInput_(std::move(onInput)) {}

 protected:
  void Execute() override {
    while (!Terminated()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      if (!Synchronize(onInput_)) break;
    }
  }

 private:
  int fd_;
  std::function<void()> onInput_;
};

Lat FloorLat(std::size_t trips) {
  Pty pty;
  const int fd = OpenRawSlave(pty.slave);
  Echo echo(pty.master);
  std::size_t got = 0;
  PollHandOver waiter(fd, [&] {
    char buf[256];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) got += std::size_t(n);
  });
  waiter.Resume();
  std::vector<double> us;
  us.reserve(trips);
  const Usage u0 = Usage::Now();
  const double end = NowS() + TimeoutS();
  for (std::size_t i = 0; i < trips && NowS() < end; ++i) {
    const char c = char(i);
    const std::size_t want = got + 1;
    const auto a = Clock::now();
    if (::write(fd, &c, 1) != 1) break;
    while (got < want && NowS() < end) platform::CheckSynchronize(100);
    if (got < want) break;
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());
  }
  const Usage u1 = Usage::Now();
  StopHandingOver(waiter);
  ::close(fd);
  return MakeLat(us, trips, u0, u1);
}

// ---------------------------------------------------------------------------
// Our component

void SetupComm(TVaComm& comm, const std::string& device, bool direct) {
  comm.SetDeviceName(device);
  comm.SetDirectWrite(direct);
  comm.Buffers()->SetWriteSize(65536);
  comm.Buffers()->SetReadSize(65536);
  comm.Buffers()->SetWriteTimeout(1000);
}

std::size_t gDirectStalls = 0;

// Sends one block; queued sends retry after a pump when the queue is full.
bool OursSend(TVaComm& comm, const void* p, std::int32_t len, double end, std::size_t& fullRetries) {
  std::int32_t done = 0;
  while (done < len) {
    if (NowS() > end) return false;
    try {
      const std::int32_t n = comm.SendBytes(static_cast<const char*>(p) + done, len - done);
      if (n <= 0) {
        // A direct write that timed out (WriteTimeout) with nothing written:
        // let the main thread's hand-overs run and try again.
        ++gDirectStalls;
        platform::CheckSynchronize(0);
        continue;
      }
      done += n;
    } catch (const EVaCommError& e) {
      if (std::strcmp(e.what(), kBufferFull) != 0) {
        std::fprintf(stderr, "send: %s\n", e.what());
        return false;
      }
      ++fullRetries;
      platform::CheckSynchronize(20);
    }
  }
  return true;
}

// total bytes in blocks of kBlock, the main thread's hand-overs run after
// each; stops at end or at an error.
void OursSendBlocks(TVaComm& comm, std::size_t total, double end) {
  std::vector<char> buf(kBlock, 'o');
  std::size_t sent = 0, fullRetries = 0;
  while (sent < total) {
    const std::int32_t len = std::int32_t(std::min(kBlock, total - sent));
    if (!OursSend(comm, buf.data(), len, end, fullRetries)) break;
    sent += std::size_t(len);
    platform::CheckSynchronize(0);
  }
}

std::size_t gTxEmptyEvents = 0;

// txEmpty: the default events (OnTxEmpty after every write that empties the
// output) or the default without ceTxEmpty.
Rate OursTx(std::size_t total, bool direct, bool txEmpty = true) {
  Pty pty;
  TVaComm comm(nullptr);
  SetupComm(comm, pty.slave, direct);
  if (!txEmpty) comm.SetMonitorEvents(TVaCommEvents{ceError, ceRxChar});
  comm.SetOnTxEmpty([](TObject*) { ++gTxEmptyEvents; });
  comm.Open();
  Sink sink(pty.master, total);
  const double t0 = NowS(), end = t0 + TimeoutS();
  OursSendBlocks(comm, total, end);
  while (sink.got.load() < total && NowS() < end) platform::CheckSynchronize(1);
  sink.Join();
  const double t1 = sink.got.load() >= total ? sink.doneAt : NowS();
  comm.Close();
  return MakeRate(sink.got.load(), total, t1 - t0);
}

Rate OursRx(std::size_t total, std::size_t& events) {
  Pty pty;
  TVaComm comm(nullptr);
  SetupComm(comm, pty.slave, true);
  std::size_t got = 0;
  events = 0;
  comm.SetOnRxChar([&](TObject*, int) {
    ++events;
    got += comm.ReceiveString().size();
  });
  comm.Open();
  const double cpu0 = CpuS();
  const double t0 = NowS(), end = t0 + TimeoutS();
  Source src(pty.master, total);
  while (got < total && NowS() < end) platform::CheckSynchronize(50);
  const double t1 = NowS();
  src.Join();
  const Rate r = WithCpu(MakeRate(got, total, t1 - t0), cpu0, total);
  comm.Close();
  return r;
}

// rxOnly: monitor only ceRxChar (what an echo client needs) instead of the
// default events, whose ceTxEmpty adds a hand-over after every send.
Lat OursLat(std::size_t trips, bool rxOnly = false) {
  Pty pty;
  TVaComm comm(nullptr);
  SetupComm(comm, pty.slave, true);
  if (rxOnly) comm.SetMonitorEvents(TVaCommEvents{ceRxChar});
  std::size_t got = 0;
  comm.SetOnRxChar([&](TObject*, int) { got += comm.ReceiveString().size(); });
  comm.Open();
  Echo echo(pty.master);
  std::vector<double> us;
  us.reserve(trips);
  const Usage u0 = Usage::Now();
  const double end = NowS() + TimeoutS();
  for (std::size_t i = 0; i < trips && NowS() < end; ++i) {
    const char c = char(i);
    const std::size_t want = got + 1;
    const auto a = Clock::now();
    if (comm.SendBytes(&c, 1) != 1) break;
    while (got < want && NowS() < end) platform::CheckSynchronize(100);
    if (got < want) break;
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());
  }
  const Usage u1 = Usage::Now();
  comm.Close();
  return MakeLat(us, trips, u0, u1);
}

// ---------------------------------------------------------------------------
// QSerialPort

bool QtOpen(QSerialPort& port, const std::string& path) {
  port.setPortName(QString::fromStdString(path));
  if (!port.open(QIODevice::ReadWrite)) {
    std::fprintf(stderr, "QSerialPort open %s: %s\n", path.c_str(), port.errorString().toStdString().c_str());
    return false;
  }
  port.setBaudRate(115200);
  port.setFlowControl(QSerialPort::NoFlowControl);
  return true;
}

Rate QtTx(std::size_t total) {
  Pty pty;
  QSerialPort port;
  if (!QtOpen(port, pty.slave)) return Rate{false, 0, "open failed"};
  Sink sink(pty.master, total);
  QByteArray block(int(kBlock), 'q');
  const double t0 = NowS(), end = t0 + TimeoutS();
  std::size_t sent = 0;
  while (sent < total && NowS() < end) {
    const std::size_t len = std::min(kBlock, total - sent);
    port.write(block.constData(), qint64(len));
    sent += len;
    while (port.bytesToWrite() > 65536 && NowS() < end) port.waitForBytesWritten(100);
  }
  while (port.bytesToWrite() > 0 && NowS() < end) port.waitForBytesWritten(100);
  while (sink.got.load() < total && NowS() < end) std::this_thread::sleep_for(std::chrono::microseconds(200));
  sink.Join();
  const double t1 = sink.got.load() >= total ? sink.doneAt : NowS();
  port.close();
  return MakeRate(sink.got.load(), total, t1 - t0);
}

Rate QtRx(std::size_t total) {
  Pty pty;
  QSerialPort port;
  if (!QtOpen(port, pty.slave)) return Rate{false, 0, "open failed"};
  const double t0 = NowS(), end = t0 + TimeoutS();
  Source src(pty.master, total);
  std::size_t got = 0;
  while (got < total && NowS() < end) {
    if (port.bytesAvailable() == 0) port.waitForReadyRead(50);
    got += std::size_t(port.readAll().size());
  }
  const double t1 = NowS();
  src.Join();
  port.close();
  return MakeRate(got, total, t1 - t0);
}

Lat QtLat(std::size_t trips) {
  Pty pty;
  QSerialPort port;
  if (!QtOpen(port, pty.slave)) return Lat{false, 0, 0, 0, "open failed", {}};
  Echo echo(pty.master);
  std::vector<double> us;
  us.reserve(trips);
  const Usage u0 = Usage::Now();
  const double end = NowS() + TimeoutS();
  for (std::size_t i = 0; i < trips && NowS() < end; ++i) {
    const char c = char(i);
    const auto a = Clock::now();
    port.write(&c, 1);
    port.waitForBytesWritten(1000);
    std::size_t got = 0;
    while (got < 1 && NowS() < end) {
      if (port.bytesAvailable() == 0) port.waitForReadyRead(100);
      got += std::size_t(port.readAll().size());
    }
    if (got < 1) break;
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());
  }
  const Usage u1 = Usage::Now();
  port.close();
  return MakeLat(us, trips, u0, u1);
}

// ---------------------------------------------------------------------------
// libserialport

// libserialport finds a port only through /sys/class/tty/<name>/device,
// which pseudo-terminals lack. The libserialport child process therefore
// runs in a private mount namespace with a tmpfs over /sys/class/tty that
// holds such an entry for each pty it opens; nothing outside that process
// sees it.
bool gSpNamespace = false;

// libserialport's sp_open also insists on reading the modem lines
// (TIOCMGET), which a pseudo-terminal does not have (ENOTTY). In the
// libserialport child only, the modem-line ioctls that fail with ENOTTY are
// answered with "all lines low" so that the port opens; the data path is
// untouched. Our component and QSerialPort never run with this enabled.
std::atomic<bool> gFakeModemLines{false};

bool SpPrivateSysfs() {
  if (unshare(CLONE_NEWNS) != 0) return false;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  if (mount("vabench", "/sys/class/tty", "tmpfs", 0, "size=64k") != 0) return false;
  ::mkdir("/sys/class/tty/pts", 0755);
  return true;
}

void SpExpose(const std::string& path) {
  if (!gSpNamespace || path.rfind("/dev/pts/", 0) != 0) return;
  const std::string dir = "/sys/class/tty/pts/" + path.substr(9);
  ::mkdir(dir.c_str(), 0755);
  [[maybe_unused]] int rc = ::symlink("../../virtual/pty", (dir + "/device").c_str());
}

sp_port* SpOpen(const std::string& path) {
  SpExpose(path);
  sp_port* p = nullptr;
  if (sp_get_port_by_name(path.c_str(), &p) != SP_OK) {
    std::fprintf(stderr, "sp_get_port_by_name %s: %s\n", path.c_str(), sp_last_error_message());
    return nullptr;
  }
  if (sp_open(p, SP_MODE_READ_WRITE) != SP_OK) {
    std::fprintf(stderr, "sp_open %s: %s\n", path.c_str(), sp_last_error_message());
    sp_free_port(p);
    return nullptr;
  }
  sp_set_baudrate(p, 115200);
  sp_set_bits(p, 8);
  sp_set_parity(p, SP_PARITY_NONE);
  sp_set_stopbits(p, 1);
  sp_set_flowcontrol(p, SP_FLOWCONTROL_NONE);
  return p;
}

void SpClose(sp_port* p) {
  sp_close(p);
  sp_free_port(p);
}

Rate SpTx(std::size_t total) {
  Pty pty;
  sp_port* p = SpOpen(pty.slave);
  if (p == nullptr) return Rate{false, 0, "open failed"};
  Sink sink(pty.master, total);
  std::vector<char> buf(kBlock, 's');
  const double t0 = NowS(), end = t0 + TimeoutS();
  std::size_t sent = 0;
  while (sent < total && NowS() < end) {
    const int n = sp_blocking_write(p, buf.data(), std::min(kBlock, total - sent), 1000);
    if (n < 0) break;
    sent += std::size_t(n);
  }
  while (sink.got.load() < total && NowS() < end) std::this_thread::sleep_for(std::chrono::microseconds(200));
  sink.Join();
  const double t1 = sink.got.load() >= total ? sink.doneAt : NowS();
  SpClose(p);
  return MakeRate(sink.got.load(), total, t1 - t0);
}

Rate SpRx(std::size_t total) {
  Pty pty;
  sp_port* p = SpOpen(pty.slave);
  if (p == nullptr) return Rate{false, 0, "open failed"};
  std::vector<char> buf(65536);
  const double t0 = NowS(), end = t0 + TimeoutS();
  Source src(pty.master, total);
  std::size_t got = 0;
  while (got < total && NowS() < end) {
    const int n = sp_blocking_read_next(p, buf.data(), buf.size(), 50);
    if (n < 0) break;
    got += std::size_t(n);
  }
  const double t1 = NowS();
  src.Join();
  SpClose(p);
  return MakeRate(got, total, t1 - t0);
}

Lat SpLat(std::size_t trips) {
  Pty pty;
  sp_port* p = SpOpen(pty.slave);
  if (p == nullptr) return Lat{false, 0, 0, 0, "open failed", {}};
  Echo echo(pty.master);
  std::vector<double> us;
  us.reserve(trips);
  const Usage u0 = Usage::Now();
  const double end = NowS() + TimeoutS();
  for (std::size_t i = 0; i < trips && NowS() < end; ++i) {
    const char c = char(i);
    char r = 0;
    const auto a = Clock::now();
    if (sp_blocking_write(p, &c, 1, 1000) != 1) break;
    if (sp_blocking_read(p, &r, 1, 1000) != 1) break;
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());
  }
  const Usage u1 = Usage::Now();
  SpClose(p);
  return MakeLat(us, trips, u0, u1);
}

// Loopback TCP: a plain socket loop, and our network port (rfc2217://) with
// a COM port option peer in this process (tests/support/rfc2217_peer.h).
// Both with Nagle off, as the network port has it.

int ConnectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(std::uint16_t(port));
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("connect");
    std::exit(2);
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Takes one connection and reads (sink) or writes (source) total bytes.
struct TcpPeer : PeerThread {
  int listenFd = -1;
  int port = 0;
  std::atomic<std::size_t> got{0};
  double doneAt = 0;
  TcpPeer(bool source, std::size_t total) {
    listenFd = int(testsock::ListenLoopback(1, &port));  // a descriptor on POSIX
    th = std::thread([this, source, total] {
      while (!stop.load() && !Ready(listenFd, POLLIN)) {
      }
      const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::vector<char> buf(65536, 'x');
      std::size_t done = 0;
      while (!stop.load() && done < total) {
        if (!Ready(fd, source ? POLLOUT : POLLIN)) continue;
        const ssize_t n = source ? ::send(fd, buf.data(), std::min(buf.size(), total - done), MSG_NOSIGNAL)
                                 : ::recv(fd, buf.data(), buf.size(), 0);
        if (n > 0) {
          done += std::size_t(n);
          got = done;
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          break;
        }
      }
      doneAt = NowS();
      ::close(fd);
    });
  }
  ~TcpPeer() {
    Join();
    ::close(listenFd);
  }
};

// handOver: with a hand-over after every block, as RawTx's (the floor of
// OnTxEmpty per write on a network port).
Rate RawTcpTx(std::size_t total, bool handOver = false) {
  TcpPeer peer(false, total);
  const int fd = ConnectLoopback(peer.port);
  BlockHandOvers handOvers(handOver);
  const double t0 = NowS(), end = t0 + TimeoutS();
  PutBlocks([fd](const char* p, std::size_t n) { return ::send(fd, p, n, MSG_NOSIGNAL); },
            [&] { return peer.got.load(); }, total, end, handOvers);
  peer.Join();
  const double t1 = peer.got.load() >= total ? peer.doneAt : NowS();
  ::close(fd);
  return MakeRate(peer.got.load(), total, t1 - t0);
}

Rate RawTcpRx(std::size_t total) {
  TcpPeer peer(true, total);
  const int fd = ConnectLoopback(peer.port);
  std::vector<char> buf(65536);
  const double t0 = NowS(), end = t0 + TimeoutS();
  std::size_t got = 0;
  while (got < total && NowS() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n > 0) got += std::size_t(n);
    else if (n == 0 || (errno != EINTR && errno != EAGAIN)) break;
  }
  const double t1 = NowS();
  peer.Join();
  ::close(fd);
  return MakeRate(got, total, t1 - t0);
}

// The floor of receiving, with nothing of our component in it: a thread
// waits in poll() and reads the tty or the socket into a buffer as large as
// the input queue (64 KiB), and hands over with Synchronize a method in
// which the main thread takes the bytes out into a string, as OnRxChar +
// ReceiveString do; the thread reads again once that is done.
class ReadHandOver : public TThread {
 public:
  ReadHandOver(int fd, std::size_t& got) : TThread(true), fd_(fd), got_(got), buf_(65536) {
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  }

 protected:
  void Execute() override {
    while (!Terminated()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      // All there is, up to the buffer's size: a tty gives at most a few KiB
      // per read, and one hand-over per read would make the floor lower
      // than what batching reads can do.
      std::size_t n = 0;
      bool ended = false;
      while (n < buf_.size()) {
        const ssize_t r = ::read(fd_, buf_.data() + n, buf_.size() - n);
        if (r > 0)
          n += std::size_t(r);
        else if (r == 0 || errno != EINTR) {
          ended = r == 0 || errno != EAGAIN;
          break;
        }
      }
      if (n == 0) {
        if (ended) break;
        continue;
      }
      if (!Synchronize([this, n] {
            const std::string taken(buf_.data(), n);
            // The copy is what is measured: the compiler may not drop it.
            asm volatile("" : : "r"(taken.data()) : "memory");
            got_ += taken.size();
          }))
        break;
    }
  }

 private:
  int fd_;
  std::size_t& got_;
  std::vector<char> buf_;
};

// What fd gives, taken out through a ReadHandOver until total bytes are out
// or the time is up.
Rate HandedOverRate(int fd, std::size_t total) {
  std::size_t got = 0;
  ReadHandOver reader(fd, got);
  const double t0 = NowS(), end = t0 + TimeoutS();
  reader.Resume();
  while (got < total && NowS() < end) platform::CheckSynchronize(50);
  const double t1 = NowS();
  StopHandingOver(reader);
  return MakeRate(got, total, t1 - t0);
}

Rate FloorTcpRx(std::size_t total) {
  TcpPeer peer(true, total);
  const int fd = ConnectLoopback(peer.port);
  const Rate r = HandedOverRate(fd, total);
  peer.Join();
  ::close(fd);
  return r;
}

Rate FloorRx(std::size_t total) {
  Pty pty;
  const int fd = OpenRawSlave(pty.slave);
  const double cpu0 = CpuS();
  Source src(pty.master, total);
  const Rate r = HandedOverRate(fd, total);
  src.Join();
  ::close(fd);
  return WithCpu(r, cpu0, total);
}

// txEmpty: the default events (OnTxEmpty after every write that empties the
// output) or the default without ceTxEmpty, as OursTx.
Rate OursTcpTx(std::size_t total, bool txEmpty = true) {
  rfc2217test::ScriptedServer server(rfc2217test::ScriptedServer::Opening::Agree, false);
  TVaComm comm(nullptr);
  SetupComm(comm, server.Url(), true);
  if (!txEmpty) comm.SetMonitorEvents(TVaCommEvents{ceError, ceRxChar});
  comm.Open();
  const double t0 = NowS(), end = t0 + TimeoutS();
  OursSendBlocks(comm, total, end);
  while (server.DataCount() < total && NowS() < end) platform::CheckSynchronize(1);
  const double t1 = NowS();
  const std::size_t got = server.DataCount();
  comm.Close();
  return MakeRate(got, total, t1 - t0);
}

// Each OnRxChar takes at most what the input queue holds (SetupComm's size,
// Buffers.ReadSize): 64 KiB as the pty rows and zerkolin-cli have it, or a
// queue large enough for what a socket gathers while one event is handed over.
constexpr std::int32_t kNetQueue = 1 << 20;

Rate OursTcpRx(std::size_t total, std::int32_t queue = 65536) {
  rfc2217test::ScriptedServer server;
  TVaComm comm(nullptr);
  SetupComm(comm, server.Url(), true);
  comm.Buffers()->SetReadSize(queue);
  std::size_t got = 0;
  comm.SetOnRxChar([&](TObject*, int) { got += comm.ReceiveString().size(); });
  comm.Open();
  const double t0 = NowS(), end = t0 + TimeoutS();
  std::atomic<bool> stop{false};
  std::thread source([&] {
    const std::string chunk(65536, 'x');  // no 0xFF: nothing to escape
    std::size_t sent = 0;
    while (!stop.load() && sent < total) {
      const std::size_t n = std::min(chunk.size(), total - sent);
      if (!server.SendRaw(chunk.data(), n)) break;
      sent += n;
    }
  });
  while (got < total && NowS() < end) platform::CheckSynchronize(50);
  const double t1 = NowS();
  stop = true;
  comm.Close();  // a source blocked on a full socket ends with the connection
  source.join();
  return MakeRate(got, total, t1 - t0);
}

// The rows measured without the component, and the network port's, by the
// names "vabench only" takes.
const std::map<std::string, Rate (*)(std::size_t)>& RateRows() {
  static const std::map<std::string, Rate (*)(std::size_t)> rows{
      {"rawtx", [](std::size_t t) { return RawTx(t); }},
      {"floortx", [](std::size_t t) { return RawTx(t, true); }},
      {"rawrx", RawRx},
      {"floorrx", FloorRx},
      {"rawtcptx", [](std::size_t t) { return RawTcpTx(t); }},
      {"floortcptx", [](std::size_t t) { return RawTcpTx(t, true); }},
      {"rawtcprx", RawTcpRx},
      {"floortcprx", FloorTcpRx},
      {"tcptx", [](std::size_t t) { return OursTcpTx(t); }},
      {"tcptxn", [](std::size_t t) { return OursTcpTx(t, false); }},
      {"tcprx", [](std::size_t t) { return OursTcpRx(t); }},
      {"tcprxq", [](std::size_t t) { return OursTcpRx(t, kNetQueue); }},
  };
  return rows;
}

// ---------------------------------------------------------------------------
// Idle cost (child process so that nothing else of the run is counted)

int IdleChild(bool vanished, double secs) {
  Pty pty;
  TVaComm comm(nullptr);
  SetupComm(comm, pty.slave, true);
  std::size_t got = 0;
  comm.SetOnRxChar([&](TObject*, int) { got += comm.ReceiveString().size(); });
  comm.SetOnError([](TObject*, int) {});
  comm.Open();
  if (vanished) pty.CloseMaster();
  // Settle, then measure; the main thread sleeps in the hand-over pump as an
  // application's event loop would.
  auto pump = [](double s) {
    const double end = NowS() + s;
    for (double now = NowS(); now < end; now = NowS())
      platform::CheckSynchronize(std::max(1, int((end - now) * 1000)));
  };
  pump(1.0);
  const double c0 = CpuS(), w0 = NowS();
  pump(secs);
  const double c1 = CpuS(), w1 = NowS();
  std::printf("%.6f %.6f\n", c1 - c0, w1 - w0);
  std::fflush(stdout);
  // A vanished device may refuse a clean close; leave without it.
  if (vanished) _exit(0);
  comm.Close();
  return 0;
}

// Runs one round of the libserialport measurements in a child (see
// SpPrivateSysfs): "tx_ok tx_mibs rx_ok rx_mibs", then the latencies.
int SpChild(std::size_t total, std::size_t trips) {
  gSpNamespace = SpPrivateSysfs();
  if (!gSpNamespace) std::fprintf(stderr, "libserialport: no private mount namespace: %s\n", std::strerror(errno));
  gFakeModemLines = true;
  const Rate tx = SpTx(total);
  const Rate rx = SpRx(total);
  const Lat l = SpLat(trips);
  std::printf("%d %.6f %d %.6f\n", int(tx.ok), tx.mibs, int(rx.ok), rx.mibs);
  PrintLat(l);
  return 0;
}

std::string SelfPath() {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "vabench";
  self[n] = '\0';
  return self;
}

void RunSp(std::size_t total, std::size_t trips, Rate& tx, Rate& rx, Lat& lat) {
  const std::string cmd = "BENCH_MIB_BYTES=" + std::to_string(total) + " BENCH_ROUND_TRIPS=" + std::to_string(trips) +
                          " timeout " + std::to_string(int(4 * TimeoutS()) + 30) + " '" + SelfPath() + "' sp";
  FILE* f = popen(cmd.c_str(), "r");
  tx = Rate{false, 0, "child failed"};
  rx = tx;
  if (f == nullptr) return;
  int a = 0, b = 0;
  lat = Lat{};
  if (std::fscanf(f, "%d %lf %d %lf", &a, &tx.mibs, &b, &rx.mibs) == 4) {
    tx.ok = a != 0;
    rx.ok = b != 0;
    tx.note = tx.ok ? "" : "incomplete or open failed";
    rx.note = rx.ok ? "" : "incomplete or open failed";
    ReadLat(f, trips, lat);
  }
  pclose(f);
}

// One round of the component's own measurements, in a child process so that
// the build under test and the build it is compared with (the same program
// linked against the older component) run alike: "R" and for TX direct, TX
// direct without ceTxEmpty, TX queued and RX "ok MiB/s", then the OnRxChar
// count, then the latencies with the default events and with ceRxChar only.
int OursChild(std::size_t total, std::size_t trips) {
  const Rate txD = OursTx(total, true), txDN = OursTx(total, true, false), txQ = OursTx(total, false);
  std::size_t events = 0;
  const Rate rx = OursRx(total, events);
  const Lat lat = OursLat(trips), latRx = OursLat(trips, true);
  std::printf("R %d %.6f %d %.6f %d %.6f %d %.6f %zu %.6f\n", int(txD.ok), txD.mibs, int(txDN.ok), txDN.mibs,
              int(txQ.ok), txQ.mibs, int(rx.ok), rx.mibs, events, rx.cpuMsPerMib);
  PrintLat(lat);
  PrintLat(latRx);
  return 0;
}

struct OursRound {
  bool ok = false;
  Rate txD, txDN, txQ, rx;
  std::size_t rxEvents = 0;
  Lat lat, latRx;
};

OursRound RunOurs(const std::string& program, std::size_t total, std::size_t trips) {
  OursRound r;
  const std::string cmd = "timeout " + std::to_string(int(8 * TimeoutS()) + 30) + " '" + program + "' ours " +
                          std::to_string(total) + " " + std::to_string(trips);
  FILE* f = popen(cmd.c_str(), "r");
  if (f == nullptr) return r;
  int a = 0, b = 0, c = 0, d = 0;
  if (std::fscanf(f, " R %d %lf %d %lf %d %lf %d %lf %zu %lf", &a, &r.txD.mibs, &b, &r.txDN.mibs, &c, &r.txQ.mibs,
                  &d, &r.rx.mibs, &r.rxEvents, &r.rx.cpuMsPerMib) == 10) {
    r.txD.ok = a != 0;
    r.txDN.ok = b != 0;
    r.txQ.ok = c != 0;
    r.rx.ok = d != 0;
    for (Rate* x : {&r.txD, &r.txDN, &r.txQ, &r.rx})
      if (!x->ok) x->note = "incomplete";
    r.ok = ReadLat(f, trips, r.lat) && ReadLat(f, trips, r.latRx);
  }
  if (pclose(f) != 0) r.ok = false;
  return r;
}

// The window's Qt loop, woken by the hand-over (bench/qtloop.cpp, a program
// of its own); an empty program name means it was not built.
Lat RunQtLoop(const std::string& program, std::size_t trips) {
  Lat l;
  l.note = "not built";
  if (program.empty()) return l;
  const std::string cmd = "QT_QPA_PLATFORM=offscreen timeout " + std::to_string(int(TimeoutS()) + 30) + " '" +
                          program + "' " + std::to_string(trips);
  FILE* f = popen(cmd.c_str(), "r");
  if (f == nullptr) return l;
  if (!ReadLat(f, trips, l)) l.note = "child failed";
  pclose(f);
  return l;
}

struct Idle {
  bool ok = false;
  double pct = 0, cpuMs = 0, wallS = 0;
};

Idle RunIdle(const char* mode, double secs) {
  Idle r;
  // The resolved path: /proc/self/exe inside popen's shell is the shell.
  const std::string cmd = "timeout " + std::to_string(int(secs) + 30) + " '" + SelfPath() + "' idle " + mode + " " +
        std::to_string(secs);
  FILE* f = popen(cmd.c_str(), "r");
  if (f == nullptr) return r;
  double cpu = 0, wall = 0;
  if (std::fscanf(f, "%lf %lf", &cpu, &wall) == 2 && wall > 0) {
    r.ok = true;
    r.cpuMs = cpu * 1e3;
    r.wallS = wall;
    r.pct = 100.0 * cpu / wall;
  }
  pclose(f);
  return r;
}

// ---------------------------------------------------------------------------
// "1000x send" of a 12-byte line

struct SendRun {
  bool ok = false;
  double sendMs = 0, arrivedMs = 0;
  std::size_t arrived = 0, want = 0, stalls = 0, fullRetries = 0;
};

SendRun ThousandSends(bool loop, bool direct, int count) {
  SendRun r;
  const std::string line = "Zend tekst\r\n";
  const std::size_t want = line.size() * std::size_t(count);
  std::optional<Pty> pty;
  if (!loop) pty.emplace();
  TVaComm comm(nullptr);
  SetupComm(comm, loop ? std::string("loop7") : pty->slave, direct);
  comm.Buffers()->SetWriteSize(2048);  // the component's default, as the window uses it
  comm.Buffers()->SetReadSize(4096);
  std::size_t echoed = 0;
  comm.SetOnRxChar([&](TObject*, int) { echoed += comm.ReceiveString().size(); });
  comm.Open();
  std::optional<Sink> sink;
  if (!loop) sink.emplace(pty->master, want);
  auto arrived = [&] { return loop ? echoed : sink->got.load(); };
  const double t0 = NowS(), end = t0 + TimeoutS();
  std::size_t fullRetries = 0;
  const std::size_t stalls0 = gDirectStalls;
  bool ok = true;
  for (int i = 0; i < count && ok; ++i) {
    ok = OursSend(comm, line.data(), std::int32_t(line.size()), end, fullRetries);
    platform::CheckSynchronize(0);
  }
  const double t1 = NowS();
  while (arrived() < want && NowS() < end) platform::CheckSynchronize(1);
  const double t2 = NowS();
  r.arrived = arrived();
  r.ok = ok && r.arrived >= want;
  r.want = want;
  r.stalls = gDirectStalls - stalls0;
  r.fullRetries = fullRetries;
  r.sendMs = (t1 - t0) * 1e3;
  r.arrivedMs = (t2 - t0) * 1e3;
  if (sink) sink->Join();
  comm.Close();
  return r;
}

// ---------------------------------------------------------------------------
// Report

std::string F(double v, int prec = 1) {
  char b[64];
  std::snprintf(b, sizeof b, "%.*f", prec, v);
  return b;
}

std::string RateCell(const Rate& r) { return r.ok ? F(r.mibs) : std::string("failed"); }

std::string YesNo(bool b) { return b ? "**met**" : "**NOT met**"; }

// Rows that programs of their own measured: bench/run.sh names the file in
// the environment variable Name.
void CopyRows(const char* Name) {
  const char* Path = std::getenv(Name);
  if (Path == nullptr) return;
  if (FILE* f = std::fopen(Path, "r")) {
    char line[4096];
    while (std::fgets(line, sizeof line, f) != nullptr) std::fputs(line, stdout);
    std::fclose(f);
  }
}

// A latency row over the rounds: the samples pooled, and per round the
// median, the sleeps and the CPU time per trip (0 or -1 where a round failed).
struct Series {
  std::vector<double> samples, medians, sleeps, cpuUs;
  std::string notes;
  void Add(const Lat& l) {
    samples.insert(samples.end(), l.samples.begin(), l.samples.end());
    medians.push_back(l.samples.empty() ? 0.0 : l.medUs);
    sleeps.push_back(l.sleeps);
    cpuUs.push_back(l.cpuUs);
    if (!l.ok && !l.note.empty()) notes.append(notes.empty() ? "" : "; ").append(l.note);
  }
};

// A build of the component: the one under test, or the one it is compared
// with (BENCH_BASE_PROGRAM, the same benchmark linked against it).
struct Build {
  std::string label, program, qtLoop;
  std::vector<Rate> txD, txDN, txQ, rx;
  std::size_t rxEvents = 0, rxGot = 0;
  Series lat, latRx, loop;
};

std::string EnvString(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

int RunAll() {
  const std::size_t mib = std::size_t(std::max(1L, EnvLong("BENCH_MIB", 64)));
  const std::size_t total = mib * 1024 * 1024;
  const std::size_t trips = std::size_t(std::max(1L, EnvLong("BENCH_TRIPS", 10000)));
  const double idleS = double(std::max(1L, EnvLong("BENCH_IDLE_S", 10)));
  const int sends = int(std::max(1L, EnvLong("BENCH_SENDS", 1000)));

  const int rounds = int(std::max(1L, EnvLong("BENCH_ROUNDS", 5)));
  const std::size_t roundTrips = (trips + std::size_t(rounds) - 1) / std::size_t(rounds);

  auto step = [](const std::string& what) { std::fprintf(stderr, "[vabench] %s\n", what.c_str()); };

  std::vector<Build> builds(1);
  builds[0].label = "ours";
  builds[0].program = SelfPath();
  builds[0].qtLoop = EnvString("BENCH_QTLOOP");
  const std::string baseName = EnvString("BENCH_BASE_NAME");
  if (!EnvString("BENCH_BASE_PROGRAM").empty()) {
    builds.emplace_back();
    builds[1].label = "today's build" + (baseName.empty() ? std::string() : " (" + baseName + ")");
    builds[1].program = EnvString("BENCH_BASE_PROGRAM");
    builds[1].qtLoop = EnvString("BENCH_BASE_QTLOOP");
  }
  Build& ours = builds[0];
  Build* base = builds.size() > 1 ? &builds[1] : nullptr;

  // Throughput and latency: every round runs every variant once, in turn, so
  // that the load of the shared machine hits them alike; the two builds of
  // the component take turns at going first. Throughput is the median over
  // the rounds; latency samples are pooled.
  std::vector<Rate> rawTxR, floorTxR, rawRxR, floorRxR, qtTxR, qtRxR, spTxR, spRxR;
  // The network ports run in this process only: the build compared with
  // need not have them.
  std::vector<Rate> tcpRawTxR, tcpFloorTxR, tcpOursTxR, tcpOursTxNR, tcpRawRxR, tcpFloorRxR, tcpOursRxR, tcpOursRxQR;
  Series raw, floor, qt, sp;
  for (int round = 1; round <= rounds; ++round) {
    step("round " + std::to_string(round) + "/" + std::to_string(rounds) + ": raw");
    rawTxR.push_back(RawTx(total));
    floorTxR.push_back(RawTx(total, true));
    rawRxR.push_back(RawRx(total));
    floorRxR.push_back(FloorRx(total));
    raw.Add(RawLat(roundTrips));
    floor.Add(FloorLat(roundTrips));
    for (std::size_t k = 0; k < builds.size(); ++k) {
      Build& b = builds[(k + std::size_t(round)) % builds.size()];
      step("round " + std::to_string(round) + ": " + b.label + " (child process)");
      const OursRound r = RunOurs(b.program, total, roundTrips);
      b.txD.push_back(r.txD);
      b.txDN.push_back(r.txDN);
      b.txQ.push_back(r.txQ);
      b.rx.push_back(r.rx);
      b.rxEvents += r.rxEvents;
      b.rxGot += r.rx.ok ? total : 0;
      b.lat.Add(r.lat);
      b.latRx.Add(r.latRx);
      if (!r.ok) b.lat.notes.append(b.lat.notes.empty() ? "" : "; ").append("child failed");
      b.loop.Add(RunQtLoop(b.qtLoop, roundTrips));
    }
    step("round " + std::to_string(round) + ": loopback TCP");
    tcpRawTxR.push_back(RawTcpTx(total));
    tcpFloorTxR.push_back(RawTcpTx(total, true));
    tcpOursTxR.push_back(OursTcpTx(total));
    tcpOursTxNR.push_back(OursTcpTx(total, false));
    tcpRawRxR.push_back(RawTcpRx(total));
    tcpFloorRxR.push_back(FloorTcpRx(total));
    tcpOursRxR.push_back(OursTcpRx(total));
    tcpOursRxQR.push_back(OursTcpRx(total, kNetQueue));
    step("round " + std::to_string(round) + ": QSerialPort");
    qtTxR.push_back(QtTx(total));
    qtRxR.push_back(QtRx(total));
    qt.Add(QtLat(roundTrips));
    step("round " + std::to_string(round) + ": libserialport (child process)");
    Rate t, r;
    Lat l;
    RunSp(total, roundTrips, t, r, l);
    sp.Add(l);
    spTxR.push_back(t);
    spRxR.push_back(r);
  }
  auto median = [](const std::vector<Rate>& v) {
    Rate out;
    std::vector<double> ok;
    std::string notes;
    for (const Rate& r : v) {
      if (r.ok) ok.push_back(r.mibs);
      else notes.append(notes.empty() ? "" : "; ").append(r.note);
    }
    if (ok.empty()) {
      out.note = notes.empty() ? "no run" : notes;
      return out;
    }
    std::sort(ok.begin(), ok.end());
    out.ok = true;
    out.mibs = ok[ok.size() / 2];
    std::string spread = "rounds:";
    for (const Rate& r : v) spread.append(" ").append(r.ok ? F(r.mibs) : std::string("fail"));
    out.note = spread;
    if (!notes.empty()) out.note.append("; ").append(notes);
    return out;
  };
  auto middle = [](std::vector<double> v) {
    std::erase_if(v, [](double x) { return x < 0; });
    if (v.empty()) return -1.0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : 0.5 * (v[v.size() / 2 - 1] + v[v.size() / 2]);
  };
  const std::size_t wantTrips = roundTrips * std::size_t(rounds);
  auto pooled = [&](Series& s) { return MakeLat(s.samples, wantTrips); };

  // Idle
  step("idle: open port");
  const Idle idleOpen = RunIdle("open", idleS);
  step("idle: device vanished");
  const Idle idleGone = RunIdle("vanished", idleS);

  // 1000x send
  step("1000x send");
  const SendRun sLoopD = ThousandSends(true, true, sends);
  const SendRun sLoopQ = ThousandSends(true, false, sends);
  const SendRun sPtyD = ThousandSends(false, true, sends);
  const SendRun sPtyQ = ThousandSends(false, false, sends);

  // ---- table
  // Ratios are taken within each round (same moment, same load) and the
  // median over the rounds is shown: the shared machine's load drifts
  // between rounds far more than within one.
  auto okv = [](const std::vector<Rate>& v) {
    std::vector<double> out;
    for (const Rate& r : v) out.push_back(r.ok ? r.mibs : 0.0);
    return out;
  };
  auto maxv = [](const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> out;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) out.push_back(std::max(a[i], b[i]));
    return out;
  };
  // The median of the positive values; -1 when there are none.
  auto mid = [](const std::vector<double>& v) {
    std::vector<double> q;
    for (const double x : v)
      if (x > 0) q.push_back(x);
    if (q.empty()) return -1.0;
    std::sort(q.begin(), q.end());
    return q.size() % 2 ? q[q.size() / 2] : 0.5 * (q[q.size() / 2 - 1] + q[q.size() / 2]);
  };
  // Median over rounds of a[i] / b[i] (rounds where both ran); -1 when none.
  auto paired = [&mid](const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> q;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
      if (a[i] > 0 && b[i] > 0) q.push_back(a[i] / b[i]);
    return mid(q);
  };
  // The lowest and highest of those ratios.
  auto spread = [](const std::vector<double>& a, const std::vector<double>& b) {
    double lo = 1e18, hi = -1;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
      if (a[i] > 0 && b[i] > 0) {
        lo = std::min(lo, a[i] / b[i]);
        hi = std::max(hi, a[i] / b[i]);
      }
    return hi < 0 ? std::string("n/a") : F(lo, 2) + " to " + F(hi, 2);
  };
  auto rstr = [](double q) { return q < 0 ? std::string("n/a") : F(q, 2); };
  // CPU per MiB of each round where it was measured (0 where not).
  auto cpuv = [](const std::vector<Rate>& v) {
    std::vector<double> out;
    for (const Rate& r : v) out.push_back(r.ok && r.cpuMsPerMib > 0 ? r.cpuMsPerMib : 0.0);
    return out;
  };
  const std::vector<double> rawTxV = okv(rawTxR), rawRxV = okv(rawRxR);
  const std::vector<double> peerTxV = maxv(okv(qtTxR), okv(spTxR)), peerRxV = maxv(okv(qtRxR), okv(spRxR));
  const std::vector<double> peerLatV = [&] {
    std::vector<double> out;
    for (std::size_t i = 0; i < qt.medians.size() && i < sp.medians.size(); ++i) {
      const double a = qt.medians[i] > 0 ? qt.medians[i] : 1e18, b = sp.medians[i] > 0 ? sp.medians[i] : 1e18;
      out.push_back(std::min(a, b) < 1e18 ? std::min(a, b) : 0.0);
    }
    return out;
  }();
  const std::string baseLabel = base != nullptr ? base->label : "today's build";

  std::printf("| # | benchmark | variant | result | vs raw | vs today's build | vs best peer | notes |\n");
  std::printf("|---|---|---|---|---|---|---|---|\n");
  // today: the same variant of the build compared with, or null.
  auto txRow = [&](const std::string& variant, const std::vector<Rate>& rv, const std::vector<Rate>* today) {
    const Rate r = median(rv);
    std::printf("| 1 | throughput TX (%zu MiB, 4 KiB blocks) | %s | %s MiB/s | %s | %s | %s | %s |\n", mib,
                variant.c_str(), RateCell(r).c_str(), rstr(paired(okv(rv), rawTxV)).c_str(),
                today != nullptr ? rstr(paired(okv(rv), okv(*today))).c_str() : "",
                rstr(paired(okv(rv), peerTxV)).c_str(), r.note.c_str());
  };
  auto rxRow = [&](const std::string& variant, const std::vector<Rate>& rv, const std::vector<Rate>* today,
                   const std::string& extra) {
    const Rate r = median(rv);
    std::string cpu;
    if (const double ms = mid(cpuv(rv)); ms > 0)
      cpu = "CPU per MiB (the process, the writing peer included) " + F(ms, 2) + " ms, " +
            rstr(paired(cpuv(rv), cpuv(rawRxR))) + " of raw's; ";
    std::printf("| 1 | throughput RX (%zu MiB) | %s | %s MiB/s | %s | %s | %s | %s%s%s |\n", mib, variant.c_str(),
                RateCell(r).c_str(), rstr(paired(okv(rv), rawRxV)).c_str(),
                today != nullptr ? rstr(paired(okv(rv), okv(*today))).c_str() : "",
                rstr(paired(okv(rv), peerRxV)).c_str(), extra.c_str(), cpu.c_str(), r.note.c_str());
  };
  txRow("(d) raw termios write()", rawTxR, nullptr);
  txRow("(d) raw write(), a hand-over after every block (the floor of OnTxEmpty per write)", floorTxR, nullptr);
  for (const Build& b : builds) {
    const bool us = &b == &ours;
    txRow("(a) " + b.label + ", DirectWrite=true", b.txD, us && base ? &base->txD : nullptr);
    txRow("(a) " + b.label + ", DirectWrite=true, events without ceTxEmpty", b.txDN, us && base ? &base->txDN : nullptr);
    txRow("(b) " + b.label + ", DirectWrite=false", b.txQ, us && base ? &base->txQ : nullptr);
  }
  txRow("(e) QSerialPort write/waitForBytesWritten", qtTxR, nullptr);
  txRow("(f) libserialport sp_blocking_write", spTxR, nullptr);
  rxRow("(d) raw termios read()", rawRxR, nullptr, "");
  rxRow("(d) raw read() in a thread, what it read handed over in batches of up to 64 KiB and taken out into a string "
        "by the main thread (the floor of OnRxChar + ReceiveString)",
        floorRxR, nullptr, "");
  for (const Build& b : builds) {
    const std::string evNote = std::to_string(b.rxEvents) + " OnRxChar in all rounds, " +
                               std::to_string(b.rxEvents ? b.rxGot / b.rxEvents : 0) + " B/event; ";
    rxRow("(c) " + b.label + ", OnRxChar + ReceiveString", b.rx, &b == &ours && base ? &base->rx : nullptr, evNote);
  }
  rxRow("(e) QSerialPort waitForReadyRead/readAll", qtRxR, nullptr, "");
  rxRow("(f) libserialport sp_blocking_read_next", spRxR, nullptr, "");
  // Over loopback TCP the ratio is to a plain socket loop in the same round;
  // no peer library here speaks the COM port option.
  auto tcpRow = [&](const char* dir, const char* variant, const std::vector<Rate>& rv, const std::vector<Rate>& raw) {
    const Rate r = median(rv);
    std::printf("| 1 | throughput %s over loopback TCP (%zu MiB%s) | %s | %s MiB/s | %s | | n/a | %s |\n", dir, mib,
                std::strcmp(dir, "TX") == 0 ? ", 4 KiB blocks" : "", variant, RateCell(r).c_str(),
                rstr(paired(okv(rv), okv(raw))).c_str(), r.note.c_str());
  };
  tcpRow("TX", "(d) raw TCP send(), Nagle off", tcpRawTxR, tcpRawTxR);
  tcpRow("TX", "(d) raw TCP send(), a hand-over after every block (the floor of OnTxEmpty per write)", tcpFloorTxR,
         tcpRawTxR);
  tcpRow("TX", "(g) ours, rfc2217:// to a COM port option peer, DirectWrite=true", tcpOursTxR, tcpRawTxR);
  tcpRow("TX", "(g) ours, rfc2217://, DirectWrite=true, events without ceTxEmpty", tcpOursTxNR, tcpRawTxR);
  tcpRow("RX", "(d) raw TCP recv()", tcpRawRxR, tcpRawRxR);
  tcpRow("RX",
         "(d) raw TCP recv() in a thread, what it read handed over in batches of up to 64 KiB and taken out into a "
         "string by the main thread (the floor of OnRxChar + ReceiveString)",
         tcpFloorRxR, tcpRawRxR);
  tcpRow("RX", "(g) ours, rfc2217://, OnRxChar + ReceiveString, input queue 64 KiB", tcpOursRxR, tcpRawRxR);
  tcpRow("RX", "(g) ours, rfc2217://, OnRxChar + ReceiveString, input queue 1 MiB", tcpOursRxQR, tcpRawRxR);

  auto latRow = [&](const std::string& variant, Series& s, Series* today) {
    const Lat l = pooled(s);
    const double sleeps = middle(s.sleeps), cpu = middle(s.cpuUs);
    std::string cmp;
    if (today != nullptr) {
      const Lat t = pooled(*today);
      cmp = "p99 " + rstr(t.p99Us > 0 ? l.p99Us / t.p99Us : -1) + " x, CPU per trip " +
            rstr(paired(s.cpuUs, today->cpuUs)) + " x, sleeps per trip " + rstr(paired(s.sleeps, today->sleeps)) +
            " x " + baseLabel + "; ";
    }
    std::printf(
        "| 2 | 1-byte echo latency (%zu trips) | %s | median %s us, p99 %s us; per trip %s sleeps, %s us CPU | %s | %s "
        "| %s | %sper-round medians:",
        wantTrips, variant.c_str(), F(l.medUs).c_str(), F(l.p99Us).c_str(), sleeps < 0 ? "?" : F(sleeps, 2).c_str(),
        cpu < 0 ? "?" : F(cpu).c_str(), rstr(paired(s.medians, raw.medians)).c_str(),
        today != nullptr ? rstr(paired(s.medians, today->medians)).c_str() : "",
        rstr(paired(s.medians, peerLatV)).c_str(), cmp.c_str());
    for (double v : s.medians) std::printf(" %s", F(v).c_str());
    const std::string notes = s.notes.empty() ? l.note : s.notes;
    std::printf("%s%s |\n", notes.empty() ? "" : "; ", notes.c_str());
  };
  latRow("(d) raw termios", raw, nullptr);
  latRow("(d) raw termios read in a hand-over from a polling thread (the floor of an event thread + Synchronize)", floor,
         nullptr);
  for (Build& b : builds) {
    const bool us = &b == &ours;
    latRow(b.label + " (direct send + OnRxChar/ReceiveString), pumped by CheckSynchronize", b.lat,
           us && base ? &base->lat : nullptr);
    latRow(b.label + ", as above, events = ceRxChar only", b.latRx, us && base ? &base->latRx : nullptr);
    latRow(b.label + ", as above, default events, in a Qt event loop woken by the hand-over (the window's way)",
           b.loop, us && base ? &base->loop : nullptr);
  }
  latRow("(e) QSerialPort", qt, nullptr);
  latRow("(f) libserialport", sp, nullptr);

  auto idleRow = [&](const char* variant, const Idle& i) {
    std::printf("| 3 | idle CPU (%s s) | %s | %s %% of a core | | | | %s |\n", F(idleS, 0).c_str(), variant,
                i.ok ? F(i.pct, 4).c_str() : "failed",
                i.ok ? (F(i.cpuMs, 2) + " ms CPU in " + F(i.wallS, 2) + " s").c_str() : "");
  };
  idleRow("ours, open pty, nothing arriving", idleOpen);
  idleRow("ours, pty master closed while open", idleGone);

  // The receive pane and the window under a flood are measured by programs of
  // their own (they need the window).
  CopyRows("BENCH_PANE_ROWS");

  auto sendRow = [&](const char* variant, const SendRun& s) {
    std::printf(
        "| 5 | %dx send \"Zend tekst\\r\\n\" + CheckSynchronize(0) | %s | %s ms | | | | %zu/%zu B arrived after %s ms; "
        "%zu timed-out direct writes, %zu full-retries%s |\n",
        sends, variant, F(s.sendMs, 2).c_str(), s.arrived, s.want, F(s.arrivedMs, 2).c_str(), s.stalls,
        s.fullRetries, s.ok ? "" : " (INCOMPLETE)");
  };
  sendRow("loop7, DirectWrite=true", sLoopD);
  sendRow("loop7, DirectWrite=false", sLoopQ);
  sendRow("pty, DirectWrite=true", sPtyD);
  sendRow("pty, DirectWrite=false", sPtyQ);
  // The window and zerkolin-cli beside other serial terminals (bench/peers.py).
  CopyRows("BENCH_PEERS_ROWS");

  // ---- targets (on the per-round ratios above)
  const double qTxD = paired(okv(ours.txD), rawTxV), qTxQ = paired(okv(ours.txQ), rawTxV),
               qRx = paired(okv(ours.rx), rawRxV);
  const double pTxD = paired(okv(ours.txD), peerTxV), pTxQ = paired(okv(ours.txQ), peerTxV),
               pRx = paired(okv(ours.rx), peerRxV);
  const double qLat = paired(ours.lat.medians, raw.medians), pLat = paired(ours.lat.medians, peerLatV);
  const double qTxDN = paired(okv(ours.txDN), rawTxV), pTxDN = paired(okv(ours.txDN), peerTxV);
  const double qLatRx = paired(ours.latRx.medians, raw.medians), pLatRx = paired(ours.latRx.medians, peerLatV);
  const double qLoop = paired(ours.loop.medians, raw.medians);
  const double qFloorTx = paired(okv(floorTxR), rawTxV), oFloorTx = paired(okv(ours.txD), okv(floorTxR));
  const double qFloorRx = paired(okv(floorRxR), rawRxV), oFloorRx = paired(okv(ours.rx), okv(floorRxR));
  const double qFloor = paired(floor.medians, raw.medians), pFloor = paired(floor.medians, peerLatV),
               oFloor = paired(ours.latRx.medians, floor.medians);
  std::printf("\nRatios are medians over the %d rounds of the ratio within each round.\n\n", rounds);
  std::printf("Targets:\n\n");
  std::printf("| target | result |\n|---|---|\n");
  std::printf("| TX direct >= 0.8 x raw | %s (%s) |\n", YesNo(qTxD >= 0.8).c_str(), rstr(qTxD).c_str());
  std::printf("| TX direct >= best peer | %s (%s) |\n", YesNo(pTxD >= 1.0).c_str(), rstr(pTxD).c_str());
  std::printf("| TX direct, without ceTxEmpty, >= 0.8 x raw | %s (%s) |\n", YesNo(qTxDN >= 0.8).c_str(), rstr(qTxDN).c_str());
  std::printf("| TX direct, without ceTxEmpty, >= best peer | %s (%s) |\n", YesNo(pTxDN >= 1.0).c_str(), rstr(pTxDN).c_str());
  std::printf("| TX queued >= 0.8 x raw | %s (%s) |\n", YesNo(qTxQ >= 0.8).c_str(), rstr(qTxQ).c_str());
  std::printf("| TX queued >= best peer | %s (%s) |\n", YesNo(pTxQ >= 1.0).c_str(), rstr(pTxQ).c_str());
  std::printf("| RX (OnRxChar) >= 0.85 x raw | %s (%s) |\n", YesNo(qRx >= 0.85).c_str(), rstr(qRx).c_str());
  std::printf("| RX (OnRxChar) >= best peer | %s (%s) |\n", YesNo(pRx >= 1.0).c_str(), rstr(pRx).c_str());
  std::printf("| latency median, default events, <= 1.6 x raw | %s (%s) |\n", YesNo(qLat >= 0 && qLat <= 1.6).c_str(), rstr(qLat).c_str());
  std::printf("| latency median <= best peer | %s (%s) |\n", YesNo(pLat >= 0 && pLat <= 1.0).c_str(), rstr(pLat).c_str());
  std::printf("| latency median, ceRxChar only, <= 1.5 x raw | %s (%s) |\n", YesNo(qLatRx >= 0 && qLatRx <= 1.5).c_str(), rstr(qLatRx).c_str());
  std::printf("| latency median, ceRxChar only, <= best peer | %s (%s) |\n", YesNo(pLatRx >= 0 && pLatRx <= 1.0).c_str(), rstr(pLatRx).c_str());
  std::printf("| (reference) latency median, window's Qt loop, against raw | %s |\n", rstr(qLoop).c_str());
  // The bars of the stream: at 0.9 of raw where the structure (an event per
  // arrival, handlers on the main thread) allows it, at its floor where not.
  std::printf("| RX (OnRxChar) >= 0.9 x raw | %s (%s) |\n", YesNo(qRx >= 0.9).c_str(), rstr(qRx).c_str());
  std::printf("| (reference) RX handed over in batches, against raw | %s |\n", rstr(qFloorRx).c_str());
  std::printf("| (reference) ours, RX (OnRxChar), against RX handed over in batches | %s |\n", rstr(oFloorRx).c_str());
  std::printf("| (reference) ours, RX (OnRxChar), CPU per MiB against raw's | %s |\n",
              rstr(paired(cpuv(ours.rx), cpuv(rawRxR))).c_str());
  std::printf("| TX direct >= 0.95 x TX with a hand-over per block | %s (%s) |\n", YesNo(oFloorTx >= 0.95).c_str(),
              rstr(oFloorTx).c_str());
  std::printf("| TX direct, without ceTxEmpty, >= 0.9 x raw | %s (%s) |\n", YesNo(qTxDN >= 0.9).c_str(),
              rstr(qTxDN).c_str());
  if (base != nullptr) {
    // Against the build compared with, in the same rounds.
    auto notBelow = [&](const char* what, const std::vector<Rate>& a, const std::vector<Rate>& b) {
      const double q = paired(okv(a), okv(b));
      std::printf("| %s >= %s | %s (%s; rounds %s) |\n", what, baseLabel.c_str(), YesNo(q >= 1.0).c_str(),
                  rstr(q).c_str(), spread(okv(a), okv(b)).c_str());
    };
    notBelow("TX direct", ours.txD, base->txD);
    notBelow("TX direct, without ceTxEmpty", ours.txDN, base->txDN);
    notBelow("TX queued", ours.txQ, base->txQ);
    notBelow("RX (OnRxChar)", ours.rx, base->rx);
    auto p99Row = [&](const char* what, Series& a, Series& b) {
      const Lat la = pooled(a), lb = pooled(b);
      const double q = lb.p99Us > 0 ? la.p99Us / lb.p99Us : -1;
      std::printf("| latency p99, %s, <= 1.2 x %s | %s (%s) |\n", what, baseLabel.c_str(),
                  YesNo(q >= 0 && q <= 1.2).c_str(), rstr(q).c_str());
    };
    p99Row("default events", ours.lat, base->lat);
    p99Row("ceRxChar only", ours.latRx, base->latRx);
    p99Row("window's Qt loop", ours.loop, base->loop);
    auto cpuRow = [&](const char* what, Series& a, Series& b) {
      const double q = paired(a.cpuUs, b.cpuUs);
      std::printf("| CPU per trip, %s, <= %s | %s (%s; rounds %s) |\n", what, baseLabel.c_str(),
                  YesNo(q > 0 && q <= 1.0).c_str(), rstr(q).c_str(), spread(a.cpuUs, b.cpuUs).c_str());
    };
    cpuRow("default events", ours.lat, base->lat);
    cpuRow("ceRxChar only", ours.latRx, base->latRx);
    cpuRow("window's Qt loop", ours.loop, base->loop);
  }
  std::printf("| (reference) TX with a hand-over per block >= 0.8 x raw | %s (%s) |\n", YesNo(qFloorTx >= 0.8).c_str(), rstr(qFloorTx).c_str());
  std::printf("| (reference) ours, TX direct, against TX with a hand-over per block | %s |\n", rstr(oFloorTx).c_str());
  std::printf("| (reference) the hand-over floor <= 1.5 x raw | %s (%s) |\n", YesNo(qFloor >= 0 && qFloor <= 1.5).c_str(), rstr(qFloor).c_str());
  std::printf("| (reference) the hand-over floor <= best peer | %s (%s) |\n", YesNo(pFloor >= 0 && pFloor <= 1.0).c_str(), rstr(pFloor).c_str());
  std::printf("| (reference) ours, ceRxChar only, against the hand-over floor | %s |\n", rstr(oFloor).c_str());
  const double qTcpTx = paired(okv(tcpOursTxR), okv(tcpRawTxR)), qTcpRx = paired(okv(tcpOursRxR), okv(tcpRawRxR));
  std::printf("| network TX >= 0.8 x a raw socket | %s (%s) |\n", YesNo(qTcpTx >= 0.8).c_str(), rstr(qTcpTx).c_str());
  const double qTcpTxN = paired(okv(tcpOursTxNR), okv(tcpRawTxR));
  std::printf("| network TX, without ceTxEmpty, >= 0.8 x a raw socket | %s (%s) |\n", YesNo(qTcpTxN >= 0.8).c_str(),
              rstr(qTcpTxN).c_str());
  std::printf("| network RX, input queue 64 KiB, >= 0.8 x a raw socket | %s (%s) |\n", YesNo(qTcpRx >= 0.8).c_str(),
              rstr(qTcpRx).c_str());
  const double qTcpRxQ = paired(okv(tcpOursRxQR), okv(tcpRawRxR));
  std::printf("| network RX, input queue 1 MiB, >= 0.8 x a raw socket | %s (%s) |\n", YesNo(qTcpRxQ >= 0.8).c_str(),
              rstr(qTcpRxQ).c_str());
  std::printf("| (reference) network TX with a hand-over per block, against a raw socket | %s |\n",
              rstr(paired(okv(tcpFloorTxR), okv(tcpRawTxR))).c_str());
  std::printf("| (reference) ours, network TX, against TX with a hand-over per block | %s |\n",
              rstr(paired(okv(tcpOursTxR), okv(tcpFloorTxR))).c_str());
  std::printf("| (reference) network RX handed over in batches, against a raw socket | %s |\n",
              rstr(paired(okv(tcpFloorRxR), okv(tcpRawRxR))).c_str());
  std::printf("| (reference) ours, network RX, input queue 64 KiB, against RX handed over in batches | %s |\n",
              rstr(paired(okv(tcpOursRxR), okv(tcpFloorRxR))).c_str());
  std::printf("| idle CPU < 0.1 %% (open) | %s |\n", YesNo(idleOpen.ok && idleOpen.pct < 0.1).c_str());
  std::printf("| idle CPU < 0.1 %% (vanished) | %s |\n", YesNo(idleGone.ok && idleGone.pct < 0.1).c_str());
  CopyRows("BENCH_PEERS_TARGETS");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  if (argc >= 4 && std::strcmp(argv[1], "idle") == 0)
    return IdleChild(std::strcmp(argv[2], "vanished") == 0, std::atof(argv[3]));
  if (argc >= 4 && std::strcmp(argv[1], "ours") == 0)
    return OursChild(std::size_t(std::max(1L, std::atol(argv[2]))), std::size_t(std::max(1L, std::atol(argv[3]))));
  if (argc >= 2 && std::strcmp(argv[1], "sp") == 0)
    return SpChild(std::size_t(std::max(1L, EnvLong("BENCH_MIB_BYTES", 1 << 20))),
                   std::size_t(std::max(1L, EnvLong("BENCH_ROUND_TRIPS", 1000))));
  QCoreApplication app(argc, argv);
  if (argc >= 2 && std::strcmp(argv[1], "only") == 0 && argc >= 3) {
    // Quick single runs for profiling: vabench only
    // txd|txdn|txq|rx|rawtx|rawrx|floortx|floorrx|lat|rawlat|tcptx|tcptxn|tcprx|tcprxq|rawtcptx|rawtcprx|floortcptx|
    // floortcprx
    const std::size_t total = std::size_t(std::max(1L, EnvLong("BENCH_MIB", 64))) * 1024 * 1024;
    const std::string w = argv[2];
    if (w == "txd" || w == "txq" || w == "txdn") {
      const Rate r = OursTx(total, w != "txq", w != "txdn");
      std::printf("%s %.1f MiB/s %s; %zu OnTxEmpty for %zu blocks\n", w.c_str(), r.mibs, r.note.c_str(),
                  gTxEmptyEvents, total / kBlock);
    } else if (w == "rx") {
      std::size_t ev = 0;
      const Rate r = OursRx(total, ev);
      std::printf("rx %.1f MiB/s %s; %zu OnRxChar, %.2f ms CPU per MiB\n", r.mibs, r.note.c_str(), ev, r.cpuMsPerMib);
    } else if (const auto rate = RateRows().find(w); rate != RateRows().end()) {
      const Rate r = rate->second(total);
      std::printf("%s %.1f MiB/s %s", w.c_str(), r.mibs, r.note.c_str());
      if (r.cpuMsPerMib >= 0) std::printf("; %.2f ms CPU per MiB", r.cpuMsPerMib);
      std::printf("\n");
    } else if (w == "rawlat") {
      const Lat l = RawLat(std::size_t(std::max(1L, EnvLong("BENCH_TRIPS", 10000))));
      std::printf("rawlat median %.1f us p99 %.1f us %s\n", l.medUs, l.p99Us, l.note.c_str());
    } else if (w == "lat" || w == "latrx") {
      const Lat l = OursLat(std::size_t(std::max(1L, EnvLong("BENCH_TRIPS", 10000))), w == "latrx");
      std::printf("lat median %.1f us p99 %.1f us %s\n", l.medUs, l.p99Us, l.note.c_str());
    }
    return 0;
  }
  return RunAll();
}
