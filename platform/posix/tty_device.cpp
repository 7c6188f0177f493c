// The POSIX tty backend: a serial port, a USB adapter or a pseudo-terminal.
//
// One service thread per open port sleeps in poll() on the tty and on an
// eventfd that the callers use to wake it. It asks for POLLIN only while the
// input queue has room and for POLLOUT only while writes are waiting, so an
// idle port costs nothing. Only on real hardware, where the modem lines can
// be read, does it also wake on a timer (modem lines, see ModemPollMs; and
// the time the UART needs to send what the kernel still holds, for
// EV_TXEMPTY).
//
// Input is lent to the thread that waits for a pending WaitCommEvent (the
// component's event thread): it waits in a poll of its own on the tty
// (wait_assist.h) and reads what comes itself, so one byte costs one
// wake-up instead of two; while a stream arrives it reads in batches, as the
// service thread would. The service thread leaves POLLIN to it, and takes
// the input back when that thread's hand-over to the main thread waits long
// (nothing must go unread for long meanwhile) and at close. So a stream
// costs one wake-up per batch on either side, and the tty rests while the
// main thread takes a batch out: the kernel gathers the next one meanwhile.
//
// Calls that only ask what is already known make no system call: TIOCOUTQ
// on a pseudo-terminal (always 0), and a read() right after one that found
// the tty empty (unless a stream arrives).
//
// Every write() on the tty happens with the port's lock held: the caller's
// write buffer may only be touched under that lock. So does every read(),
// except while a stream arrives: then the reading thread (the service thread
// or the one the input is lent to) reads a batch into a buffer of the port's
// without the lock (no caller waits for the kernel to pass on the next
// piece) and no other read starts until that batch is in the queue, so the
// bytes keep their order.
//
// On a pseudo-terminal the tty does not mark input (PARMRK): a pty takes no
// break and checks no parity, and unmarked input passes the kernel in whole
// blocks instead of byte by byte.
//
// Only kernel headers are included for the terminal definitions: termios2,
// TCGETS2/TCSETS2 and BOTHER are not in glibc's <termios.h>, which clashes
// with them.
#include <asm/termbits.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include "comm_port.h"
#include "serial_device.h"
#include "threads.h"
#include "tty_termios.h"
#include "wait_assist.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

// Modem lines are read this often on devices that have them. TIOCMIWAIT
// would tell changes at once, but it blocks in the kernel and nothing can
// cancel it (a new event mask, a close), so it would need a thread of its
// own that cannot be stopped; a short poll is what other compatibility
// layers settle for too.
constexpr int ModemPollMs = 50;

// Re-checks of TIOCOUTQ for EV_TXEMPTY: at least this far apart, and
// backing off up to the maximum while the queue does not shrink (output
// held by flow control).
constexpr int kDrainMinMs = 10;
constexpr int kDrainMaxMs = 1000;

constexpr std::size_t kReadChunk = 4096;

// A read of at least this many bytes means a stream is arriving; it counts
// as one for kStreamHoldMs after the last such read.
constexpr std::size_t kStreamBytes = 512;
constexpr int kStreamHoldMs = 5;
// The most the service thread reads of a stream before it hands the bytes on
// (see the top): one hand-over to the reader of the queue per batch instead
// of per read. As much as an input queue of 64 KiB takes: where a wake-up
// costs tens of microseconds (a virtual machine's idle processor), each
// hand-over saved counts.
constexpr std::size_t kStreamBatch = 65536;
// A read that found the tty empty is trusted this long: a count or read asked
// for within it makes no read() of its own.
constexpr auto kDrainedTrust = std::chrono::microseconds(500);

// Unix98 pseudo-terminal slaves (the kernel's UNIX98_PTY_SLAVE_MAJOR and the
// majors after it).
bool IsPtySlave(dev_t dev) { return major(dev) >= 136 && major(dev) <= 143; }

bool NoModemLines(int err) { return err == ENOTTY || err == EINVAL; }

DWORD IoctlErrnoToWin32(int err) {
  switch (err) {
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case EIO:
    case ENODEV:
    case ENXIO: return ERROR_IO_DEVICE;
    case ENOTTY: return ERROR_NOT_SUPPORTED;
    case EPERM:
    case EACCES: return ERROR_ACCESS_DENIED;
    default: return ERROR_GEN_FAILURE;
  }
}

