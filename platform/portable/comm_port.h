// The Win32 behaviour of a communications device, shared by every backend.
//
// CommPort keeps what the Windows serial driver keeps: the input queue of
// SetupComm's size, the event mask and the events that happened while no
// wait was pending, the line errors since the last ClearCommError, the
// pending overlapped operations and the DCB in force. A backend (a POSIX
// tty, an in-process virtual device) supplies the wire: it hands received
// bytes, line errors, breaks and modem-line changes in, and takes the bytes
// of pending writes out.
//
// Every overlapped operation is completed under the port's lock, and the
// backend touches a caller's buffer only under that lock. So once
// CancelIoEx or CloseHandle has returned, the device no longer uses the
// caller's OVERLAPPED record, buffer, mask word or event.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "kernel.h"
#include "win32.h"

namespace platform {

class CommPort : public KernelObject {
 public:
  // The calls a test device can be told to fail.
  enum class Call { SetQueues, SetTimeouts, SetMask, SetState, WaitEvent, Read, Write, ClearError, ModemStatus, Escape };

  explicit CommPort(std::shared_ptr<std::mutex> lock);
  ~CommPort() override;

  BOOL SetQueues(DWORD inQueue, DWORD outQueue);
  BOOL SetTimeouts(const COMMTIMEOUTS& timeouts);
  BOOL GetTimeouts(COMMTIMEOUTS* timeouts);
  BOOL SetMask(DWORD mask);
  BOOL GetMask(DWORD* mask);
  BOOL SetState(const DCB& dcb);
  BOOL GetState(DCB* dcb);
  BOOL WaitEvent(DWORD* mask, OVERLAPPED* ov);
  BOOL Read(void* buffer, DWORD count, DWORD* done, OVERLAPPED* ov);
  BOOL Write(const void* buffer, DWORD count, DWORD* done, OVERLAPPED* ov);
  BOOL Cancel(OVERLAPPED* ov);
  BOOL ClearError(DWORD* errors, COMSTAT* stat);
  BOOL ModemStatus(DWORD* status);
  BOOL Escape(DWORD func);
  void Closing() override;

  // The DCB a freshly opened device starts with (9600 8N1, DTR and RTS on).
  static DCB DefaultDcb();

 protected:
  std::mutex& Lock() { return *lock_; }

  // ---- backend hooks, all called with the lock held ----
  // A Win32 error to fail this call with (fault injection), or 0.
  virtual DWORD InjectedFailureLocked(Call) { return 0; }
  // Whether waits end at once with nothing to report (a test device's fault).
  virtual bool BlindWaitsLocked() { return false; }
  // Whether a pending wait outlives CancelIoEx and the closing of its handle
  // (a test device's fault, after a driver that does so). At the close such
  // a wait is handed to KeepWaitLocked, which completes it some time later
  // with CompleteRecord.
  virtual bool StubbornWaitsLocked() { return false; }
  virtual void KeepWaitLocked(DWORD* /*mask*/, OVERLAPPED* /*ov*/) {}
  // Configure the wire for dcb; 0 or a Win32 error (the DCB is then not taken).
  virtual DWORD ConfigureLocked(const DCB& dcb) = 0;
  // Perform an escape function; 0 or a Win32 error.
  virtual DWORD EscapeLocked(DWORD func) = 0;
  // The MS_ bits as seen from this end; 0 or a Win32 error.
  virtual DWORD ModemStatusLocked(DWORD* status) = 0;
  // Take in what already waits at the wire (called before answering a read or
  // a status query, so that counts are fresh).
  virtual void PullLocked() {}
  // The same before a WaitCommEvent goes pending, so that what already
  // waits is reported at once. A wire whose own thread watches for input
  // all the time it has room can leave this out.
  virtual void PullBeforeWaitLocked() { PullLocked(); }
  // A WaitCommEvent went pending; event is its OVERLAPPED's event (may be
  // null). The wire may help whoever waits for that event.
  virtual void EventWaitStartedLocked(HANDLE /*event*/) {}
  // The write list gained bytes, or a hold on transmission may have ended.
  virtual void TxPendingLocked() = 0;
  // Bytes left the input queue.
  virtual void RxRoomLocked() {}
  // Bytes the wire has accepted but not yet sent (part of cbOutQue).
  virtual DWORD WireOutQueueLocked() { return 0; }
  // COMSTAT hold flags (stat arrives with all of them clear).
  virtual void HoldFlagsLocked(COMSTAT* /*stat*/) {}
  // The handle is being closed: stop using the wire. Then, without the lock,
  // ShutdownUnlocked may wait for the backend's own threads.
  virtual void ShutdownLocked() = 0;
  virtual void ShutdownUnlocked() {}

  // ---- services for the backend, all called with the lock held ----
  const DCB& DcbLocked() const { return dcb_; }
  DWORD MaskLocked() const { return mask_; }
  const COMMTIMEOUTS& TimeoutsLocked() const { return timeouts_; }
  DWORD InQueueSizeLocked() const { return DWORD(ring_.size()); }
  DWORD InQueueCountLocked() const { return rxCount_; }
  DWORD InQueueFreeLocked() const { return DWORD(ring_.size()) - rxCount_; }
  bool GoneLocked() const { return goneError_ != 0; }
  bool EventWaitPendingLocked() const { return waitOv_ != nullptr; }
  bool ClosedLocked() const { return closed_; }
  // Transmission held as if XOFF had been received (fOutX or SETXOFF).
  bool XoffHeldLocked() const { return xoffHold_; }
  void SetXoffHeldLocked(bool held) { xoffHold_ = held; }

