// The serial-port component: TVaCustomComm holds the state and logic,
// TVaComm publishes it. Its two threads (event monitor, buffered writer) and
// the write queue live here too.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "VaClasses.h"
#include "VaPrst.h"
#include "VaSync.h"
#include "VaTypes.h"
#include "VaUtils.h"
#include "threads.h"
#include "win32.h"

enum TVaBaudrate : std::uint8_t {
  brUser, br110, br300, br600, br1200, br2400, br4800, br9600, br14400,
  br19200, br38400, br56000, br57600, br115200, br128000, br256000
};
enum TVaParity : std::uint8_t { paNone, paOdd, paEven, paMark, paSpace };
enum TVaDatabits : std::uint8_t { db4, db5, db6, db7, db8 };
enum TVaStopbits : std::uint8_t { sb1, sb15, sb2 };
enum TVaCommOption : std::uint8_t { coErrorChar, coNullStrip, coParityCheck };
using TVaCommOptions = TSet<TVaCommOption, std::uint8_t>;

enum TVaCommEvent : std::uint8_t {
  ceBreak, ceCts, ceDsr, ceError, ceRing, ceRlsd, ceRxChar, ceTxEmpty,
  ceRxFlag, cePErr, ceRx80Full, ceEvent1, ceEvent2
};
using TVaCommEvents = TSet<TVaCommEvent, std::uint16_t>;

// The value tables behind the enumerations.
extern const DWORD VaBaudrateValues[16];
extern const BYTE VaDatabitsValues[5];
extern const BYTE VaParityValues[5];
extern const BYTE VaStopbitsValues[3];
extern const DWORD VaCommEventBits[13];

using PVaData = BYTE*;
using TVaCommErrorEvent = std::function<void(TObject* Sender, int Errors)>;
using TVaCommRxCharEvent = std::function<void(TObject* Sender, int Count)>;
using TVaCommRxBufEvent = std::function<void(TObject* Sender, PVaData Data, int Count)>;

struct TVaCommStatus {
  DWORD Errors;
  COMSTAT ComStat;
};

class TVaCustomComm;

// A display component that can be linked to a port; only its notification
// call is used.
class TVaDisplay : public TComponent {
 public:
  using TComponent::TComponent;
  virtual void CommEvent(TVaCustomComm* Comm) = 0;
};

// The receiving side of a data link.
class TVaCommLinkTarget {
 public:
  virtual ~TVaCommLinkTarget() = default;
  virtual void LinkEvents(DWORD Mask) = 0;
  virtual void LinkData(PVaData Data, int Count) = 0;
};

struct TVaCommLink {
  bool Enabled = true;
  TVaCustomComm* Comm = nullptr;
  TVaCommLinkTarget* Target = nullptr;
};

// The write queue: a byte queue of fixed capacity whose bytes always lie at
// the front of its storage. The component's write lock guards it.
class TVaCommBuffer {
 public:
  explicit TVaCommBuffer(std::int32_t Capacity);
  ~TVaCommBuffer();
  TVaCommBuffer(const TVaCommBuffer&) = delete;
  TVaCommBuffer& operator=(const TVaCommBuffer&) = delete;

  BYTE* Memory() const { return FBytes; }
  std::int32_t Capacity() const { return FCapacity; }
  // The fill level; read without the lock by the enqueuing side.
  std::int32_t Length() const { return FLength.load(std::memory_order_acquire); }
  void Append(const void* Data, std::int32_t Count);
  void Discard(std::int32_t Count);

 private:
  BYTE* FBytes;
  std::atomic<std::int32_t> FLength{0};
  std::int32_t FCapacity;
};

// The port handle as the threads of one open use it. A thread holds it from
// before it starts an operation on the device until that operation has
// ended, and makes every call on the handle through Call. Close tells the
// threads to stop (each then ends its own pending operation), waits until
// they have let go, and only then closes the handle. So no thread touches a
// closed handle, nor its value, which the system may give to the next open
// at once, and no operation of a closed port is still pending on it.
class TVaPortUse {
 public:
  explicit TVaPortUse(HANDLE Handle) : FHandle(Handle) {}
  TVaPortUse(const TVaPortUse&) = delete;
  TVaPortUse& operator=(const TVaPortUse&) = delete;