class TtyPort;
// The port whose Park the calling thread is in, past its poll: the events it
// sets then need not wake it.
thread_local const TtyPort* tServing = nullptr;
// The port whose long hand-over notice the calling thread has.
thread_local std::uint64_t tNoticePort = 0;
std::atomic<std::uint64_t> gNextPortId{1};

class TtyPort : public CommPort, public WaitAssist, public std::enable_shared_from_this<TtyPort> {
 public:
  TtyPort(int fd, int wakeFd, int parkFd, bool isPty)
      : CommPort(std::make_shared<std::mutex>()),
        fd_(fd),
        wakeFd_(wakeFd),
        parkFd_(parkFd),
        isPty_(isPty),
        id_(gNextPortId.fetch_add(1)) {
    int status = 0;
    modemLines_ = ::ioctl(fd_, TIOCMGET, &status) == 0;
    lastModem_ = ModemBits(status);
    icount_ = ::ioctl(fd_, TIOCGICOUNT, &lastCount_) == 0;
    rxBuf_.resize(kReadChunk);
    batchBuf_.resize(kStreamBatch);
    run_.reserve(kReadChunk);
    events_.reserve(kReadChunk);
  }

  ~TtyPort() override {
    // Normally Closing() has stopped the thread and closed the device; this
    // covers a port that never got that far.
    StopThread();
    CloseDevice();
    // Only now: a thread that sets an event may unpark until the last
    // reference is gone.
    if (parkFd_ >= 0) ::close(parkFd_);
  }

  // ---- WaitAssist: the thread waiting for a pending WaitCommEvent ----
  bool Park(int timeoutMs) override {
    std::unique_lock<std::mutex> g(Lock());
    if (parkFd_ < 0 || fd_ < 0 || stopping_ || ClosedLocked() || deviceGone_ || parked_ || !EventWaitPendingLocked())
      return false;
    if (InputAheadLocked() || InQueueFreeLocked() == 0 || !TxIdleLocked()) {
      // The service thread has bytes of a batch that are not in the queue
      // yet, and waits for room in a full queue.
      // While output waits for room, a poll of the tty wakes at every bit
      // of room too (the kernel counts it in for either direction), so the
      // waiting thread stays out of it then.
      ReturnInputLocked();
      return false;
    }
    lent_ = true;
    parked_ = true;
    if (tNoticePort != id_) {
      tNoticePort = id_;
      std::weak_ptr<TtyPort> self = weak_from_this();
      SetLongHandOverNotice([self] {
        if (auto port = self.lock()) port->TakeInputBack();
      });
    }
    pollfd fds[2] = {{parkFd_, POLLIN, 0}, {fd_, POLLIN, 0}};
    g.unlock();
    const int r = ::poll(fds, 2, timeoutMs);
    g.lock();
    parked_ = false;
    tServing = this;
    if (r > 0 && (fds[0].revents & POLLIN) != 0) {
      std::uint64_t count;
      (void)!::read(parkFd_, &count, sizeof count);
    }
    // What a full queue leaves held of a batch goes in on the service
    // thread once there is room (RxRoomLocked).
    if (r > 0 && !stopping_ && !deviceGone_ && fd_ >= 0) TakeInputLocked(g, fds[1].revents);
    tServing = nullptr;
    if (stopping_) parkedCv_.notify_all();
    return true;
  }

  void Unpark() override {
    if (tServing == this || parkFd_ < 0) return;
    const std::uint64_t one = 1;
    (void)!::write(parkFd_, &one, sizeof one);
  }

  // Puts the line into the default state (CommPort::DefaultDcb) and starts
  // the service thread; 0 or a Win32 error.
  DWORD Start() {
    {
      std::lock_guard<std::mutex> g(Lock());
      const DWORD error = ConfigureLocked(DefaultDcb());
      if (error != 0) return error;
    }
    try {
      thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
      return ERROR_NOT_ENOUGH_MEMORY;
    }
    return 0;
  }