  // Received bytes. Returns how many of data were consumed; bytes that fNull
  // strips or that are taken as XON/XOFF count as consumed. Stops when the
  // input queue is full.
  DWORD DeliverLocked(const BYTE* data, DWORD count);
  // Received bytes put straight into the input queue, without a copy: where
  // the next bytes go and, in *room, how many fit there in one piece; null
  // when bytes may be taken out of the stream (fOutX, fNull), when the queue
  // is full or when nothing is taken any more (closed, gone). The backend
  // writes at most *room bytes there and then hands them in with
  // DeliveredInPlaceLocked, before it lets go of the lock.
  BYTE* InQueueTailLocked(DWORD* room);
  void DeliveredInPlaceLocked(DWORD count);
  // One byte received with a parity or framing error (ce is CE_RXPARITY or
  // CE_FRAME). With fErrorChar a parity error replaces the byte. Returns
  // false when the input queue had no room (nothing is recorded then).
  bool DeliverBadByteLocked(BYTE byte, DWORD ce);
  // Line errors and events.
  void LineErrorLocked(DWORD ce);
  void BreakLocked();
  void OverflowLocked(DWORD lost);
  void ModemChangedLocked(DWORD before, DWORD after);
  void RaiseEventsLocked(DWORD events);

  // Transmit side: the front pending write's unsent bytes.
  bool TxFrontLocked(const BYTE** data, DWORD* count) const;
  // n bytes of the front write went onto the wire; completes writes as they
  // finish and raises EV_TXEMPTY when the list and the wire are empty.
  void TxTakenLocked(DWORD n);
  // Completes the front write now, with only the bytes taken so far.
  void TxCompleteShortLocked();
  DWORD TxQueuedLocked() const;
  bool TxIdleLocked() const { return writes_.empty(); }

  // The device is gone: pending operations end with error, later calls fail
  // with it.
  void VanishLocked(DWORD error);

 private:
  struct PendingIo {
    OVERLAPPED* ov;
    BYTE* readBuf;
    const BYTE* writeBuf;
    DWORD count;
    DWORD done;
  };

  bool FailIfGoneLocked(Call call);
  // The device is gone and has nothing left for this call (last error set).
  bool GoneLocked(Call call);
  void CompleteLocked(OVERLAPPED* ov, DWORD error, DWORD bytes);
  void StartPendingLocked(OVERLAPPED* ov);
  DWORD CopyOutLocked(BYTE* dst, DWORD count);
  void ServeReadsLocked();
  void AbortAllLocked(DWORD error);
  bool PushByteLocked(BYTE b);
  bool ImmediateReadsLocked() const;
  DWORD Full80Locked() const;
  void QueuedLocked(DWORD at, DWORD n);

  std::shared_ptr<std::mutex> lock_;
  DCB dcb_;
  COMMTIMEOUTS timeouts_{};
  std::vector<BYTE> ring_;
  DWORD rxHead_ = 0;
  DWORD rxCount_ = 0;
  DWORD outQueueSize_ = 4096;
  DWORD mask_ = 0;
  DWORD history_ = 0;
  DWORD errors_ = 0;
  DWORD* waitMask_ = nullptr;
  OVERLAPPED* waitOv_ = nullptr;
  std::deque<PendingIo> reads_;
  std::deque<PendingIo> writes_;
  DWORD goneError_ = 0;
  bool closed_ = false;
  bool xoffHold_ = false;
};

// A completed record holds its outcome in Internal as the system keeps it:
// 0 for success, otherwise a failure status that carries the Win32 error
// in its low word (the system's own way of passing Win32 errors as
// statuses). So kernel32's GetOverlappedResult reads a virtual device's
// record right too, also after its handle has gone.
constexpr ULONG_PTR CompletionStatus(DWORD error) { return error == 0 ? 0 : ULONG_PTR(0xC0070000u | (error & 0xFFFFu)); }
constexpr DWORD CompletionError(ULONG_PTR status) { return DWORD(status & 0xFFFFu); }

// Completes an overlapped record: its outcome, then its event. After the
// event is set the caller may free the record; nothing of it is read then.
void CompleteRecord(OVERLAPPED* ov, DWORD error, DWORD bytes);

// GetOverlappedResult for a record that a CommPort completes: it needs only
// the record, and also answers after the handle has been closed (the close
// completed the operation).
BOOL OverlappedRecordResult(OVERLAPPED* ov, DWORD* done, BOOL wait);

// Called whenever an open device goes away (unplugged, hung up), from the
// thread that noticed it and with that device's lock held: it must only wake
// someone up. A program that waits for the port's events learns this way
// that its device has gone even when no wait of the port was pending then.
void SetDeviceGoneWakeup(std::function<void()> wakeup);

}  // namespace platform
