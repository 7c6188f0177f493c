// The network backend: a serial port on a serial server, reached over TCP
// with telnet and its COM port control option (RFC 2217), by the names
// "rfc2217://host:port".
//
// One service thread per open port sleeps in a wait on the socket and on a
// wake-up that the callers use. It asks to read only while the input queue
// has room and to write only while bytes wait for the socket, so an idle
// port costs nothing. Reads take at most as many bytes as the input queue
// has room for: decoding only shrinks them, so whatever is read is
// delivered, and the rest waits in the socket until the application reads.
//
// Every socket transfer and every change of the state below happens with
// the port's lock held. Callers that need an answer from the server (the
// negotiation at open, a change of the line format) read the socket
// themselves, under the lock, for a bounded time; the service thread then
// finds nothing to do.
//
// A connection that fails or ends is a vanished device: pending operations
// end with the network error, and what arrived before stays readable.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "comm_port.h"
#include "net.h"
#include "rfc2217_protocol.h"
#include "serial_device.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;
namespace rfc = rfc2217;

constexpr std::size_t kReadChunk = 65536;
// Reads go straight into the input queue when it has this much room in one
// piece (or all that is wanted): smaller pieces are not worth a read each.
constexpr std::size_t kDirectReadMin = 4096;
// Bytes of pending writes taken into the output buffer ahead of the socket.
constexpr std::size_t kOutAhead = 65536;
// Reads in one go before the service thread waits again.
constexpr int kReadsPerWake = 8;

// One user of a network port at a time in this process, as with a local
// port: a second connection would make a server refuse it or, set to do so,
// throw the first one off. Names are told apart by host and port as written
// (in any case).
class PortClaim {
 public:
  PortClaim() = default;
  PortClaim(const PortClaim&) = delete;
  PortClaim& operator=(const PortClaim&) = delete;
  ~PortClaim() { Release(); }

  bool Take(const std::string& host, std::uint16_t port) {
    std::string key = host;
    for (char& c : key) c = char(std::tolower(static_cast<unsigned char>(c)));
    key += ":" + std::to_string(port);
    std::lock_guard<std::mutex> g(Lock());
    if (!Taken().insert(key).second) return false;
    key_ = key;
    return true;
  }
  void Release() {
    if (key_.empty()) return;
    std::lock_guard<std::mutex> g(Lock());
    Taken().erase(key_);
    key_.clear();
  }

 private:
  static std::mutex& Lock() {
    static std::mutex lock;
    return lock;
  }
  static std::set<std::string>& Taken() {
    static auto* taken = new std::set<std::string>();  // lives as long as the process
    return *taken;
  }
  std::string key_;
};

int MsLeft(Clock::time_point deadline) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return ms > 0 ? int(ms) : 0;
}

class Rfc2217Port : public CommPort, private rfc::Decoder::Handler {
 public:
  Rfc2217Port(net::Socket socket, std::unique_ptr<PortClaim> claim)
      : CommPort(std::make_shared<std::mutex>()), socket_(socket), claim_(std::move(claim)) {
    rxBuf_.resize(kReadChunk);
  }

  ~Rfc2217Port() override {
    // Normally Closing() has stopped the thread and closed the connection;
    // this covers a port that never got that far.
    StopThread();
    net::Close(socket_);
  }