 protected:
  DWORD ConfigureLocked(const DCB& dcb) override {
    if (fd_ < 0 || deviceGone_) return ERROR_IO_DEVICE;
    TtySettings s;
    const DWORD mapError = DcbToTermios(dcb, &s);
    if (mapError != 0) return mapError;
    if (!MarksInput()) s.iflag &= ~std::uint32_t(PARMRK);
    termios2 t{};
    if (::ioctl(fd_, TCGETS2, &t) != 0) return IoctlErrnoToWin32(errno);
    t.c_iflag = s.iflag;
    t.c_oflag = s.oflag;
    t.c_cflag = s.cflag;
    t.c_lflag = s.lflag;
    t.c_cc[VMIN] = s.vmin;
    t.c_cc[VTIME] = s.vtime;
    t.c_cc[VSTART] = s.vstart;
    t.c_cc[VSTOP] = s.vstop;
    t.c_ispeed = s.ispeed;
    t.c_ospeed = s.ospeed;
    if (::ioctl(fd_, TCSETS2, &t) != 0) return IoctlErrnoToWin32(errno);

    // A pty has no modem lines: that is no reason to refuse the settings.
    SetLine(TIOCM_DTR, s.dtrOn);
    rtsToggle_ = dcb.fRtsControl == RTS_CONTROL_TOGGLE;
    rtsRaised_ = false;
    SetLine(TIOCM_RTS, s.rtsOn);

    parityCheck_ = dcb.fParity != 0;
    baud_ = dcb.BaudRate;
    bitsPerChar_ = 1 + dcb.ByteSize + (dcb.Parity != NOPARITY ? 1 : 0) + (dcb.StopBits == ONESTOPBIT ? 1 : 2);
    Wake();
    return 0;
  }

  DWORD EscapeLocked(DWORD func) override {
    if (fd_ < 0 || deviceGone_) return ERROR_IO_DEVICE;
    int r = 0;
    switch (func) {
      case SETDTR:
      case CLRDTR:
      case SETRTS:
      case CLRRTS: {
        const int bit = (func == SETDTR || func == CLRDTR) ? TIOCM_DTR : TIOCM_RTS;
        const bool on = func == SETDTR || func == SETRTS;
        r = ::ioctl(fd_, on ? TIOCMBIS : TIOCMBIC, &bit);
        if (r != 0 && NoModemLines(errno)) return ERROR_NOT_SUPPORTED;
        break;
      }
      case SETBREAK: r = ::ioctl(fd_, TIOCSBRK); break;
      case CLRBREAK: r = ::ioctl(fd_, TIOCCBRK); break;
      case SETXOFF:
      case SETXON:
        // The kernel holds output as if XOFF had come in; COMSTAT shows it.
        r = ::ioctl(fd_, TCXONC, func == SETXOFF ? TCOOFF : TCOON);
        if (r == 0) SetXoffHeldLocked(func == SETXOFF);
        break;
      case RESETDEV: return 0;
      default: return ERROR_INVALID_PARAMETER;
    }
    return r == 0 ? 0 : IoctlErrnoToWin32(errno);
  }

  void HoldFlagsLocked(COMSTAT* stat) override {
    // Only the hold we asked for ourselves is known: an XOFF received with
    // IXON is handled inside the kernel, which does not tell. (With fOutX
    // on, a received XON also lifts a SETXOFF hold in the kernel while the
    // flag stays until SETXON.)
    stat->fXoffHold = XoffHeldLocked();
  }

  DWORD ModemStatusLocked(DWORD* status) override {
    if (fd_ < 0 || deviceGone_) return ERROR_IO_DEVICE;
    int bits = 0;
    if (::ioctl(fd_, TIOCMGET, &bits) != 0) {
      if (NoModemLines(errno)) {
        *status = 0;  // no modem lines: they all read as off
        return 0;
      }
      return IoctlErrnoToWin32(errno);
    }
    *status = ModemBits(bits);
    return 0;
  }

  void PullLocked() override {
    // Take in all the kernel holds (as far as the queue has room), so that
    // counts and immediate reads are fresh; a read that found the tty empty
    // a moment ago still tells.
    if (StreamingLocked()) {
      // A stream is read in batches, by the service thread or by the thread
      // waiting for the event; a read here too would only take turns with
      // them at the tty, each waiting with the lock held for the kernel to
      // pass on the next piece.
      return;
    }
    if (drained_ && Clock::now() - drainedAt_ < kDrainedTrust) return;
    while (ReadDeviceLocked() == kReadFull) {
    }
  }

  void EventWaitStartedLocked(HANDLE event) override {
    // Handle values are never reused, so one offer per event does.
    if (event == nullptr || event == assistedEvent_ || parkFd_ < 0) return;
    assistedEvent_ = event;
    SetEventWaitAssist(event, weak_from_this());
  }

  void TxPendingLocked() override {
    if (fd_ < 0 || deviceGone_ || TxIdleLocked()) return;
    drainWatch_ = false;  // the completion of these bytes decides anew
    if (rtsToggle_ && !rtsRaised_) {
      SetLine(TIOCM_RTS, true);
      rtsRaised_ = true;
    }
    WriteDeviceLocked();
    if (!TxIdleLocked()) {
      if (!polledOut_) Wake();
      if (parked_) {
        ReturnInputLocked();
        Unpark();  // out of the tty's poll until the output has gone
      }
    }
  }