  // Takes hold before an operation starts; false once Close has begun.
  bool Hold();
  void LetGo();
  // Runs Fn(handle) and returns true, unless the handle has been given up.
  template <class F>
  bool Call(F&& Fn) {
    {
      std::lock_guard<std::mutex> g(FLock);
      if (FGivenUp) return false;
      ++FCalls;
    }
    Fn(FHandle);
    std::lock_guard<std::mutex> g(FLock);
    if (--FCalls == 0 && FGivenUp) FChanged.notify_all();
    return true;
  }
  // For Close: no hold is taken from now on; waits up to TimeoutMs for the
  // holds to end, then gives the handle up: no call runs on it after this
  // returns. False when a hold had to be given up (a driver that could not
  // end an operation).
  bool GiveUp(DWORD TimeoutMs);

 private:
  const HANDLE FHandle;
  std::mutex FLock;
  std::condition_variable FChanged;
  int FHolds = 0;
  int FCalls = 0;
  bool FClosing = false;
  bool FGivenUp = false;
};

class TVaCommEventThread : public TThread {
 public:
  explicit TVaCommEventThread(TVaCustomComm* Comm);
  ~TVaCommEventThread() override;
  void Stop();
  void DispatchEvents();

 protected:
  void Execute() override;

 private:
  void HandOver();
  bool WaitPending(const OVERLAPPED& Overlapped) const;
  void EndPendingWait(OVERLAPPED& Overlapped);

  DWORD FOccurred = 0;
  TVaWaitEvent* FWaitEvent;
  TVaCustomComm* FComm;
  std::shared_ptr<TVaPortUse> FPort;
};

class TVaCommWriteThread : public TThread {
 public:
  explicit TVaCommWriteThread(TVaCustomComm* Comm);
  ~TVaCommWriteThread() override;
  void Stop();
  bool Enqueue(const void* Data, std::int32_t Count);
  void NotifyTxEmpty();
  void NotifyWriteError();
  static void NotifyTxEmptyOf(TVaCustomComm* Comm);

 protected:
  void Execute() override;

 private:
  void Completion(DWORD Written);
  void AnswerFlush();

  TVaCommBuffer* FQueue;
  TVaWaitEvent* FDataReady;
  TVaWaitEvent* FCloseRequest;
  TVaWaitEvent* FFlushRequest;
  TVaWaitEvent* FFlushDone;
  TVaWaitEvent* FWriteDone;
  // Set by the write thread whenever it takes bytes off the queue, so that a
  // send waiting for room sleeps instead of spinning.
  TVaWaitEvent* FRoomFreed;
  TVaCustomComm* FComm;
  std::shared_ptr<TVaPortUse> FPort;
};

class TVaCustomComm : public TVaComponent {
  friend class TVaCommEventThread;
  friend class TVaCommWriteThread;

 public:
  explicit TVaCustomComm(TComponent* AOwner);
  ~TVaCustomComm() override;
  std::string ClassName() const override { return "TVaCustomComm"; }

  void Loaded() override;

  void Open();
  void Close();
  bool Active() const { return FPortHandle.load() != INVALID_HANDLE_VALUE; }
  std::string DeviceFileName() const;

  // Line settings
  void ApplyLineSettings();
  void ReadLineSettings(const DCB& Dcb);
  void LoadDefaultSettings();

  // Transmit
  std::int32_t SendBytes(const void* Data, std::int32_t Count);
  bool SendString(const std::string& S);

  // Receive, status and line control
  std::int32_t ReceiveBytes(void* Data, std::int32_t Count);
  std::string ReceiveString();
  void QueryStatus(TVaCommStatus& Status);
  std::int32_t BytesWaiting();
  bool ModemLineSet(std::int32_t Line);
  void SetDtrLine(bool Value);
  void SetRtsLine(bool Value);
  void SetBreakState(bool Value);
  void SetXonState(bool Value);