  // Negotiates the option, puts the line into the default state
  // (CommPort::DefaultDcb) and starts the service thread; 0 or a Win32 error.
  DWORD Start() {
    if (const DWORD error = poller_.Init()) return error;
    {
      std::lock_guard<std::mutex> g(Lock());
      negotiator_.Begin(&out_);
      const auto deadline = Clock::now() + std::chrono::milliseconds(kRfc2217NegotiateMs);
      AwaitLocked(deadline, [this] {
        return negotiator_.LocalOn(rfc::telnet::kComPort) || negotiator_.ComPortRefused();
      });
      if (lostError_ != 0) return lostError_;
      if (negotiator_.ComPortRefused()) return ERROR_NOT_SUPPORTED;
      if (!negotiator_.LocalOn(rfc::telnet::kComPort)) return net::kErrTimedOut;
      // The modem-state mask stays at its default, every bit.
      rfc::AppendCommand(&out_, rfc::kSetLinestateMask, rfc::kLinestateMask);
      if (const DWORD error = ConfigureLocked(DefaultDcb())) return error;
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
    if (lostError_ != 0) return lostError_;
    rfc::LineSettings s;
    if (const DWORD error = rfc::SettingsFromDcb(dcb, &s)) return error;
    const bool all = !applied_;
    expected_.clear();
    mismatch_ = false;
    if (all || s.baudrate != line_.baudrate) {
      rfc::AppendBaudrate(&out_, s.baudrate);
      Expect(rfc::kSetBaudrate, s.baudrate);
    }
    const std::pair<BYTE, BYTE> format[] = {{rfc::kSetDatasize, s.datasize},
                                            {rfc::kSetParity, s.parity},
                                            {rfc::kSetStopsize, s.stopsize}};
    const BYTE was[] = {line_.datasize, line_.parity, line_.stopsize};
    for (std::size_t i = 0; i < 3; ++i) {
      if (!all && format[i].second == was[i]) continue;
      rfc::AppendCommand(&out_, format[i].first, format[i].second);
      Expect(format[i].first, format[i].second);
    }
    // Answers to SET-CONTROL are not waited for: servers answer them
    // unevenly (ser2net leaves DTR and RTS unanswered on a device without
    // modem lines, and answers BREAK OFF with the code of BREAK ON).
    if (all || s.outFlow != line_.outFlow) rfc::AppendCommand(&out_, rfc::kSetControl, s.outFlow);
    if (all || s.inFlow != line_.inFlow) rfc::AppendCommand(&out_, rfc::kSetControl, s.inFlow);
    if (s.setDtr && (all || s.dtrOn != dtrOn_)) {
      rfc::AppendCommand(&out_, rfc::kSetControl, s.dtrOn ? rfc::kDtrOn : rfc::kDtrOff);
      dtrOn_ = s.dtrOn;
    }
    if (s.setRts && (all || s.rtsOn != rtsOn_)) {
      rfc::AppendCommand(&out_, rfc::kSetControl, s.rtsOn ? rfc::kRtsOn : rfc::kRtsOff);
      rtsOn_ = s.rtsOn;
    }
    line_ = s;
    applied_ = true;

    const auto deadline = Clock::now() + std::chrono::milliseconds(kRfc2217AnswerMs);
    // All answers are awaited, also after one that differs, so that none of
    // them is taken for the answer to a later request.
    const AwaitResult waited = AwaitLocked(deadline, [this] { return expected_.empty(); });
    if (lostError_ != 0) return lostError_;
    if (waited == kTimedOut) {
      // A server that leaves a request unanswered is not waited for again.
      for (const Answer& a : expected_) silent_[a.command] = true;
    }
    expected_.clear();
    if (mismatch_) {
      // The server set something else: the DCB is refused, and the next
      // one is sent whole.
      applied_ = false;
      return ERROR_INVALID_PARAMETER;
    }
    return 0;
  }

  DWORD EscapeLocked(DWORD func) override {
    if (lostError_ != 0) return lostError_;
    switch (func) {
      case SETDTR:
      case CLRDTR:
        dtrOn_ = func == SETDTR;
        rfc::AppendCommand(&out_, rfc::kSetControl, dtrOn_ ? rfc::kDtrOn : rfc::kDtrOff);
        break;
      case SETRTS:
      case CLRRTS:
        rtsOn_ = func == SETRTS;
        rfc::AppendCommand(&out_, rfc::kSetControl, rtsOn_ ? rfc::kRtsOn : rfc::kRtsOff);
        break;
      case SETBREAK:
      case CLRBREAK:
        // Bytes already sent go out before the break; later writes wait
        // until it ends, as on a local port.
        breakOn_ = func == SETBREAK;
        rfc::AppendCommand(&out_, rfc::kSetControl, breakOn_ ? rfc::kBreakOn : rfc::kBreakOff);
        break;
      case SETXOFF:
      case SETXON:
        // Transmission held as if XOFF had come in: a matter of this end.
        SetXoffHeldLocked(func == SETXOFF);
        break;
      case RESETDEV:
        break;
      default:
        return ERROR_INVALID_PARAMETER;
    }
    PumpTxLocked();
    return lostError_;
  }

  DWORD ModemStatusLocked(DWORD* status) override {
    if (lostError_ != 0) return lostError_;
    *status = modem_;
    return 0;
  }

  void PullLocked() override {
    for (int i = 0; i < kReadsPerWake && ReadSocketLocked() == kReadFull; ++i) {
    }
  }

  // The service thread watches the socket whenever the input queue has
  // room, and what it reads ends a pending wait: a wait need not look first
  // (a system call each time, with the lock held).
  void PullBeforeWaitLocked() override {}

  void TxPendingLocked() override {
    PumpTxLocked();
    if (OutPendingLocked() && !polledOut_) poller_.Wake();
  }

  void RxRoomLocked() override {
    if (!polledIn_) poller_.Wake();
  }

  DWORD WireOutQueueLocked() override { return outData_; }

  void HoldFlagsLocked(COMSTAT* stat) override { stat->fXoffHold = XoffHeldLocked() || flowSuspended_; }

  void ShutdownLocked() override {
    stopping_ = true;
    poller_.Wake();
  }

  void ShutdownUnlocked() override {
    StopThread();
    const auto deadline = Clock::now() + std::chrono::milliseconds(kRfc2217CloseMs);
    net::Socket socket;
    bool lost;
    {
      // What writes handed over and the last commands still go out.
      std::lock_guard<std::mutex> g(Lock());
      while (lostError_ == 0 && sendError_ == 0 && OutPendingLocked()) {
        FlushLocked();
        net::Ready r;
        if (!OutPendingLocked() || MsLeft(deadline) == 0 ||
            net::WaitSocket(socket_, false, true, MsLeft(deadline), &r) != 0 || r.hangup)
          break;
      }
      socket = socket_;
      socket_ = net::kNoSocket;
      lost = lostError_ != 0;
    }
    if (!lost)
      net::Shutdown(socket, MsLeft(deadline));
    else
      net::Close(socket);
    claim_->Release();  // the name opens again
  }

 private:
  enum ReadResult { kReadNothing, kReadSome, kReadFull, kReadNoRoom, kReadLost };
  enum AwaitResult { kDone, kTimedOut, kBlocked };

  struct Answer {
    BYTE command;
    DWORD value;
  };

  // ---- decoder callbacks (under the lock) ----
  void Data(const BYTE* data, std::size_t n) override {
    const DWORD taken = DeliverLocked(data, DWORD(n));
    // Reads ask for no more than the queue's room, so this is a safety net.
    if (taken < n) OverflowLocked(DWORD(n - taken));
  }

  void Negotiation(BYTE verb, BYTE option) override { negotiator_.Received(verb, option, &out_); }

  void Subnegotiation(const BYTE* body, std::size_t n) override {
    if (n < 2 || body[0] != rfc::telnet::kComPort) return;
    const BYTE code = body[1];
    const BYTE* value = body + 2;
    const std::size_t len = n - 2;
    // Only FLOWCONTROL-SUSPEND and -RESUME come without a value.
    if (len == 0 && code != rfc::kServer + rfc::kFlowSuspend && code != rfc::kServer + rfc::kFlowResume) return;
    switch (code) {
      case rfc::kServer + rfc::kSetBaudrate:
        if (len == 4) Answered(rfc::kSetBaudrate, DWORD(value[0]) << 24 | DWORD(value[1]) << 16 | DWORD(value[2]) << 8 | value[3]);
        break;
      case rfc::kServer + rfc::kSetDatasize:
      case rfc::kServer + rfc::kSetParity:
      case rfc::kServer + rfc::kSetStopsize:
        Answered(BYTE(code - rfc::kServer), value[0]);
        break;
      case rfc::kServer + rfc::kNotifyLinestate: {
        const rfc::LineReport report = rfc::LineReportFromState(value[0]);
        if (report.errors != 0) LineErrorLocked(report.errors);
        if (report.breakDetected) BreakLocked();
        break;
      }
      case rfc::kServer + rfc::kNotifyModemstate: {
        const DWORD events = rfc::ModemEventsFromState(modem_, value[0]);
        modem_ = rfc::ModemStatusFromState(value[0]);
        RaiseEventsLocked(events);
        break;
      }
      case rfc::kServer + rfc::kFlowSuspend:
        flowSuspended_ = true;
        break;
      case rfc::kServer + rfc::kFlowResume:
        flowSuspended_ = false;
        break;
      default:
        break;  // answers to SET-CONTROL and the masks, signatures
    }
  }

  void Expect(BYTE command, DWORD value) {
    if (!silent_[command]) expected_.push_back(Answer{command, value});
  }

  void Answered(BYTE command, DWORD value) {
    const auto it = std::find_if(expected_.begin(), expected_.end(), [command](const Answer& a) { return a.command == command; });
    if (it == expected_.end()) return;  // late, or not asked for
    if (it->value != value) mismatch_ = true;
    expected_.erase(it);
  }

  // ---- the connection (under the lock) ----
  bool OutPendingLocked() const { return outPos_ < out_.size(); }
  bool TxHeldLocked() const { return XoffHeldLocked() || breakOn_ || flowSuspended_; }

  void LostLocked(DWORD error) {
    if (lostError_ != 0) return;
    lostError_ = error;
    VanishLocked(error);
    poller_.Wake();  // the service thread stops watching the socket
  }

  void SendFailedLocked(DWORD error) {
    sendError_ = error;
    poller_.Wake();
    // The connection is over, but what the server sent before may still
    // wait in the socket: it is read first, as far as the input queue has
    // room; the read that finds nothing more reports the loss. (A send
    // made while received bytes are being decoded, an XON releasing
    // transmission, leaves that to the read under way.)
    if (decoding_) return;
    ReadResult r;
    do {
      r = ReadSocketLocked();
    } while (r == kReadFull || r == kReadSome);
  }

  ReadResult ReadSocketLocked() {
    if (lostError_ != 0 || ClosedLocked()) return kReadLost;
    if (decoding_) return kReadNothing;  // rxBuf_ is in use
    std::size_t want = std::min<std::size_t>(InQueueFreeLocked(), rxBuf_.size());
    if (want == 0) return kReadNoRoom;
    // Between commands the socket is read straight into the input queue
    // where it can take the bytes as they come: a stream of data then costs
    // no copy of its own. What follows a command's IAC is decoded as usual.
    DWORD room = 0;
    BYTE* direct = decoder_.Idle() ? InQueueTailLocked(&room) : nullptr;
    if (direct != nullptr && room < std::min<std::size_t>(want, kDirectReadMin)) direct = nullptr;
    if (direct != nullptr) want = std::min<std::size_t>(want, room);
    DWORD error = 0;
    const long n = net::Recv(socket_, direct != nullptr ? direct : rxBuf_.data(), want, &error);
    if (n > 0) {
      decoding_ = true;
      if (direct != nullptr) {
        const BYTE* iac = static_cast<const BYTE*>(std::memchr(direct, rfc::telnet::kIac, std::size_t(n)));
        const std::size_t plain = iac != nullptr ? std::size_t(iac - direct) : std::size_t(n);
        const std::size_t rest = std::size_t(n) - plain;
        // The rest moves out of the queue's space before anything lands there.
        if (rest > 0) std::memcpy(rxBuf_.data(), direct + plain, rest);
        DeliveredInPlaceLocked(DWORD(plain));
        if (rest > 0) decoder_.Feed(rxBuf_.data(), rest, *this);
      } else {
        decoder_.Feed(rxBuf_.data(), std::size_t(n), *this);
      }
      decoding_ = false;
      // Replies to negotiations go out, and writes held back until the
      // server resumed the flow; what the socket does not take now, the
      // service thread sends once it has room (a caller's thread may be
      // the one reading here).
      TxPendingLocked();
      return std::size_t(n) == want ? kReadFull : kReadSome;
    }
    if (n == 0 && sendError_ == 0) return kReadNothing;
    LostLocked(n == 0 ? sendError_ : error);
    return kReadLost;
  }

  bool TxTakesLocked() const {
    return lostError_ == 0 && sendError_ == 0 && !TxHeldLocked() && outData_ < kOutAhead && !TxIdleLocked();
  }

  // Moves pending writes into the output buffer (escaped) as far as it
  // takes them, and sends. Once the socket has taken all of the buffer, the
  // writes still pending fill it again, or no one would: the service
  // thread watches the socket only while the buffer holds something. (The
  // close only sends what the buffer holds; so does a wait for answers,
  // after which SetCommState takes the pending writes in.)
  void PumpTxLocked() {
    for (;;) {
      const BYTE* data = nullptr;
      DWORD count = 0;
      while (TxTakesLocked() && TxFrontLocked(&data, &count)) {
        const DWORD chunk = std::min<DWORD>(count, DWORD(kOutAhead - outData_));
        rfc::AppendData(&out_, data, chunk);
        outMarks_.push_back(Mark{out_.size(), chunk});
        outData_ += chunk;
        TxTakenLocked(chunk);  // completes writes; EV_TXEMPTY waits for the socket
      }
      FlushLocked();
      if (OutPendingLocked() || !TxTakesLocked()) return;
    }
  }

  // Sends what the output buffer holds, as far as the socket takes it.
  void FlushLocked() {
    while (lostError_ == 0 && sendError_ == 0 && OutPendingLocked()) {
      DWORD error = 0;
      const long n = net::Send(socket_, out_.data() + outPos_, out_.size() - outPos_, &error);
      if (n == 0) break;
      if (n < 0) {
        SendFailedLocked(error);
        return;
      }
      outPos_ += std::size_t(n);
    }
    const DWORD dataBefore = outData_;
    while (!outMarks_.empty() && outMarks_.front().end <= outPos_) {
      outData_ -= outMarks_.front().count;
      outMarks_.pop_front();
    }
    if (outPos_ == out_.size()) {
      out_.clear();
      outPos_ = 0;
    } else if (outPos_ >= kOutAhead) {
      out_.erase(out_.begin(), out_.begin() + long(outPos_));
      for (Mark& m : outMarks_) m.end -= outPos_;
      outPos_ = 0;
    }
    if (dataBefore > 0 && outData_ == 0 && TxIdleLocked()) RaiseEventsLocked(EV_TXEMPTY);
  }

  // Sends and reads until done() holds, the deadline passes or the
  // connection is lost.
  template <class Done>
  AwaitResult AwaitLocked(Clock::time_point deadline, Done done) {
    for (;;) {
      // The output buffer only: taking in pending writes here would keep
      // the wait sending while answers cannot be read (a full input queue).
      FlushLocked();
      if (done()) return kDone;
      if (lostError_ != 0) return kBlocked;
      const int left = MsLeft(deadline);
      if (left == 0) return kTimedOut;
      const bool wantIn = InQueueFreeLocked() > 0;
      const bool wantOut = OutPendingLocked() && sendError_ == 0;
      // Answers behind unread data wait for the application.
      if (!wantIn && !wantOut) return kBlocked;
      net::Ready r;
      if (net::WaitSocket(socket_, wantIn, wantOut, left, &r) != 0) return kBlocked;
      if (r.in || r.hangup) {
        const ReadResult read = ReadSocketLocked();
        if (r.hangup && (read == kReadNothing || read == kReadNoRoom)) {
          if (read == kReadNothing) LostLocked(sendError_ != 0 ? sendError_ : net::kErrConnectionReset);
          return kBlocked;
        }
      }
    }
  }

  void Run() {
    std::unique_lock<std::mutex> g(Lock());
    while (!stopping_) {
      const bool live = lostError_ == 0;
      polledIn_ = live && InQueueFreeLocked() > 0;
      polledOut_ = live && sendError_ == 0 && OutPendingLocked();
      // A connection that failed or ended is reported by every wait until
      // it is read to the end; while the input queue has no room for that,
      // the socket is left out of the wait.
      const bool watch = live && (polledIn_ || polledOut_ || !hangupSeen_);
      const bool wantIn = polledIn_, wantOut = polledOut_;
      g.unlock();
      net::Ready r;
      const DWORD waitError = poller_.Wait(watch ? socket_ : net::kNoSocket, wantIn, wantOut, -1, &r);
      g.lock();
      if (stopping_) break;
      if (waitError != 0) {
        // Out of resources and the like: do not spin on a failing wait.
        g.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        g.lock();
        continue;
      }
      if (!watch || lostError_ != 0) continue;
      if (r.out) PumpTxLocked();
      if (r.in || r.hangup) {
        if (r.hangup) hangupSeen_ = true;
        ReadResult read = kReadNothing;
        for (int i = 0; i < kReadsPerWake; ++i) {
          read = ReadSocketLocked();
          if (read != kReadFull) break;
        }
        if (r.hangup && read == kReadNothing)
          LostLocked(sendError_ != 0 ? sendError_ : net::kErrConnectionReset);
      }
    }
  }

  void StopThread() {
    {
      std::lock_guard<std::mutex> g(Lock());
      stopping_ = true;
      if (thread_.joinable()) poller_.Wake();
    }
    if (thread_.joinable()) thread_.join();
  }

  struct Mark {
    std::size_t end;  // offset in out_ just past a chunk of data
    DWORD count;      // data bytes in it
  };

  // Set at construction; cleared (under the lock) only after the thread
  // has ended.
  net::Socket socket_;
  const std::unique_ptr<PortClaim> claim_;
  net::Poller poller_;
  std::thread thread_;

  // All below under the port's lock.
  bool stopping_ = false;
  bool polledIn_ = false;   // the service thread's wait asks to read
  bool polledOut_ = false;  // ... to write
  bool hangupSeen_ = false;
  bool decoding_ = false;   // received bytes are being decoded
  DWORD lostError_ = 0;     // the connection failed or ended: the device is gone
  DWORD sendError_ = 0;     // sending failed; reading goes on to the end
  rfc::Decoder decoder_;
  rfc::Negotiator negotiator_;
  std::vector<BYTE> rxBuf_;
  std::vector<BYTE> out_;  // bytes for the socket: escaped data, commands, replies
  std::size_t outPos_ = 0;  // how much of out_ is sent
  std::deque<Mark> outMarks_;
  DWORD outData_ = 0;  // data bytes in out_ not yet sent
  rfc::LineSettings line_;
  bool applied_ = false;  // line_ is what the server was last asked for
  bool dtrOn_ = true;
  bool rtsOn_ = true;
  bool breakOn_ = false;
  bool flowSuspended_ = false;  // the server asked us to stop sending
  DWORD modem_ = 0;  // MS_ bits as last reported
  std::vector<Answer> expected_;
  bool mismatch_ = false;
  bool silent_[256] = {};
};

}  // namespace

std::shared_ptr<CommPort> OpenRfc2217Device(const std::string& name, DWORD* error) {
  DWORD ignored = 0;
  if (error == nullptr) error = &ignored;
  std::string host;
  std::uint16_t port = 0;
  if (!rfc2217::ParseName(name, &host, &port)) {
    *error = ERROR_INVALID_NAME;
    return nullptr;
  }
  auto claim = std::make_unique<PortClaim>();
  if (!claim->Take(host, port)) {
    *error = ERROR_ACCESS_DENIED;
    return nullptr;
  }
  net::Socket socket = net::kNoSocket;
  if (const DWORD e = net::Connect(host, port, kRfc2217ConnectMs, &socket)) {
    *error = e;
    return nullptr;
  }
  // Owns the socket and the claim from here.
  auto device = std::make_shared<Rfc2217Port>(socket, std::move(claim));
  if (const DWORD e = device->Start()) {
    *error = e;
    return nullptr;
  }
  return device;
}

bool Rfc2217NameValid(const std::string& name) {
  std::string host;
  std::uint16_t port = 0;
  return rfc2217::ParseName(name, &host, &port);
}

}  // namespace platform