  void RxRoomLocked() override {
    // Bytes of a batch held for want of room go in on the service thread.
    if ((!lent_ && !polledIn_) || batchHeld_ > 0) Wake();
  }

  DWORD WireOutQueueLocked() override {
    if (isPty_) {
      // Bytes written to a pty are at the far end at once.
      lastWireOut_ = 0;
      return 0;
    }
    int n = 0;
    if (fd_ < 0 || deviceGone_ || ::ioctl(fd_, TIOCOUTQ, &n) != 0 || n < 0) n = 0;
    lastWireOut_ = DWORD(n);
    return lastWireOut_;
  }

  void ShutdownLocked() override {
    stopping_ = true;
    lent_ = false;
    Wake();
    if (parked_) Unpark();
  }

  void ShutdownUnlocked() override {
    StopThread();
    {
      // A thread still in Park's poll or reading a batch there uses the
      // descriptor.
      std::unique_lock<std::mutex> g(Lock());
      parkedCv_.wait(g, [this] { return !parked_ && !batchReading_; });
    }
    CloseDevice();
  }

 private:
  enum ReadResult { kReadNone, kReadSome, kReadFull };

  static DWORD ModemBits(int bits) {
    DWORD s = 0;
    if (bits & TIOCM_CTS) s |= MS_CTS_ON;
    if (bits & TIOCM_DSR) s |= MS_DSR_ON;
    if (bits & TIOCM_RNG) s |= MS_RING_ON;
    if (bits & TIOCM_CAR) s |= MS_RLSD_ON;
    return s;
  }

  void SetLine(int bit, bool on) {
    // ENOTTY/EINVAL on a pty; other failures show up on the next read/write.
    if (fd_ >= 0 && modemLines_) (void)::ioctl(fd_, on ? TIOCMBIS : TIOCMBIC, &bit);
  }

  void Wake() {
    if (wakeFd_ < 0) return;
    const std::uint64_t one = 1;
    // EAGAIN only when the counter is already huge: the thread wakes anyway.
    (void)!::write(wakeFd_, &one, sizeof one);
  }

  bool StreamingLocked() const { return Clock::now() < streamUntil_; }

  // The service thread reads the input again (it is woken to ask for it).
  void ReturnInputLocked() {
    if (!lent_) return;
    lent_ = false;
    if (!polledIn_) Wake();
  }

  // The borrower's hand-over waits long: unless it sits in its poll again,
  // the service thread takes the input back.
  void TakeInputBack() {
    std::lock_guard<std::mutex> g(Lock());
    if (!parked_) ReturnInputLocked();
  }

  // After a poll of the tty reported revents: read what came (one read), or
  // find the device gone.
  void ServeInputLocked(short revents) {
    if (revents & POLLNVAL) {
      DeviceGoneLocked(ERROR_IO_DEVICE);
      return;
    }
    if ((revents & (POLLIN | POLLHUP | POLLERR)) == 0) return;
    // The service thread has bytes of a batch that are not in the queue
    // yet: it finds a hang-up itself, after them.
    if (InputAheadLocked()) return;
    // A hang-up may still leave data to read; the read that finds none
    // reports the device gone.
    if (ReadDeviceLocked() == kReadNone && (revents & (POLLHUP | POLLERR)) != 0) DeviceGoneLocked(ERROR_IO_DEVICE);
  }

  void DeviceGoneLocked(DWORD error) {
    if (deviceGone_) return;
    if (batchReading_) {
      // The bytes of the batch being read arrived before: they go into the
      // queue first.
      goneAfterBatch_ = true;
      return;
    }
    // What is held of a batch goes in as far as there is room; the rest is
    // lost like what the kernel still held.
    if (batchHeld_ > 0) DeliverHeldLocked();
    batchHeld_ = 0;
    deviceGone_ = true;
    VanishLocked(error);
    Wake();  // the service thread stops polling the tty
  }