  // Properties
  bool AutoOpen() const { return FAutoOpen; }
  void SetAutoOpen(bool Value) { FAutoOpen = Value; }
  TVaBaudrate Baudrate() const { return FBaudrate; }
  void SetBaudrate(TVaBaudrate Value);
  TVaParity Parity() const { return FParity; }
  void SetParity(TVaParity Value);
  TVaDatabits Databits() const { return FDatabits; }
  void SetDatabits(TVaDatabits Value);
  TVaStopbits Stopbits() const { return FStopbits; }
  void SetStopbits(TVaStopbits Value);
  TVaEventChars* EventChars() const { return FEventChars; }
  void SetEventChars(const TVaEventChars* Value);
  TVaFlowControl* FlowControl() const { return FFlowControl; }
  void SetFlowControl(const TVaFlowControl* Value);
  TVaCommOptions Options() const { return FOptions; }
  void SetOptions(TVaCommOptions Value);
  TVaPortInt PortNum() const { return FPortNum; }
  void SetPortNum(TVaPortInt Value);
  const std::string& DeviceName() const { return FDeviceName; }
  void SetDeviceName(const std::string& Value);
  TVaCommEvents MonitorEvents() const { return FMonitorEvents; }
  void SetMonitorEvents(TVaCommEvents Value);
  TVaBuffers* Buffers() const { return FBuffers; }
  void SetBuffers(const TVaBuffers* Value);
  TThreadPriority EventPriority() const { return FEventPriority; }
  void SetEventPriority(TThreadPriority Value);
  TThreadPriority WritePriority() const { return FWritePriority; }
  void SetWritePriority(TThreadPriority Value);
  bool DirectWrite() const { return FDirectWrite; }
  void SetDirectWrite(bool Value);
  bool UpdateDCB() const { return FUpdateDCB; }
  void SetUpdateDCB(bool Value);
  std::int32_t UserBaudrate() const { return FUserBaudrate; }
  void SetUserBaudrate(std::int32_t Value);
  TVaDisplay* Display() const { return FDisplay; }
  void SetDisplay(TVaDisplay* Value);

#define VA_EVENT(Type, Name)                              \
  const Type& Name() const { return F##Name; }            \
  void Set##Name(Type Value) { F##Name = std::move(Value); }
  VA_EVENT(TNotifyEvent, OnOpen)
  VA_EVENT(TNotifyEvent, OnClose)
  VA_EVENT(TNotifyEvent, OnCts)
  VA_EVENT(TNotifyEvent, OnDsr)
  VA_EVENT(TNotifyEvent, OnRlsd)
  VA_EVENT(TNotifyEvent, OnRing)
  VA_EVENT(TNotifyEvent, OnBreak)
  VA_EVENT(TVaCommErrorEvent, OnError)
  VA_EVENT(TVaCommRxCharEvent, OnRxChar)
  VA_EVENT(TNotifyEvent, OnRxFlag)
  VA_EVENT(TVaCommRxBufEvent, OnRxBuf)
  VA_EVENT(TNotifyEvent, OnTxEmpty)
  VA_EVENT(TNotifyEvent, OnPErr)
  VA_EVENT(TNotifyEvent, OnRx80Full)
  VA_EVENT(TNotifyEvent, OnEvent1)
  VA_EVENT(TNotifyEvent, OnEvent2)
#undef VA_EVENT

  // The Win32 event mask in force (computed at Open).
  DWORD EventMask() const { return FEventMask; }
  // Whether the event / write thread is running (for tests and diagnostics).
  bool EventThreadRunning() const { return FEventThread != nullptr; }
  bool WriteThreadRunning() const { return FWriteThread != nullptr; }
  TThreadPriority RunningEventThreadPriority() const;

  // Data links (nothing in this program attaches one).
  void AddLink(TVaCommLink* Link);
  void RemoveLink(TVaCommLink* Link);
  void ClearLinks();

  [[noreturn]] void RaiseCommError(const std::string& Fmt);
  void CheckCommResult(bool Success, const std::string& Fmt);

 protected:
  void Notification(TComponent* AComponent, TOperation Operation) override;

  virtual void OpenHandle();
  virtual void StartThreads();
  virtual void HandleRxChar();
  virtual void HandleEvents(DWORD Mask);
  virtual void NotifyLinkEvents(DWORD Mask);
  virtual void NotifyLinkData(PVaData Data, std::int32_t Count);

  bool HandleErrors();
  void NotifyDisplay();
  void ReleaseHandle();
  void StopThreads();
  void ApplyEventMask();
  void ApplyTimeouts();
  void ApplyBufferSizes();
  void EscapeFunction(DWORD Func);
  void CheckClosed();
  void DoOpen();
  void DoClose();
  void LockWrite() { FWriteLock->Enter(); }
  void UnlockWrite() { FWriteLock->Leave(); }
  void LockRead() { FReadLock->Enter(); }
  void UnlockRead() { FReadLock->Leave(); }

  void BuffersChanged(TObject* Sender);
  void EventCharsChanged(TObject* Sender);
  void FlowControlChanged(TObject* Sender);

  // Atomic, as Active may be asked from any thread. The threads use the
  // handle only through FPortUse.
  std::atomic<HANDLE> FPortHandle{INVALID_HANDLE_VALUE};
  std::shared_ptr<TVaPortUse> FPortUse;
  TVaCriticalSection* FWriteLock = nullptr;
  TVaCriticalSection* FReadLock = nullptr;
  TVaWaitEvent* FIoEvent = nullptr;
  TVaCommEventThread* FEventThread = nullptr;
  TVaCommWriteThread* FWriteThread = nullptr;
  DWORD FEventMask = 0;

 private:
  // Waits for the threads that were stopped to end (used by the destructor).
  void WaitForStoppedThreads();
  void CancelIo(OVERLAPPED& Overlapped);

  bool FAutoOpen = false;
  TVaPortInt FPortNum = 0;
  std::string FDeviceName;
  TVaCommEvents FMonitorEvents;
  TVaBuffers* FBuffers = nullptr;
  TThreadPriority FEventPriority = TThreadPriority::tpNormal;
  TThreadPriority FWritePriority = TThreadPriority::tpHighest;
  bool FDirectWrite = false;
  bool FLinksEnabled = true;
  std::vector<TVaCommLink*> FLinks;
  TVaBaudrate FBaudrate = br1200;
  TVaParity FParity = paNone;
  TVaDatabits FDatabits = db8;
  TVaStopbits FStopbits = sb1;
  TVaCommOptions FOptions;
  TVaFlowControl* FFlowControl = nullptr;
  TVaEventChars* FEventChars = nullptr;
  bool FUpdateDCB = true;
  std::int32_t FUserBaudrate = 0;
  TNotifyEvent FOnOpen, FOnClose, FOnCts, FOnDsr, FOnRlsd, FOnRing, FOnBreak;
  TVaCommErrorEvent FOnError;
  TVaCommRxCharEvent FOnRxChar;
  TNotifyEvent FOnRxFlag;
  TVaCommRxBufEvent FOnRxBuf;
  TNotifyEvent FOnTxEmpty, FOnPErr, FOnRx80Full, FOnEvent1, FOnEvent2;
  TVaDisplay* FDisplay = nullptr;
  // Cleared when the component is destroyed: a dispatch that runs a handler
  // which frees the component stops right after that handler.
  std::shared_ptr<std::atomic<bool>> FAlive = std::make_shared<std::atomic<bool>>(true);
  // Threads that were told to stop and may not have ended yet.
  std::vector<std::shared_ptr<platform::ThreadState>> FStoppedThreads;
};

class TVaComm : public TVaCustomComm {
 public:
  using TVaCustomComm::TVaCustomComm;
  std::string ClassName() const override { return "TVaComm"; }
};
