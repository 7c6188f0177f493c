/*
 * Emulates a Win32 serial port over a ring buffer for received bytes, two queues of unfinished
 * reads and writes, and at most one pending event wait. Public calls take the port's lock, check
 * for a closed or vanished device, then either complete the OVERLAPPED record at once or leave it
 * pending. A backend pushes bytes and line events in through the Locked services, which serve
 * waiting reads before raising events, and takes outgoing bytes through TxFrontLocked and
 * TxTakenLocked. Completion goes through CompleteRecord, which publishes the outcome for
 * OverlappedRecordResult without needing the port's lock.
 */
#include "comm_port.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>

namespace platform {
namespace {

// Completion of any overlapped operation is announced here too, so that a
// GetOverlappedResult that must wait can do so without spinning, whatever
// its event is doing.
std::mutex gCompletionLock;
std::condition_variable gCompletionCv;

constexpr DWORD kDefaultInQueue = 4096;
constexpr DWORD kMaxInQueue = 64u * 1024u * 1024u;

// The acquire load pairs with the release store in CompleteRecord: whoever sees a final status
// here also sees the byte count stored before it.
ULONG_PTR LoadStatus(const OVERLAPPED* ov) { return __atomic_load_n(&ov->Internal, __ATOMIC_ACQUIRE); }

// Taken in VanishLocked while a port's lock is already held, so code holding this lock must not go
// on to take a port's lock.
std::mutex gGoneWakeupLock;
std::function<void()> gGoneWakeup;

}  // namespace

BOOL OverlappedRecordResult(OVERLAPPED* ov, DWORD* done, BOOL wait) {
  if (ov == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  ULONG_PTR status = LoadStatus(ov);
  if (status == STATUS_PENDING && wait) {
    // Completion is announced on gCompletionCv too, so that this waits
    // without spinning whatever the record's event is doing.
    std::unique_lock<std::mutex> g(gCompletionLock);
    // The condition variable serves every record in the process, so a wakeup may concern another
    // one; the predicate rechecks this record's own status.
    gCompletionCv.wait(g, [ov] { return LoadStatus(ov) != STATUS_PENDING; });
    status = LoadStatus(ov);
  }
  if (status == STATUS_PENDING) {
    SetLastError(ERROR_IO_INCOMPLETE);
    return FALSE;
  }
  // The count is handed out before the status is judged, so a failed operation reports its
  // progress too: a read aborted after 4 of 10 bytes gives 4 together with the error.
  if (done != nullptr) *done = DWORD(__atomic_load_n(&ov->InternalHigh, __ATOMIC_RELAXED));
  if (status != 0) {
    SetLastError(CompletionError(status));
    return FALSE;
  }
  return TRUE;
}

// Replaces the previous callback; an empty function turns the notice off. VanishLocked runs the
// callback under the same lock, so the callback must not call this function, and a replacement
// waits until a running call has ended.
void SetDeviceGoneWakeup(std::function<void()> wakeup) {
  std::lock_guard<std::mutex> g(gGoneWakeupLock);
  gGoneWakeup = std::move(wakeup);
}

// The mutex is passed in and co-owned, so several ports can be given the same one and are then
// serialised together.
CommPort::CommPort(std::shared_ptr<std::mutex> lock)
    : lock_(std::move(lock)), dcb_(DefaultDcb()), ring_(kDefaultInQueue) {}

CommPort::~CommPort() = default;

DCB CommPort::DefaultDcb() {
  DCB d{};
  d.DCBlength = sizeof(DCB);
  d.BaudRate = 9600;
  d.fBinary = 1;
  d.fDtrControl = DTR_CONTROL_ENABLE;
  d.fRtsControl = RTS_CONTROL_ENABLE;
  d.XonLim = 2048;
  d.XoffLim = 512;
  d.ByteSize = 8;
  d.Parity = NOPARITY;
  d.StopBits = ONESTOPBIT;
  d.XonChar = 17;
  d.XoffChar = 19;
  return d;
}

// Common gate of the public calls. Order decides which error wins: closed first, then gone, then
// an injected failure. The getters pass their setter's Call value, so a failure injected for
// SetMask also hits GetMask.
bool CommPort::FailIfGoneLocked(Call call) {
  if (closed_) {
    SetLastError(ERROR_INVALID_HANDLE);
    return true;
  }
  if (GoneLocked(call)) return true;
  if (const DWORD injected = InjectedFailureLocked(call)) {
    SetLastError(injected);
    return true;
  }
  return false;
}

// Callers that pull from the wire ask this a second time afterwards, because the pull itself may
// discover that the device has gone.
bool CommPort::GoneLocked(Call call) {
  if (goneError_ == 0) return false;
  // What arrived before the device went stays counted, readable and
  // reported until it is taken: a peer's last message before it hangs up is
  // not lost.
  const bool kept = ((call == Call::Read || call == Call::ClearError) && rxCount_ > 0) ||
                    (call == Call::WaitEvent && (history_ & mask_) != 0);
  if (kept) return false;
  SetLastError(goneError_);
  return true;
}

void CommPort::CompleteLocked(OVERLAPPED* ov, DWORD error, DWORD bytes) { CompleteRecord(ov, error, bytes); }

void CompleteRecord(OVERLAPPED* ov, DWORD error, DWORD bytes) {
  // GetOverlappedResult may see the status without the port's lock and the
  // caller may then free the record: nothing of it is read after that.
  const HANDLE event = ov->hEvent;
  __atomic_store_n(&ov->InternalHigh, ULONG_PTR(bytes), __ATOMIC_RELAXED);
  {
    // The status changes under the lock the waiter holds between testing its predicate and going
    // to sleep. Without it the change and the notify could both fall into that gap and the waiter
    // would sleep on.
    std::lock_guard<std::mutex> g(gCompletionLock);
    __atomic_store_n(&ov->Internal, CompletionStatus(error), __ATOMIC_RELEASE);
  }
  gCompletionCv.notify_all();
  if (event != nullptr) SignalEventHandle(event);
}

// Must come before any completion of the same record: it clears the count and resets the event, so
// running it later would wipe out the result and the signal.
void CommPort::StartPendingLocked(OVERLAPPED* ov) {
  __atomic_store_n(&ov->InternalHigh, ULONG_PTR(0), __ATOMIC_RELAXED);
  __atomic_store_n(&ov->Internal, STATUS_PENDING, __ATOMIC_RELEASE);
  if (ov->hEvent != nullptr) ::ResetEvent(ov->hEvent);
}

BOOL CommPort::SetQueues(DWORD inQueue, DWORD outQueue) {
  std::lock_guard<std::mutex> g(Lock());
  if (FailIfGoneLocked(Call::SetQueues)) return FALSE;
  if (inQueue == 0 || outQueue == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (inQueue > kMaxInQueue) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  // Bytes already queued are kept, even when they exceed the new size.
  const DWORD size = std::max(inQueue, rxCount_);
  if (size != ring_.size()) {
    std::vector<BYTE> next(size);
    const DWORD n = rxCount_;
    // Unrolls the queue so that its oldest byte lands at index 0; the wrap point of the old ring
    // means nothing in a ring of another size.
    for (DWORD i = 0; i < n; ++i) next[i] = ring_[(rxHead_ + i) % ring_.size()];
    ring_.swap(next);
    rxHead_ = 0;
    RxRoomLocked();
  }
  outQueueSize_ = outQueue;
  return TRUE;
}

BOOL CommPort::SetTimeouts(const COMMTIMEOUTS& timeouts) {
  std::lock_guard<std::mutex> g(Lock());
  if (FailIfGoneLocked(Call::SetTimeouts)) return FALSE;
  // Reads either return at once with what is queued (MAXDWORD, 0, 0) or
  // wait for all their bytes (0, 0, 0); writes have no time limit. Interval
  // and total time-outs are not kept: refusing them is better than taking
  // them and letting a read or write wait forever.
  const bool readAtOnce = timeouts.ReadIntervalTimeout == MAXDWORD && timeouts.ReadTotalTimeoutMultiplier == 0 &&
                          timeouts.ReadTotalTimeoutConstant == 0;
  const bool readAll = timeouts.ReadIntervalTimeout == 0 && timeouts.ReadTotalTimeoutMultiplier == 0 &&
                       timeouts.ReadTotalTimeoutConstant == 0;
  if ((!readAtOnce && !readAll) || timeouts.WriteTotalTimeoutMultiplier != 0 ||
      timeouts.WriteTotalTimeoutConstant != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  timeouts_ = timeouts;
  return TRUE;
}

BOOL CommPort::GetTimeouts(COMMTIMEOUTS* timeouts) {
  std::lock_guard<std::mutex> g(Lock());
  if (FailIfGoneLocked(Call::SetTimeouts)) return FALSE;
  *timeouts = timeouts_;
  return TRUE;
}

// Events recorded under the old mask are dropped, even those the new mask also contains. A mask of
// 0 makes later WaitEvent calls fail with ERROR_INVALID_PARAMETER.
BOOL CommPort::SetMask(DWORD mask) {
  std::lock_guard<std::mutex> g(Lock());
  if (FailIfGoneLocked(Call::SetMask)) return FALSE;
  mask_ = mask;
  history_ = 0;
  if (waitOv_ != nullptr) {
    // A pending wait ends at once with an empty mask word.
    *waitMask_ = 0;
    OVERLAPPED* ov = waitOv_;
    waitOv_ = nullptr;
    waitMask_ = nullptr;
    CompleteLocked(ov, 0, 0);
  }
  return TRUE;
}

BOOL CommPort::GetMask(DWORD* mask) {
  std::lock_guard<std::mutex> g(Lock());
  if (FailIfGoneLocked(Call::SetMask)) return FALSE;
  *mask = mask_;
  return TRUE;
}

BOOL CommPort::SetState(const DCB& dcb) {
  std::lock_guard<std::mutex> g(Lock());
  if (FailIfGoneLocked(Call::SetState)) return FALSE;
  // Two stop bits are refused with 5 data bits, and one and a half are accepted only with 5.
  const bool badFormat = dcb.BaudRate == 0 || dcb.ByteSize < 5 || dcb.ByteSize > 8 || dcb.Parity > SPACEPARITY ||
                         dcb.StopBits > TWOSTOPBITS ||
                         (dcb.ByteSize == 5 && dcb.StopBits == TWOSTOPBITS) ||
                         (dcb.ByteSize > 5 && dcb.StopBits == ONE5STOPBITS);
  const bool badXonXoff = (dcb.fOutX || dcb.fInX) && dcb.XonChar == dcb.XoffChar;
  if (badFormat || badXonXoff) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // dcb_ still holds the old settings during this call and the TxPendingLocked below, so the
  // backend must work from the argument here. On failure the old DCB stays in force.
  const DWORD error = ConfigureLocked(dcb);
  // Also after a failure: a hold on transmission may have ended, and a
  // backend that waited for its peer's answers may have sent all it held.
  TxPendingLocked();
  if (error != 0) {
    SetLastError(error);
    return FALSE;
  }
  dcb_ = dcb;
  dcb_.DCBlength = sizeof(DCB);
  return TRUE;
}

BOOL CommPort::GetState(DCB* dcb) {
  std::lock_guard<std::mutex> g(Lock());
  if (FailIfGoneLocked(Call::SetState)) return FALSE;
  *dcb = dcb_;
  return TRUE;
}

// Reports in one of two ways: recorded events complete the record at once and return TRUE,
// otherwise the wait is parked and FALSE comes with ERROR_IO_PENDING. Only one wait can be parked;
// a second is refused.
BOOL CommPort::WaitEvent(DWORD* mask, OVERLAPPED* ov) {
  std::lock_guard<std::mutex> g(Lock());
  if (FailIfGoneLocked(Call::WaitEvent)) return FALSE;
  if (mask == nullptr || ov == nullptr || mask_ == 0 || waitOv_ != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // No wait is registered yet, so events raised by this pull gather in history_ and are picked up
  // by the test below.
  PullBeforeWaitLocked();
  if (GoneLocked(Call::WaitEvent)) return FALSE;
  StartPendingLocked(ov);
  if ((history_ & mask_) != 0) {
    *mask = history_ & mask_;
    history_ = 0;
    CompleteLocked(ov, 0, 0);
    return TRUE;
  }
  if (BlindWaitsLocked()) {
    *mask = 0;
    CompleteLocked(ov, 0, 0);
    return TRUE;
  }
  // From here on both pointers belong to the port until the wait completes; the caller must keep
  // the mask word and the record alive that long.
  waitMask_ = mask;
  waitOv_ = ov;
  EventWaitStartedLocked(ov->hEvent);
  SetLastError(ERROR_IO_PENDING);
  return FALSE;
}

bool CommPort::ImmediateReadsLocked() const {
  return timeouts_.ReadIntervalTimeout == MAXDWORD && timeouts_.ReadTotalTimeoutMultiplier == 0 &&
         timeouts_.ReadTotalTimeoutConstant == 0;
}

// Copies in up to two pieces around the end of the ring. With size 8, head 6, 5 bytes queued and 4
// wanted, 2 bytes come from index 6 and 2 from index 0, leaving head 2 and count 1. Callers report
// the freed room through RxRoomLocked themselves.
DWORD CommPort::CopyOutLocked(BYTE* dst, DWORD count) {
  const DWORD n = std::min(count, rxCount_);
  const DWORD size = DWORD(ring_.size());
  const DWORD first = std::min(n, size - rxHead_);
  std::memcpy(dst, ring_.data() + rxHead_, first);
  std::memcpy(dst + first, ring_.data(), n - first);
  rxHead_ = (rxHead_ + n) % size;
  rxCount_ -= n;
  return n;
}

BOOL CommPort::Read(void* buffer, DWORD count, DWORD* done, OVERLAPPED* ov) {
  std::unique_lock<std::mutex> g(Lock());
  if (FailIfGoneLocked(Call::Read)) return FALSE;
  if (ov == nullptr || (buffer == nullptr && count != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  PullLocked();
  if (GoneLocked(Call::Read)) return FALSE;
  StartPendingLocked(ov);
  BYTE* dst = static_cast<BYTE*>(buffer);
  // From a vanished device nothing more arrives: it gets what is queued.
  if (reads_.empty() && (ImmediateReadsLocked() || rxCount_ >= count || goneError_ != 0)) {
    const DWORD n = CopyOutLocked(dst, count);
    if (done != nullptr) *done = n;
    CompleteLocked(ov, 0, n);
    if (n > 0) RxRoomLocked();
    return TRUE;
  }
  // Without the "return at once" time-outs a read waits for all its bytes.
  reads_.push_back(PendingIo{ov, dst, nullptr, count, 0});
  ServeReadsLocked();
  if (LoadStatus(ov) != STATUS_PENDING) {
    if (done != nullptr) *done = DWORD(ov->InternalHigh);
    return TRUE;
  }
  SetLastError(ERROR_IO_PENDING);
  return FALSE;
}

// Feeds queued bytes to waiting reads, oldest first. A read for 10 bytes with 4 queued takes the 4
// and stays at the front; the next 6 complete it.
void CommPort::ServeReadsLocked() {
  bool took = false;
  while (!reads_.empty() && rxCount_ > 0) {
    PendingIo& r = reads_.front();
    const DWORD n = CopyOutLocked(r.readBuf + r.done, r.count - r.done);
    r.done += n;
    took = took || n > 0;
    if (r.done < r.count) break;
    // The fields are copied out first because r dangles once the entry is popped.
    OVERLAPPED* ov = r.ov;
    const DWORD bytes = r.done;
    reads_.pop_front();
    CompleteLocked(ov, 0, bytes);
  }
  // Called once, after the loop: the backend may deliver more bytes from this hook and so re-enter
  // this function, and no reference into reads_ is live any more.
  if (took) RxRoomLocked();
}

BOOL CommPort::Write(const void* buffer, DWORD count, DWORD* done, OVERLAPPED* ov) {
  std::lock_guard<std::mutex> g(Lock());
  if (FailIfGoneLocked(Call::Write)) return FALSE;
  if (ov == nullptr || (buffer == nullptr && count != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  StartPendingLocked(ov);
  // An empty write never enters the list, so the entries there have at least one unsent byte and
  // TxFrontLocked never offers an empty piece.
  if (count == 0) {
    if (done != nullptr) *done = 0;
    CompleteLocked(ov, 0, 0);
    return TRUE;
  }
  // The data is not copied; the backend reads it from the caller's buffer until the write
  // completes.
  writes_.push_back(PendingIo{ov, nullptr, static_cast<const BYTE*>(buffer), count, 0});
  // The backend may take everything within this call, so the record's status tells whether the
  // write finished at once or is pending.
  TxPendingLocked();
  const ULONG_PTR status = LoadStatus(ov);
  if (status == STATUS_PENDING) {
    SetLastError(ERROR_IO_PENDING);
    return FALSE;
  }
  if (status != 0) {
    SetLastError(DWORD(status));
    return FALSE;
  }
  if (done != nullptr) *done = DWORD(ov->InternalHigh);
  return TRUE;
}

// A null ov cancels whatever is pending. A vanished device is not refused here; its operations
// have already been ended, so the usual answer is ERROR_NOT_FOUND.
BOOL CommPort::Cancel(OVERLAPPED* ov) {
  std::lock_guard<std::mutex> g(Lock());
  if (closed_) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  bool found = false;
  if (waitOv_ != nullptr && (ov == nullptr || ov == waitOv_) && !StubbornWaitsLocked()) {
    *waitMask_ = 0;
    OVERLAPPED* w = waitOv_;
    waitOv_ = nullptr;
    waitMask_ = nullptr;
    CompleteLocked(w, ERROR_OPERATION_ABORTED, 0);
    found = true;
  }
  for (auto* list : {&reads_, &writes_}) {
    for (auto it = list->begin(); it != list->end();) {
      if (ov == nullptr || it->ov == ov) {
        OVERLAPPED* o = it->ov;
        const DWORD bytes = it->done;
        // The entry leaves the list before its record is completed, since the caller may free the
        // record as soon as it sees the outcome. Partial progress is reported with the abort.
        it = list->erase(it);
        CompleteLocked(o, ERROR_OPERATION_ABORTED, bytes);
        found = true;
      } else {
        ++it;
      }
    }
  }
  if (!found) {
    SetLastError(ERROR_NOT_FOUND);
    return FALSE;
  }
  return TRUE;
}

BOOL CommPort::ClearError(DWORD* errors, COMSTAT* stat) {
  std::lock_guard<std::mutex> g(Lock());
  if (FailIfGoneLocked(Call::ClearError)) return FALSE;
  // Pulling first lets errors and bytes still waiting at the wire show up in this answer. The
  // error bits are then cleared, even when the caller passed no place for them.
  PullLocked();
  if (GoneLocked(Call::ClearError)) return FALSE;
  if (errors != nullptr) *errors = errors_;
  errors_ = 0;
  if (stat != nullptr) {
    *stat = COMSTAT{};
    HoldFlagsLocked(stat);
    stat->cbInQue = rxCount_;
    // Counts the unsent bytes of pending writes plus what the wire has accepted but not yet sent.
    stat->cbOutQue = TxQueuedLocked() + WireOutQueueLocked();
  }
  return TRUE;
}

BOOL CommPort::ModemStatus(DWORD* status) {
  std::lock_guard<std::mutex> g(Lock());
  if (FailIfGoneLocked(Call::ModemStatus)) return FALSE;
  DWORD s = 0;
  const DWORD error = ModemStatusLocked(&s);
  if (error != 0) {
    SetLastError(error);
    return FALSE;
  }
  if (status != nullptr) *status = s;
  return TRUE;
}

BOOL CommPort::Escape(DWORD func) {
  std::lock_guard<std::mutex> g(Lock());
  if (FailIfGoneLocked(Call::Escape)) return FALSE;
  if (func < SETXOFF || func > CLRBREAK) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const DWORD error = EscapeLocked(func);
  if (error != 0) {
    SetLastError(error);
    return FALSE;
  }
  // The function may have lifted a hold on transmission, so the backend gets a chance to resume
  // pending writes.
  TxPendingLocked();
  return TRUE;
}

void CommPort::Closing() {
  {
    std::lock_guard<std::mutex> g(Lock());
    if (closed_) return;
    if (waitOv_ != nullptr && StubbornWaitsLocked()) {
      // Detaching the wait before AbortAllLocked keeps it from being completed there; the backend
      // now owes its completion.
      KeepWaitLocked(waitMask_, waitOv_);
      waitOv_ = nullptr;
      waitMask_ = nullptr;
    }
    AbortAllLocked(ERROR_OPERATION_ABORTED);
    closed_ = true;
    ShutdownLocked();
  }
  // Runs after the lock is released: backend threads being waited for may need that lock to
  // finish. A second Closing returns earlier and never gets here.
  ShutdownUnlocked();
}

void CommPort::AbortAllLocked(DWORD error) {
  if (waitOv_ != nullptr) {
    *waitMask_ = 0;
    OVERLAPPED* w = waitOv_;
    waitOv_ = nullptr;
    waitMask_ = nullptr;
    CompleteLocked(w, error, 0);
  }
  for (auto* list : {&reads_, &writes_}) {
    while (!list->empty()) {
      PendingIo io = list->front();
      list->pop_front();
      CompleteLocked(io.ov, error, io.done);
    }
  }
}

// The first error sticks; later calls change nothing. The input queue and the recorded events are
// left alone so that GoneLocked can still let them be collected.
void CommPort::VanishLocked(DWORD error) {
  if (goneError_ != 0 || closed_) return;
  goneError_ = error;
  AbortAllLocked(error);
  std::lock_guard<std::mutex> g(gGoneWakeupLock);
  if (gGoneWakeup) gGoneWakeup();
}

bool CommPort::PushByteLocked(BYTE b) {
  if (rxCount_ >= ring_.size()) return false;
  ring_[(rxHead_ + rxCount_) % ring_.size()] = b;
  ++rxCount_;
  return true;
}

// Four fifths of the ring, rounded up: 4096 gives (32768 + 9) / 10 = 3277, and a ring of 1 gives 1
// rather than 0.
DWORD CommPort::Full80Locked() const { return DWORD((std::uint64_t(ring_.size()) * 8 + 9) / 10); }

// n bytes have been written into the ring from position at on (at most to
// its end and then from its start): they join the queue, with their events.
void CommPort::QueuedLocked(DWORD at, DWORD n) {
  if (n == 0) return;
  const DWORD before = rxCount_;
  const DWORD full80 = Full80Locked();
  rxCount_ += n;
  // With a ring of 8, at 6 and n 5, the new bytes lie at 6 to 7 and 0 to 2, so the event character
  // is searched for in both pieces. This happens before reads are served, while the bytes are sure
  // to be in place.
  const DWORD first = std::min(n, DWORD(ring_.size()) - at);
  DWORD events = EV_RXCHAR;
  const BYTE flag = BYTE(dcb_.EvtChar);
  if (std::memchr(ring_.data() + at, flag, first) != nullptr || std::memchr(ring_.data(), flag, n - first) != nullptr)
    events |= EV_RXFLAG;
  // Raised only when the level crosses the mark, not for each delivery above it.
  if (before < full80 && rxCount_ >= full80) events |= EV_RX80FULL;
  // Reads are served before the events go out, so a thread woken by EV_RXCHAR finds the pending
  // reads already filled.
  ServeReadsLocked();
  RaiseEventsLocked(events);
}

BYTE* CommPort::InQueueTailLocked(DWORD* room) {
  *room = 0;
  if (closed_ || goneError_ != 0 || dcb_.fOutX || dcb_.fNull || rxCount_ == ring_.size()) return nullptr;
  const DWORD size = DWORD(ring_.size());
  const DWORD tail = (rxHead_ + rxCount_) % size;
  *room = std::min(size - rxCount_, size - tail);
  return ring_.data() + tail;
}

void CommPort::DeliveredInPlaceLocked(DWORD count) {
  const DWORD size = DWORD(ring_.size());
  // Works out the tail afresh, so it matches the pointer handed out only if nothing was queued,
  // read or resized in between.
  QueuedLocked((rxHead_ + rxCount_) % size, count);
}

DWORD CommPort::DeliverLocked(const BYTE* data, DWORD count) {
  // Claims the whole chunk as consumed, so the backend discards it instead of offering it again.
  if (closed_ || goneError_ != 0) return count;
  if (!dcb_.fOutX) {
    // No flow control character is taken out of the stream: the chunk goes
    // in whole, or (fNull) as the runs between its NULs.
    const DWORD size = DWORD(ring_.size());
    const DWORD tail = (rxHead_ + rxCount_) % size;
    DWORD room = size - rxCount_;
    DWORD queued = 0;  // written into the ring from tail on
    DWORD i = 0;
    while (i < count) {
      DWORD run = count - i;
      if (dcb_.fNull) {
        if (data[i] == 0) {
          ++i;  // stripped: taken, even when the queue is full
          continue;
        }
        const void* nul = std::memchr(data + i, 0, run);
        if (nul != nullptr) run = DWORD(static_cast<const BYTE*>(nul) - (data + i));
      }
      const DWORD n = std::min(run, room);
      // For example, with fNull, room for 3 and the data a, b, NUL, c, d: a and b go in, the NUL
      // is skipped, c fills the queue and 4 is returned, leaving d for the backend to offer again.
      const DWORD at = (tail + queued) % size;
      const DWORD first = std::min(n, size - at);
      std::memcpy(ring_.data() + at, data + i, first);
      std::memcpy(ring_.data(), data + i + first, n - first);
      queued += n;
      room -= n;
      i += n;
      if (n < run) break;  // the queue is full
    }
    // The runs lie back to back from tail, so one call accounts for them together and raises one
    // set of events.
    QueuedLocked(tail, queued);
    return i;
  }
  const DWORD before = rxCount_;
  const DWORD full80 = Full80Locked();
  DWORD events = 0;
  bool releasedTx = false;
  DWORD i = 0;
  for (; i < count; ++i) {
    const BYTE b = data[i];
    if (dcb_.fOutX && (b == BYTE(dcb_.XoffChar) || b == BYTE(dcb_.XonChar))) {
      // Flow control characters steer transmission and are not queued.
      const bool hold = b == BYTE(dcb_.XoffChar);
      if (hold != xoffHold_) {
        xoffHold_ = hold;
        // Remembers any release in the chunk, even when a later XOFF sets the hold again, so
        // TxPendingLocked must check the hold itself.
        if (!hold) releasedTx = true;
      }
      continue;
    }
    if (b == 0 && dcb_.fNull) continue;
    // A full queue stops the loop at the first ordinary byte; flow control characters ahead of it
    // have still taken effect.
    if (!PushByteLocked(b)) break;
    events |= EV_RXCHAR;
    if (b == BYTE(dcb_.EvtChar)) events |= EV_RXFLAG;
  }
  if (before < full80 && rxCount_ >= full80) events |= EV_RX80FULL;
  if (rxCount_ > before) ServeReadsLocked();
  RaiseEventsLocked(events);
  if (releasedTx) TxPendingLocked();
  return i;
}

bool CommPort::DeliverBadByteLocked(BYTE byte, DWORD ce) {
  if (closed_ || goneError_ != 0) return true;
  // Tested before anything is recorded, so the backend can offer the byte again without the error
  // being counted twice.
  if (InQueueFreeLocked() == 0) return false;
  errors_ |= ce;
  if (ce == CE_RXPARITY && dcb_.fErrorChar) byte = BYTE(dcb_.ErrorChar);
  // Raised apart from the byte's own events: a pending wait ends with EV_ERR alone, and EV_RXCHAR
  // is kept for the next wait if the mask has it.
  RaiseEventsLocked(EV_ERR);
  DeliverLocked(&byte, 1);
  return true;
}

void CommPort::LineErrorLocked(DWORD ce) {
  if (closed_ || goneError_ != 0 || ce == 0) return;
  errors_ |= ce;
  // Other bits, such as CE_BREAK, are recorded without EV_ERR.
  if ((ce & (CE_FRAME | CE_OVERRUN | CE_RXPARITY)) != 0) RaiseEventsLocked(EV_ERR);
}

void CommPort::BreakLocked() {
  if (closed_ || goneError_ != 0) return;
  errors_ |= CE_BREAK;
  RaiseEventsLocked(EV_BREAK);
}

void CommPort::OverflowLocked(DWORD lost) {
  if (closed_ || goneError_ != 0 || lost == 0) return;
  errors_ |= CE_RXOVER;
}

void CommPort::ModemChangedLocked(DWORD before, DWORD after) {
  // Either direction counts as a change. If CTS stays on and DSR turns on, only EV_DSR is raised.
  const DWORD changed = before ^ after;
  DWORD events = 0;
  if (changed & MS_CTS_ON) events |= EV_CTS;
  if (changed & MS_DSR_ON) events |= EV_DSR;
  if (changed & MS_RLSD_ON) events |= EV_RLSD;
  if (changed & MS_RING_ON) events |= EV_RING;
  RaiseEventsLocked(events);
}

// Hands events to the pending wait or collects them for the next one. Collected events are bits,
// not counts: ten deliveries leave one EV_RXCHAR, so a reader has to drain the queue rather than
// read once per event.
void CommPort::RaiseEventsLocked(DWORD events) {
  if (closed_) return;
  events &= mask_;
  if (events == 0) return;
  if (waitOv_ != nullptr) {
    *waitMask_ = events | (history_ & mask_);
    history_ = 0;
    OVERLAPPED* ov = waitOv_;
    waitOv_ = nullptr;
    waitMask_ = nullptr;
    CompleteLocked(ov, 0, 0);
  } else {
    history_ |= events;
  }
}

// The pointer leads into the writer's own buffer and holds only under the lock while that write is
// pending. On false the outputs are left untouched.
bool CommPort::TxFrontLocked(const BYTE** data, DWORD* count) const {
  if (writes_.empty()) return false;
  const PendingIo& w = writes_.front();
  *data = w.writeBuf + w.done;
  *count = w.count - w.done;
  return true;
}

// The count may span several writes: with 3 and 5 bytes pending, 6 taken completes the first and
// leaves 2 of the second. With n 0 only the test for EV_TXEMPTY runs.
void CommPort::TxTakenLocked(DWORD n) {
  while (n > 0 && !writes_.empty()) {
    PendingIo& w = writes_.front();
    const DWORD take = std::min(n, w.count - w.done);
    w.done += take;
    n -= take;
    if (w.done == w.count) {
      OVERLAPPED* ov = w.ov;
      const DWORD bytes = w.done;
      writes_.pop_front();
      CompleteLocked(ov, 0, bytes);
    }
  }
  if (writes_.empty() && WireOutQueueLocked() == 0) RaiseEventsLocked(EV_TXEMPTY);
}

// The write ends as a success with a short count, so its caller has to compare the count with what
// it asked for. EV_TXEMPTY is not raised here.
void CommPort::TxCompleteShortLocked() {
  if (writes_.empty()) return;
  PendingIo w = writes_.front();
  writes_.pop_front();
  CompleteLocked(w.ov, 0, w.done);
}

DWORD CommPort::TxQueuedLocked() const {
  DWORD n = 0;
  for (const PendingIo& w : writes_) n += w.count - w.done;
  return n;
}

}  // namespace platform