  ReadResult ReadDeviceLocked() {
    if (fd_ < 0 || deviceGone_ || ClosedLocked() || InputAheadLocked()) return kReadNone;
    const std::size_t want = std::min<std::size_t>(InQueueFreeLocked(), rxBuf_.size());
    if (want == 0) return kReadNone;
    const ssize_t n = ::read(fd_, rxBuf_.data(), want);
    if (n > 0) {
      const bool full = std::size_t(n) == want;
      drained_ = !full;
      if (!full) drainedAt_ = Clock::now();
      if (std::size_t(n) >= kStreamBytes) StreamArrivingLocked();
      ProcessInputLocked(rxBuf_.data(), std::size_t(n));
      return full ? kReadFull : kReadSome;
    }
    if (n < 0 && errno == EAGAIN) {
      drained_ = true;
      drainedAt_ = Clock::now();
      return kReadNone;
    }
    if (n < 0 && errno == EINTR) return kReadNone;
    // 0 (hung up: with VMIN 1 an empty read is EAGAIN) or EIO (the other
    // side of a pty closed, an adapter was pulled).
    DeviceGoneLocked(ERROR_IO_DEVICE);
    return kReadNone;
  }

  // Whether the tty marks breaks and bad bytes in the input (PARMRK); a
  // pseudo-terminal has none to mark (see the top).
  bool MarksInput() const { return !isPty_; }

  // Bytes read from the tty that are not in the queue yet: a batch being
  // read, or the part of one for which the queue had no room when it came
  // back (SetupComm may shrink the queue meanwhile). No other read starts
  // while there are such bytes, so the order is kept.
  bool InputAheadLocked() const { return batchReading_ || batchHeld_ > 0; }

  // Puts what is held of a batch into the queue as far as it has room;
  // whether all of it went.
  bool DeliverHeldLocked() {
    const std::size_t n = std::min<std::size_t>(batchHeld_, InQueueFreeLocked());
    if (n > 0) {
      ProcessInputLocked(batchBuf_.data(), n);
      std::memmove(batchBuf_.data(), batchBuf_.data() + n, batchHeld_ - n);
      batchHeld_ -= n;
    }
    return batchHeld_ == 0;
  }

  // What a poll of the tty found (g holds the lock): a stream is read in
  // batches, anything else as it comes.
  void TakeInputLocked(std::unique_lock<std::mutex>& g, short revents) {
    if ((revents & POLLIN) != 0 && (revents & POLLNVAL) == 0 && StreamingLocked())
      ReadBatch(g);
    else
      ServeInputLocked(revents);
  }

  // The read while a stream arrives, on the service thread or on the thread
  // the input is lent to (g holds the lock on entry and on return): reads
  // without the lock until the kernel has nothing more, the batch is full or
  // the queue's room is taken, then hands the bytes on at once.
  void ReadBatch(std::unique_lock<std::mutex>& g) {
    if (fd_ < 0 || deviceGone_ || ClosedLocked() || InputAheadLocked()) return;
    const std::size_t want = std::min<std::size_t>(InQueueFreeLocked(), batchBuf_.size());
    if (want == 0) return;
    const int fd = fd_;
    batchReading_ = true;
    g.unlock();
    std::size_t got = 0;
    ssize_t n = 0;
    int err = 0;
    while (got < want) {
      n = ::read(fd, batchBuf_.data() + got, want - got);
      if (n <= 0) {
        err = n < 0 ? errno : 0;
        break;
      }
      got += std::size_t(n);
    }
    g.lock();
    batchReading_ = false;
    if (stopping_ || ClosedLocked()) return;
    const bool emptied = n < 0 && err == EAGAIN;
    drained_ = emptied;
    if (emptied) drainedAt_ = Clock::now();
    if (got > 0) {
      if (got >= kStreamBytes) StreamArrivingLocked();
      batchHeld_ = got;
      DeliverHeldLocked();
    }
    if (goneAfterBatch_ || (got < want && !emptied && !(n < 0 && err == EINTR))) {
      // 0 (hung up) or EIO, as in ReadDeviceLocked, or a failure another
      // call met meanwhile; what came before it is in the queue.
      goneAfterBatch_ = false;
      DeviceGoneLocked(ERROR_IO_DEVICE);
    }
  }

  void StreamArrivingLocked() {
    streamUntil_ = Clock::now() + std::chrono::milliseconds(kStreamHoldMs);
    HoldOffSpinning(kStreamHoldMs);
  }

  void DeliverRunLocked(const BYTE* data, std::size_t n) {
    if (n == 0) return;
    const DWORD taken = DeliverLocked(data, DWORD(n));
    // Each read asks for no more than the queue's free room and decoding
    // only shrinks it, so this is only a safety net.
    if (taken < n) OverflowLocked(DWORD(n) - taken);
  }

  void FlushRunLocked() {
    DeliverRunLocked(run_.data(), run_.size());
    run_.clear();
  }

  void ProcessInputLocked(const BYTE* data, std::size_t n) {
    if (icount_) {
      serial_icounter_struct now{};
      if (::ioctl(fd_, TIOCGICOUNT, &now) == 0) {
        if (now.overrun != lastCount_.overrun) LineErrorLocked(CE_OVERRUN);
        if (now.buf_overrun != lastCount_.buf_overrun)
          OverflowLocked(DWORD(unsigned(now.buf_overrun) - unsigned(lastCount_.buf_overrun)));
        frameAvail_ += unsigned(now.frame) - unsigned(lastCount_.frame);
        parityAvail_ += unsigned(now.parity) - unsigned(lastCount_.parity);
        brkAvail_ += unsigned(now.brk) - unsigned(lastCount_.brk);
        lastCount_ = now;
      }
    }

    if (!MarksInput() || (decoder_.Idle() && std::memchr(data, 0xFF, n) == nullptr)) {
      // Nothing marked in this chunk (the usual case): it goes in whole.
      DeliverRunLocked(data, n);
    } else {
      events_.clear();
      decoder_.Feed(data, n, &events_);
      DecodedInputLocked();
    }

    if (icount_ && !parityCheck_) {
      // Without INPCK the kernel passes bytes with errors through unmarked;
      // a framing error is still a line error (parity is not checked).
      if (frameAvail_ > 0) LineErrorLocked(CE_FRAME);
      frameAvail_ = 0;
      parityAvail_ = 0;
    }
  }

  void DecodedInputLocked() {
    for (const MarkEvent& e : events_) {
      switch (e.kind) {
        case MarkEvent::kData:
          run_.push_back(e.byte);
          break;
        case MarkEvent::kBreak:
          FlushRunLocked();
          // 0xFF 0x00 0x00 is also what a 0x00 with a parity or framing
          // error looks like; the counters tell them apart where they exist.
          if (icount_ && brkAvail_ == 0 && (parityAvail_ > 0 || frameAvail_ > 0)) {
            BadByteLocked(0);
          } else {
            if (brkAvail_ > 0) --brkAvail_;
            BreakLocked();
          }
          break;
        case MarkEvent::kBadByte:
          FlushRunLocked();
          BadByteLocked(e.byte);
          break;
      }
    }
    FlushRunLocked();
  }

  void BadByteLocked(BYTE byte) {
    DWORD ce;
    if (parityAvail_ > 0) {
      --parityAvail_;
      ce = CE_RXPARITY;
    } else if (frameAvail_ > 0) {
      --frameAvail_;
      ce = CE_FRAME;
    } else {
      // No counters (or they do not tell): a marked byte with parity
      // checking on is most likely a parity error.
      ce = parityCheck_ ? CE_RXPARITY : CE_FRAME;
    }
    if (!DeliverBadByteLocked(byte, ce)) OverflowLocked(1);
  }

  void WriteDeviceLocked() {
    const BYTE* data = nullptr;
    DWORD count = 0;
    bool took = false;
    while (fd_ >= 0 && !deviceGone_ && TxFrontLocked(&data, &count)) {
      const ssize_t n = ::write(fd_, data, count);
      if (n > 0) {
        TxTakenLocked(DWORD(n));
        took = true;
        continue;
      }
      if (n == 0 || errno == EAGAIN || errno == EINTR) break;
      DeviceGoneLocked(ERROR_IO_DEVICE);
      return;
    }
    if (took && TxIdleLocked() && !deviceGone_) {
      // TxTakenLocked asked WireOutQueueLocked: EV_TXEMPTY is raised already
      // when the kernel held nothing; otherwise wait for the UART to drain.
      if (lastWireOut_ > 0)
        ArmDrainWatchLocked(lastWireOut_);
      else
        DropToggledRtsLocked();
    }
  }

  void DropToggledRtsLocked() {
    if (rtsRaised_) {
      SetLine(TIOCM_RTS, false);
      rtsRaised_ = false;
    }
  }

  int DrainEstimateMs(DWORD bytes) const {
    const std::uint64_t bits = std::uint64_t(bytes) * bitsPerChar_;
    const std::uint64_t ms = baud_ > 0 ? (bits * 1000 + baud_ - 1) / baud_ : kDrainMaxMs;
    return int(std::clamp<std::uint64_t>(ms, kDrainMinMs, kDrainMaxMs));
  }

  void ArmDrainWatchLocked(DWORD bytes) {
    const bool wasArmed = drainWatch_;
    drainWatch_ = true;
    drainInterval_ = DrainEstimateMs(bytes);
    drainLast_ = bytes;
    drainAt_ = Clock::now() + std::chrono::milliseconds(drainInterval_);
    if (!wasArmed) Wake();  // the service thread must take up the timer
  }

  void CheckDrainLocked() {
    const DWORD left = WireOutQueueLocked();
    if (left == 0) {
      drainWatch_ = false;
      DropToggledRtsLocked();
      RaiseEventsLocked(EV_TXEMPTY);
      return;
    }
    // Nothing moved: output is held (CTS, XOFF); back off.
    drainInterval_ = left < drainLast_ ? DrainEstimateMs(left) : std::min(drainInterval_ * 2, kDrainMaxMs);
    drainLast_ = left;
    drainAt_ = Clock::now() + std::chrono::milliseconds(drainInterval_);
  }

  void CheckModemLocked() {
    int bits = 0;
    if (::ioctl(fd_, TIOCMGET, &bits) == 0) {
      const DWORD now = ModemBits(bits);
      if (now != lastModem_) {
        const DWORD before = lastModem_;
        lastModem_ = now;
        ModemChangedLocked(before, now);
      }
    }
    nextModemPoll_ = Clock::now() + std::chrono::milliseconds(ModemPollMs);
  }

  // Milliseconds until the next timed check, or -1 for none.
  int TimeoutLocked() const {
    if (deviceGone_) return -1;
    bool any = false;
    Clock::time_point next{};
    if (modemLines_) {
      next = nextModemPoll_;
      any = true;
    }
    if (drainWatch_ && (!any || drainAt_ < next)) {
      next = drainAt_;
      any = true;
    }
    if (!any) return -1;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
    return int(std::clamp<long long>(ms, 0, kDrainMaxMs));
  }

  void Run() {
    std::unique_lock<std::mutex> g(Lock());
    if (modemLines_) nextModemPoll_ = Clock::now() + std::chrono::milliseconds(ModemPollMs);
    while (!stopping_) {
      pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {fd_, 0, 0}};
      nfds_t nfds = 1;
      polledIn_ = polledOut_ = false;
      if (batchHeld_ > 0 && !deviceGone_) DeliverHeldLocked();
      if (!deviceGone_ && fd_ >= 0) {
        polledIn_ = !lent_ && InQueueFreeLocked() > 0 && !InputAheadLocked();
        polledOut_ = !TxIdleLocked();
        fds[1].events = short((polledIn_ ? POLLIN : 0) | (polledOut_ ? POLLOUT : 0));
        nfds = 2;  // even with no events asked, a hang-up is reported
      }
      const int timeout = TimeoutLocked();
      g.unlock();
      const int r = ::poll(fds, nfds, timeout);
      const int pollErr = errno;
      g.lock();
      if (stopping_) break;
      if (r < 0) {
        if (pollErr != EINTR) {
          // ENOMEM and the like: do not spin on a failing poll.
          g.unlock();
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          g.lock();
        }
        continue;
      }
      if (fds[0].revents & POLLIN) {
        std::uint64_t count;
        (void)!::read(wakeFd_, &count, sizeof count);
      }
      if (nfds == 2 && !deviceGone_) {
        const short re = fds[1].revents;
        if ((re & POLLOUT) != 0 && (re & POLLNVAL) == 0) WriteDeviceLocked();
        // Input lent out is the borrower's to read; a hang-up is anyone's.
        if (!lent_)
          TakeInputLocked(g, short(re & ~POLLOUT));
        else if ((re & (POLLHUP | POLLERR | POLLNVAL)) != 0)
          ServeInputLocked(short(re & ~POLLOUT));
      }
      if (deviceGone_) continue;
      const auto now = Clock::now();
      if (drainWatch_ && now >= drainAt_) CheckDrainLocked();
      if (modemLines_ && now >= nextModemPoll_) CheckModemLocked();
    }
  }

  void StopThread() {
    {
      std::lock_guard<std::mutex> g(Lock());
      stopping_ = true;
      Wake();
    }
    if (thread_.joinable()) thread_.join();
  }

  void CloseDevice() {
    int fd, wakeFd;
    {
      std::lock_guard<std::mutex> g(Lock());
      fd = fd_;
      wakeFd = wakeFd_;
      fd_ = -1;
      wakeFd_ = -1;
    }
    if (fd >= 0) {
      // Both fail harmlessly on a device that is gone.
      (void)::ioctl(fd, TIOCNXCL);
      (void)::flock(fd, LOCK_UN);
      ::close(fd);
    }
    if (wakeFd >= 0) ::close(wakeFd);
  }

  // Set at construction, cleared (under the lock) only after the thread has
  // ended.
  int fd_;
  int wakeFd_;
  // Wakes a thread in Park; open as long as the object lives.
  const int parkFd_;
  const bool isPty_;
  const std::uint64_t id_;
  std::thread thread_;

  // All below under the port's lock.
  bool stopping_ = false;
  bool deviceGone_ = false;
  bool polledIn_ = false;   // the service thread's poll asks for POLLIN
  bool polledOut_ = false;  // ... for POLLOUT
  bool lent_ = false;       // input is lent to the thread waiting for the event
  bool parked_ = false;     // that thread is in Park's poll
  std::condition_variable parkedCv_;  // Closing waits for it to leave
  HANDLE assistedEvent_ = nullptr;    // the last event offered to (wait_assist.h)
  Clock::time_point streamUntil_{};   // a stream arrives until then
  bool drained_ = false;              // the last read found the tty empty ...
  Clock::time_point drainedAt_{};     // ... then
  bool modemLines_ = false;
  DWORD lastModem_ = 0;
  Clock::time_point nextModemPoll_{};
  bool icount_ = false;
  serial_icounter_struct lastCount_{};
  unsigned frameAvail_ = 0;  // errors counted by the driver, not yet matched to marked bytes
  unsigned parityAvail_ = 0;
  unsigned brkAvail_ = 0;
  bool parityCheck_ = false;
  bool rtsToggle_ = false;
  bool rtsRaised_ = false;
  DWORD baud_ = 9600;
  DWORD bitsPerChar_ = 10;
  DWORD lastWireOut_ = 0;
  bool drainWatch_ = false;
  int drainInterval_ = kDrainMinMs;
  DWORD drainLast_ = 0;
  Clock::time_point drainAt_{};
  MarkDecoder decoder_;
  std::vector<BYTE> rxBuf_;
  std::vector<BYTE> batchBuf_;  // the service thread's alone
  bool batchReading_ = false;   // it reads into it without the lock
  bool goneAfterBatch_ = false; // the device failed meanwhile
  std::size_t batchHeld_ = 0;   // bytes at its start not in the queue yet
  std::vector<BYTE> run_;
  std::vector<MarkEvent> events_;
};

}  // namespace

std::shared_ptr<CommPort> OpenTtyDevice(const std::string& path, DWORD* error) {
  DWORD ignored = 0;
  if (error == nullptr) error = &ignored;

  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    *error = OpenErrnoToWin32(errno);
    return nullptr;
  }
  // A serial tester opens devices only: a file or a directory is "no such
  // port", not something to read and write.
  if (!S_ISCHR(st.st_mode)) {
    *error = ERROR_FILE_NOT_FOUND;
    return nullptr;
  }
  // The system console (often /dev/ttyS0 here) is never opened: writing or
  // reconfiguring it would disturb the machine's own console.
  if (IsSystemConsole(path, ActiveConsoles())) {
    *error = ERROR_ACCESS_DENIED;
    return nullptr;
  }

  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *error = OpenErrnoToWin32(errno);
    return nullptr;
  }
  // A character device that is no tty (/dev/null, ...) is no port either;
  // it reads as "no such port" like the non-devices above.
  termios2 t{};
  if (::ioctl(fd, TCGETS2, &t) != 0) {
    ::close(fd);
    *error = ERROR_FILE_NOT_FOUND;
    return nullptr;
  }
  // One user at a time, as on Windows. TIOCEXCL does not hold against root,
  // so the flock is what counts; flock locks belong to the open file
  // description, so a second open in this same process is refused too.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    ::close(fd);
    *error = ERROR_ACCESS_DENIED;
    return nullptr;
  }
  (void)::ioctl(fd, TIOCEXCL);

  const int wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd < 0) {
    *error = OpenErrnoToWin32(errno);
    (void)::ioctl(fd, TIOCNXCL);
    ::close(fd);  // also drops the flock
    return nullptr;
  }
  // Without it the port works all the same, with the service thread reading.
  const int parkFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);

  // Owns the three descriptors from here.
  auto port = std::make_shared<TtyPort>(fd, wakeFd, parkFd, IsPtySlave(st.st_rdev));
  const DWORD startError = port->Start();
  if (startError != 0) {
    *error = startError;
    return nullptr;
  }
  return port;
}

bool TtyDeviceExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

}  // namespace platform
