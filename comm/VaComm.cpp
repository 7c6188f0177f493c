#include "VaComm.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "dcb_flags.h"

const DWORD VaBaudrateValues[16] = {0,     110,   300,   600,    1200,   2400,   4800,   9600,
                                    14400, 19200, 38400, 56000, 57600, 115200, 128000, 256000};
const BYTE VaDatabitsValues[5] = {4, 5, 6, 7, 8};
const BYTE VaParityValues[5] = {NOPARITY, ODDPARITY, EVENPARITY, MARKPARITY, SPACEPARITY};
const BYTE VaStopbitsValues[3] = {ONESTOPBIT, ONE5STOPBITS, TWOSTOPBITS};
const DWORD VaCommEventBits[13] = {EV_BREAK, EV_CTS,     EV_DSR,  EV_ERR, EV_RING,    EV_RLSD,  EV_RXCHAR,
                                   EV_TXEMPTY, EV_RXFLAG, EV_PERR, EV_RX80FULL, EV_EVENT1, EV_EVENT2};

namespace {

constexpr DWORD kDtrPatterns[3] = {0x00, 0x10, 0x20};
constexpr DWORD kRtsPatterns[4] = {0x0000, 0x1000, 0x2000, 0x3000};
constexpr DWORD kOptionPatterns[3] = {platform::kDcbErrorChar, platform::kDcbNull, platform::kDcbParity};

// Waits for the end of a failing cycle: longer after each failure in a row,
// at once when the thread is told to stop (the event is its stop signal).
DWORD Backoff(int failures) {
  const int shift = std::min(failures, 7);
  return std::min<DWORD>(DWORD(10) << shift, 1000);
}

// How long Close waits for its threads to end their operations on the
// handle. They take microseconds where the driver cancels them and about
// ten milliseconds under Wine; only a driver that can end neither a wait
// nor a write is waited for this long.
constexpr DWORD kLetGoTimeoutMs = 5000;

}  // namespace

// ---------------------------------------------------------------------------
// Creation and destruction

TVaCustomComm::TVaCustomComm(TComponent* AOwner) : TVaComponent(AOwner) {
  FPortHandle = INVALID_HANDLE_VALUE;
  FBaudrate = br1200;
  FParity = paNone;
  FDatabits = db8;
  FStopbits = sb1;
  FAutoOpen = false;
  FPortNum = 0;
  FDeviceName = "COM%d";
  FMonitorEvents = TVaCommEvents{ceError, ceRxChar, ceTxEmpty};
  FOptions = TVaCommOptions{};
  FEventPriority = TThreadPriority::tpNormal;
  FWritePriority = TThreadPriority::tpHighest;
  FUpdateDCB = true;
  FDirectWrite = false;
  FLinksEnabled = true;
  FBuffers = new TVaBuffers();
  FBuffers->SetOnChange([this](TObject* Sender) { BuffersChanged(Sender); });
  FEventChars = new TVaEventChars();
  FEventChars->SetOnChange([this](TObject* Sender) { EventCharsChanged(Sender); });
  FFlowControl = new TVaFlowControl();
  FFlowControl->SetOnChange([this](TObject* Sender) { FlowControlChanged(Sender); });
  FIoEvent = new TVaWaitEvent();
  FWriteLock = new TVaCriticalSection();
  FReadLock = new TVaCriticalSection();
}

TVaCustomComm::~TVaCustomComm() {
  Destroying();
  try {
    Close();
  } catch (...) {
    // A destructor cannot report; the handle is closed all the same.
  }
  FAlive->store(false);
  ClearLinks();
  WaitForStoppedThreads();
  delete FBuffers;
  delete FEventChars;
  delete FFlowControl;
  delete FIoEvent;
  delete FWriteLock;
  delete FReadLock;
}

void TVaCustomComm::WaitForStoppedThreads() {
  // A thread that is blocked in a hand-over running right now on this thread
  // (the component is being reopened or freed from one of its own handlers)
  // cannot end before we return; it touches nothing of ours any more once
  // released.
  std::erase_if(FStoppedThreads, [](const std::shared_ptr<platform::ThreadState>& State) {
    if (State->InRunningHandOver()) return false;
    State->Wait();
    return true;
  });
}

void TVaCustomComm::Loaded() {
  TVaComponent::Loaded();
  if (!ComponentState().Contains(TComponentStateFlag::csDesigning) && FAutoOpen) Open();
}

void TVaCustomComm::Notification(TComponent* AComponent, TOperation Operation) {
  if (AComponent == FDisplay && Operation == TOperation::opRemove) FDisplay = nullptr;
  TVaComponent::Notification(AComponent, Operation);
}

void TVaCustomComm::SetDisplay(TVaDisplay* Value) {
  FDisplay = Value;
  if (Value != nullptr) Value->FreeNotification(this);
}

void TVaCustomComm::NotifyDisplay() {
  if (FDisplay != nullptr) FDisplay->CommEvent(this);
}

// ---------------------------------------------------------------------------
// Errors

void TVaCustomComm::RaiseCommError(const std::string& Fmt) {
  const DWORD Code = GetLastError();
  const std::string Text = SysErrorMessage(Code);
  throw EVaCommError(Format(Fmt, {Code, Text}));
}

void TVaCustomComm::CheckCommResult(bool Success, const std::string& Fmt) {
  if (!Success) RaiseCommError(Fmt);
}

void TVaCustomComm::CheckClosed() {
  if (Active()) RaiseCommError("Can't perform this operation while port is open");
}

// ---------------------------------------------------------------------------
// Open and close

std::string TVaCustomComm::DeviceFileName() const { return Format(FDeviceName, {FPortNum}); }

void TVaCustomComm::OpenHandle() {
  const std::string Name = DeviceFileName();
  FPortHandle = CreateFileA(Name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OVERLAPPED, nullptr);
  if (FPortHandle.load() != INVALID_HANDLE_VALUE) return;
  // RaiseCommError formats the message once more: the name's '%' doubled
  // keeps it as it is.
  if (GetLastError() == ERROR_FILE_NOT_FOUND)
    RaiseCommError(Format("Specified device not found (%s).", {EscapePercent(Name)}));
  RaiseCommError(Format("Can't open specified device %s", {EscapePercent(Name)}) + " (Error %d, %s)");
}

void TVaCustomComm::ReleaseHandle() {
  // The threads, told to stop, end their pending operations and let go of
  // the handle first (at once where the driver cancels, within a few
  // milliseconds where it only ends a wait when the mask is set again). A
  // driver that ends neither is given the bound, then closed on all the same.
  if (FPortUse) {
    FPortUse->GiveUp(kLetGoTimeoutMs);
    FPortUse.reset();
  }
  CloseHandle(FPortHandle.load());
  FPortHandle = INVALID_HANDLE_VALUE;
}

void TVaCustomComm::Open() {
  CheckClosed();
  OpenHandle();
  if (!Active()) return;
  try {
    ApplyLineSettings();
    ApplyBufferSizes();
    ApplyTimeouts();
    ApplyEventMask();
    StartThreads();
  } catch (...) {
    // A thread that did start must not go on waiting on a closed handle.
    StopThreads();
    ReleaseHandle();
    throw;
  }
  DoOpen();
}

void TVaCustomComm::Close() {
  if (!Active()) return;
  LockRead();
  try {
    StopThreads();
  } catch (...) {
    UnlockRead();
    throw;
  }
  UnlockRead();
  ReleaseHandle();
  DoClose();
  Sleep(300);
}

void TVaCustomComm::DoOpen() {
  if (!FOnOpen) return;
  const TNotifyEvent Handler = FOnOpen;  // the handler may free the component
  try {
    Handler(this);
  } catch (...) {
    Application->HandleException(this);
  }
}

void TVaCustomComm::DoClose() {
  if (ComponentState().Contains(TComponentStateFlag::csDestroying) || !FOnClose) return;
  const TNotifyEvent Handler = FOnClose;  // the handler may free the component
  Handler(this);
}

void TVaCustomComm::StartThreads() {
  FPortUse = std::make_shared<TVaPortUse>(FPortHandle.load());
  if (FEventMask != 0) {
    FEventThread = new TVaCommEventThread(this);
    FEventThread->SetPriority(FEventPriority);
    FEventThread->Resume();
  }
  if (!FDirectWrite) {
    FWriteThread = new TVaCommWriteThread(this);
    FWriteThread->SetPriority(FWritePriority);
    FWriteThread->Resume();
  }
}

void TVaCustomComm::StopThreads() {
  // Forget threads that have ended since the last time.
  FStoppedThreads.erase(std::remove_if(FStoppedThreads.begin(), FStoppedThreads.end(),
                                       [](const auto& s) { return s->Ended(); }),
                        FStoppedThreads.end());
  // Their queued hand-overs are dropped first: after Close nothing that was
  // queued before reaches the component. After Stop the thread may free
  // itself at any moment, so nothing of it is touched after that.
  if (FEventThread != nullptr) {
    FStoppedThreads.push_back(FEventThread->Finished());
    FEventThread->CancelSynchronize();
    FEventThread->Stop();
    FEventThread = nullptr;
  }
  if (FWriteThread != nullptr) {
    FStoppedThreads.push_back(FWriteThread->Finished());
    FWriteThread->CancelSynchronize();
    FWriteThread->Stop();
    FWriteThread = nullptr;
  }
}

TThreadPriority TVaCustomComm::RunningEventThreadPriority() const {
  return FEventThread != nullptr ? FEventThread->Priority() : FEventPriority;
}

void TVaCustomComm::ApplyEventMask() {
  FEventMask = 0;
  for (int i = 0; i < 13; ++i)
    if (FMonitorEvents.Contains(static_cast<TVaCommEvent>(i))) FEventMask |= VaCommEventBits[i];
  if (!FDirectWrite) FEventMask &= ~EV_TXEMPTY;
  if (Active()) CheckCommResult(SetCommMask(FPortHandle.load(), FEventMask) != 0, " Error setting EventMask (%d), %s");
}

void TVaCustomComm::ApplyTimeouts() {
  COMMTIMEOUTS Timeouts{MAXDWORD, 0, 0, 0, 0};
  CheckCommResult(SetCommTimeouts(FPortHandle.load(), &Timeouts) != 0, "Error setting timeouts (%d), %s");
}

void TVaCustomComm::ApplyBufferSizes() {
  if (Active())
    CheckCommResult(SetupComm(FPortHandle.load(), DWORD(FBuffers->ReadSize()), DWORD(FBuffers->WriteSize())) != 0,
                    "Error initializing buffers (%d), %s");
}

void TVaCustomComm::EscapeFunction(DWORD Func) {
  if (Active())
    CheckCommResult(EscapeCommFunction(FPortHandle.load(), Func) != 0, "Error calling comm function (%d), %s");
}

// ---------------------------------------------------------------------------
// Line settings

void TVaCustomComm::ApplyLineSettings() {
  if (!Active() || !FUpdateDCB) return;
  DCB Dcb;
  std::memset(&Dcb, 0, sizeof(Dcb));
  Dcb.BaudRate = FBaudrate == brUser ? DWORD(FUserBaudrate) : VaBaudrateValues[FBaudrate];
  using namespace platform;
  DWORD Flags = kDcbBinary;
  if (FFlowControl->OutCtsFlow()) Flags |= kDcbOutxCtsFlow;
  if (FFlowControl->OutDsrFlow()) Flags |= kDcbOutxDsrFlow;
  if (FFlowControl->XonXoffOut()) Flags |= kDcbOutX;
  if (FFlowControl->XonXoffIn()) Flags |= kDcbInX;
  Flags |= kDtrPatterns[FFlowControl->ControlDtr()];
  Flags |= kRtsPatterns[FFlowControl->ControlRts()];
  if (FFlowControl->DsrSensitivity()) Flags |= kDcbDsrSensitivity;
  if (FFlowControl->TxContinueOnXoff()) Flags |= kDcbTXContinueOnXoff;
  for (int i = 0; i < 3; ++i)
    if (FOptions.Contains(static_cast<TVaCommOption>(i))) Flags |= kOptionPatterns[i];
  SetDcbFlags(Dcb, Flags);
  Dcb.XonLim = WORD(FBuffers->XonLimit());
  Dcb.XoffLim = WORD(FBuffers->XoffLimit());
  Dcb.ByteSize = VaDatabitsValues[FDatabits];
  Dcb.Parity = VaParityValues[FParity];
  Dcb.StopBits = VaStopbitsValues[FStopbits];
  Dcb.XonChar = FEventChars->XonChar();
  Dcb.XoffChar = FEventChars->XoffChar();
  Dcb.ErrorChar = FEventChars->ErrorChar();
  Dcb.EofChar = FEventChars->EofChar();
  Dcb.EvtChar = FEventChars->EventChar();
  CheckCommResult(SetCommState(FPortHandle.load(), &Dcb) != 0, "Error writing dcb (%d), %s");
}

void TVaCustomComm::ReadLineSettings(const DCB& Dcb) {
  using namespace platform;
  const DWORD Flags = DcbFlags(Dcb);
  bool Found = false;
  for (int i = 0; i < 16 && !Found; ++i) {
    if (VaBaudrateValues[i] == Dcb.BaudRate) {
      FBaudrate = static_cast<TVaBaudrate>(i);
      FUserBaudrate = 0;
      Found = true;
    }
  }
  if (!Found) {
    FBaudrate = brUser;
    FUserBaudrate = std::int32_t(Dcb.BaudRate);
  }
  FParity = paNone;
  for (int i = 0; i < 5; ++i)
    if (VaParityValues[i] == Dcb.Parity) {
      FParity = static_cast<TVaParity>(i);
      break;
    }
  FDatabits = db8;
  for (int i = 0; i < 5; ++i)
    if (VaDatabitsValues[i] == Dcb.ByteSize) {
      FDatabits = static_cast<TVaDatabits>(i);
      break;
    }
  FStopbits = sb1;
  for (int i = 0; i < 3; ++i)
    if (VaStopbitsValues[i] == Dcb.StopBits) {
      FStopbits = static_cast<TVaStopbits>(i);
      break;
    }
  TVaControlDtr Dtr = dtrHandshake;
  for (int i = 0; i < 3; ++i)
    if (kDtrPatterns[i] == (Flags & kDcbDtrControlMask)) {
      Dtr = static_cast<TVaControlDtr>(i);
      break;
    }
  FFlowControl->SetControlDtr(Dtr);
  for (int i = 0; i < 4; ++i)
    if (kRtsPatterns[i] == (Flags & kDcbRtsControlMask)) {
      FFlowControl->SetControlRts(static_cast<TVaControlRts>(i));
      break;
    }
  FFlowControl->SetOutCtsFlow((Flags & kDcbOutxCtsFlow) != 0);
  FFlowControl->SetOutDsrFlow((Flags & kDcbOutxDsrFlow) != 0);
  FFlowControl->SetXonXoffOut((Flags & kDcbOutX) != 0);
  FFlowControl->SetXonXoffIn((Flags & kDcbInX) != 0);
  FFlowControl->SetDsrSensitivity((Flags & kDcbDsrSensitivity) != 0);
  FFlowControl->SetTxContinueOnXoff((Flags & kDcbTXContinueOnXoff) != 0);
  FEventChars->SetChar(1, Dcb.XonChar);
  FEventChars->SetChar(2, Dcb.XoffChar);
  FEventChars->SetChar(3, Dcb.ErrorChar);
  FEventChars->SetChar(4, Dcb.EvtChar);
  FEventChars->SetChar(5, Dcb.EofChar);
  FBuffers->SetXonLimit(Dcb.XonLim);
  FBuffers->SetXoffLimit(Dcb.XoffLim);
  FOptions = TVaCommOptions{};
  for (int i = 0; i < 3; ++i)
    if ((Flags & kOptionPatterns[i]) != 0) FOptions.Include(static_cast<TVaCommOption>(i));
}

void TVaCustomComm::LoadDefaultSettings() {
  COMMCONFIG Config;
  std::memset(&Config, 0, sizeof(Config));
  DWORD Size = sizeof(Config);
  if (!GetDefaultCommConfigA(DeviceFileName().c_str(), &Config, &Size))
    throw EVaCommError("Error reading default port parameters.");
  ReadLineSettings(Config.dcb);
}

void TVaCustomComm::BuffersChanged(TObject*) {
  CheckClosed();
  ApplyBufferSizes();
  ApplyLineSettings();
}

void TVaCustomComm::EventCharsChanged(TObject*) { ApplyLineSettings(); }
void TVaCustomComm::FlowControlChanged(TObject*) { ApplyLineSettings(); }

void TVaCustomComm::SetBaudrate(TVaBaudrate Value) {
  if (Value == FBaudrate) return;
  FBaudrate = Value;
  if (Value != brUser) FUserBaudrate = 0;
  ApplyLineSettings();
}

void TVaCustomComm::SetUserBaudrate(std::int32_t Value) {
  if (Value == FUserBaudrate) return;
  FUserBaudrate = Value;
  FBaudrate = brUser;
  ApplyLineSettings();
}

void TVaCustomComm::SetParity(TVaParity Value) {
  if (Value == FParity) return;
  FParity = Value;
  ApplyLineSettings();
}

void TVaCustomComm::SetDatabits(TVaDatabits Value) {
  if (Value == FDatabits) return;
  FDatabits = Value;
  ApplyLineSettings();
}

void TVaCustomComm::SetStopbits(TVaStopbits Value) {
  if (Value == FStopbits) return;
  FStopbits = Value;
  ApplyLineSettings();
}

void TVaCustomComm::SetOptions(TVaCommOptions Value) {
  if (Value == FOptions) return;
  FOptions = Value;
  ApplyLineSettings();
}

void TVaCustomComm::SetBuffers(const TVaBuffers* Value) {
  CheckClosed();
  FBuffers->Assign(Value);
}

void TVaCustomComm::SetEventChars(const TVaEventChars* Value) { FEventChars->Assign(Value); }
void TVaCustomComm::SetFlowControl(const TVaFlowControl* Value) { FFlowControl->Assign(Value); }

void TVaCustomComm::SetPortNum(TVaPortInt Value) {
  CheckClosed();
  FPortNum = Value;
}

void TVaCustomComm::SetDeviceName(const std::string& Value) {
  CheckClosed();
  FDeviceName = Value;
}

void TVaCustomComm::SetMonitorEvents(TVaCommEvents Value) {
  CheckClosed();
  FMonitorEvents = Value;
}

void TVaCustomComm::SetDirectWrite(bool Value) {
  CheckClosed();
  FDirectWrite = Value;
}

void TVaCustomComm::SetUpdateDCB(bool Value) {
  CheckClosed();
  FUpdateDCB = Value;
}

void TVaCustomComm::SetEventPriority(TThreadPriority Value) {
  if (Value == FEventPriority) return;
  FEventPriority = Value;
  if (FEventThread != nullptr) FEventThread->SetPriority(Value);
}

void TVaCustomComm::SetWritePriority(TThreadPriority Value) {
  if (Value == FWritePriority) return;
  FWritePriority = Value;
  if (FWriteThread != nullptr) FWriteThread->SetPriority(Value);
}

// ---------------------------------------------------------------------------
// Links

void TVaCustomComm::AddLink(TVaCommLink* Link) {
  if (Link == nullptr || std::find(FLinks.begin(), FLinks.end(), Link) != FLinks.end()) return;
  Link->Comm = this;
  FLinks.push_back(Link);
}

void TVaCustomComm::RemoveLink(TVaCommLink* Link) {
  auto it = std::find(FLinks.begin(), FLinks.end(), Link);
  if (it == FLinks.end()) return;
  Link->Comm = nullptr;
  FLinks.erase(it);
}

void TVaCustomComm::ClearLinks() {
  while (!FLinks.empty()) RemoveLink(FLinks.back());
}

// ---------------------------------------------------------------------------
// Receive, status and line control

void TVaCustomComm::CancelIo(OVERLAPPED& Overlapped) {
  // The device must not touch the record, the buffer or the event once we
  // return: cancel and wait for the operation's end.
  CancelIoEx(FPortHandle.load(), &Overlapped);
  DWORD Ignored = 0;
  GetOverlappedResult(FPortHandle.load(), &Overlapped, &Ignored, TRUE);
}

std::int32_t TVaCustomComm::ReceiveBytes(void* Data, std::int32_t Count) {
  if (!Active()) return 0;
  if (Count < 0) Count = 0;
  LockRead();
  try {
    OVERLAPPED Overlapped;
    std::memset(&Overlapped, 0, sizeof(Overlapped));
    Overlapped.hEvent = FIoEvent->Handle;
    DWORD Read = 0;
    std::int32_t Result = 0;
    if (!ReadFile(FPortHandle.load(), Data, DWORD(Count), &Read, &Overlapped) && GetLastError() != ERROR_IO_PENDING)
      RaiseCommError("Read error (%d), %s");
    if (FIoEvent->WaitFor(DWORD(FBuffers->ReadTimeout())) == TVaWaitResult::wrSignaled) {
      GetOverlappedResult(FPortHandle.load(), &Overlapped, &Read, FALSE);
      Result = std::int32_t(Read);
    } else {
      CancelIo(Overlapped);
    }
    UnlockRead();
    return Result;
  } catch (...) {
    UnlockRead();
    throw;
  }
}

std::string TVaCustomComm::ReceiveString() {
  const std::int32_t Waiting = BytesWaiting();
  if (Waiting <= 0) return std::string();
  std::string S(std::size_t(Waiting), '\0');
  const std::int32_t Read = ReceiveBytes(S.data(), Waiting);
  S.resize(std::size_t(std::max(Read, 0)));
  return S;
}

void TVaCustomComm::QueryStatus(TVaCommStatus& Status) {
  LockRead();
  try {
    std::memset(&Status, 0, sizeof(Status));
    if (Active())
      CheckCommResult(ClearCommError(FPortHandle.load(), &Status.Errors, &Status.ComStat) != 0,
                      "Error retrieving statistics (%d), %s");
  } catch (...) {
    UnlockRead();
    throw;
  }
  UnlockRead();
}

std::int32_t TVaCustomComm::BytesWaiting() {
  if (!Active()) return 0;
  TVaCommStatus Status;
  QueryStatus(Status);
  return std::int32_t(Status.ComStat.cbInQue);
}

bool TVaCustomComm::ModemLineSet(std::int32_t Line) {
  DWORD Status = 0;
  if (Active())
    CheckCommResult(GetCommModemStatus(FPortHandle.load(), &Status) != 0, "Error reading modem state (%d), %s");
  switch (Line) {
    case 1:
      return (Status & MS_CTS_ON) != 0;
    case 2:
      return (Status & MS_DSR_ON) != 0;
    case 3:
      return (Status & MS_RING_ON) != 0;
    case 4:
      return (Status & MS_RLSD_ON) != 0;
    default:
      return false;  // no such line
  }
}

void TVaCustomComm::SetDtrLine(bool Value) {
  if (FFlowControl->ControlDtr() == dtrHandshake)
    throw EVaCommError("DTR line updates not allowed when flowcontrol is set to Handshake.");
  EscapeFunction(Value ? SETDTR : CLRDTR);
}

void TVaCustomComm::SetRtsLine(bool Value) {
  if (FFlowControl->ControlRts() == rtsHandshake || FFlowControl->ControlRts() == rtsToggle)
    throw EVaCommError("RTS line updates not allowed when flowcontrol is set to Handshake or Toggle.");
  EscapeFunction(Value ? SETRTS : CLRRTS);
}

void TVaCustomComm::SetBreakState(bool Value) { EscapeFunction(Value ? SETBREAK : CLRBREAK); }
void TVaCustomComm::SetXonState(bool Value) { EscapeFunction(Value ? SETXON : SETXOFF); }

// ---------------------------------------------------------------------------
// Transmit

std::int32_t TVaCustomComm::SendBytes(const void* Data, std::int32_t Count) {
  if (!Active()) return 0;
  if (Count < 0) Count = 0;
  if (FDirectWrite) {
    LockWrite();
    try {
      OVERLAPPED Overlapped;
      std::memset(&Overlapped, 0, sizeof(Overlapped));
      Overlapped.hEvent = FIoEvent->Handle;
      DWORD Written = 0;
      std::int32_t Result = 0;
      if (!WriteFile(FPortHandle.load(), Data, DWORD(Count), &Written, &Overlapped) &&
          GetLastError() != ERROR_IO_PENDING)
        RaiseCommError("Write error (%d), %s");
      if (FIoEvent->WaitFor(DWORD(FBuffers->WriteTimeout())) == TVaWaitResult::wrSignaled) {
        GetOverlappedResult(FPortHandle.load(), &Overlapped, &Written, FALSE);
        Result = std::int32_t(Written);
      } else {
        CancelIo(Overlapped);
      }
      UnlockWrite();
      return Result;
    } catch (...) {
      UnlockWrite();
      throw;
    }
  }
  if (FWriteThread == nullptr) return 0;
  if (!FWriteThread->Enqueue(Data, Count)) RaiseCommError("Output buffer is full. Please check comm status.");
  return Count;
}

bool TVaCustomComm::SendString(const std::string& S) {
  const std::int32_t Length = std::int32_t(S.size());
  return SendBytes(S.data(), Length) == Length;
}

// ---------------------------------------------------------------------------
// Event dispatch (main thread)

void TVaCustomComm::HandleRxChar() {
  const std::int32_t Count = BytesWaiting();
  if (Count <= 0) return;
  if (!FLinks.empty()) {
    std::vector<BYTE> Buffer(static_cast<std::size_t>(Count));
    const std::int32_t Read = ReceiveBytes(Buffer.data(), Count);
    NotifyLinkData(Buffer.data(), Read);
  } else if (FOnRxChar) {
    // A copy: the handler may free the component, and with it FOnRxChar.
    const TVaCommRxCharEvent Handler = FOnRxChar;
    Handler(this, Count);
  }
}

void TVaCustomComm::HandleEvents(DWORD Mask) {
  // A handler may free the component; then nothing more is dispatched.
  const std::shared_ptr<std::atomic<bool>> Alive = FAlive;
  auto Fire = [&](DWORD Bit, const TNotifyEvent& Handler) {
    if (!Alive->load() || !TestFlags(Bit, Mask) || !Handler) return;
    const TNotifyEvent Copy = Handler;
    Copy(this);
  };
  if (TestFlags(EV_ERR, Mask)) HandleErrors();
  if (!Alive->load()) return;
  if (!FLinks.empty()) NotifyLinkEvents(Mask);
  Fire(EV_RXFLAG, FOnRxFlag);
  Fire(EV_CTS, FOnCts);
  Fire(EV_DSR, FOnDsr);
  Fire(EV_RING, FOnRing);
  Fire(EV_RLSD, FOnRlsd);
  Fire(EV_TXEMPTY, FOnTxEmpty);
  Fire(EV_BREAK, FOnBreak);
  Fire(EV_PERR, FOnPErr);
  Fire(EV_RX80FULL, FOnRx80Full);
  Fire(EV_EVENT1, FOnEvent1);
  Fire(EV_EVENT2, FOnEvent2);
}

bool TVaCustomComm::HandleErrors() {
  TVaCommStatus Status;
  QueryStatus(Status);
  const bool Result = Status.Errors != 0;
  if (Result && FOnError) {
    const TVaCommErrorEvent Handler = FOnError;
    try {
      Handler(this, int(Status.Errors));
    } catch (...) {
      Application->HandleException(this);
    }
  }
  return Result;
}

// A link's target may free the component: nothing of it is touched after.
void TVaCustomComm::NotifyLinkEvents(DWORD Mask) {
  if (!FLinksEnabled) return;
  const std::shared_ptr<std::atomic<bool>> Alive = FAlive;
  const std::size_t Count = FLinks.size();
  for (std::size_t i = 0; i < Count && Alive->load() && i < FLinks.size(); ++i)
    if (FLinks[i]->Enabled && FLinks[i]->Target != nullptr) FLinks[i]->Target->LinkEvents(Mask);
}

void TVaCustomComm::NotifyLinkData(PVaData Data, std::int32_t Count) {
  const std::shared_ptr<std::atomic<bool>> Alive = FAlive;
  if (FLinksEnabled) {
    const std::size_t N = FLinks.size();
    for (std::size_t i = 0; i < N && Alive->load() && i < FLinks.size(); ++i)
      if (FLinks[i]->Enabled && FLinks[i]->Target != nullptr) FLinks[i]->Target->LinkData(Data, Count);
  }
  if (Alive->load() && FOnRxBuf) {
    const TVaCommRxBufEvent Handler = FOnRxBuf;
    Handler(this, Data, Count);
  }
}

// ---------------------------------------------------------------------------
// The port handle as the threads use it

bool TVaPortUse::Hold() {
  std::lock_guard<std::mutex> g(FLock);
  if (FClosing) return false;
  ++FHolds;
  return true;
}

void TVaPortUse::LetGo() {
  std::lock_guard<std::mutex> g(FLock);
  if (--FHolds == 0 && FClosing) FChanged.notify_all();
}

bool TVaPortUse::GiveUp(DWORD TimeoutMs) {
  std::unique_lock<std::mutex> g(FLock);
  FClosing = true;
  const bool AllLetGo =
      FChanged.wait_for(g, std::chrono::milliseconds(TimeoutMs), [this] { return FHolds == 0; });
  FGivenUp = true;
  // A call under way is a moment's work (a pending operation is a hold, not
  // a call): wait for it without a bound.
  FChanged.wait(g, [this] { return FCalls == 0; });
  return AllLetGo;
}

// ---------------------------------------------------------------------------
// The event thread

TVaCommEventThread::TVaCommEventThread(TVaCustomComm* Comm)
    : TThread(true), FWaitEvent(new TVaWaitEvent()), FComm(Comm), FPort(Comm->FPortUse) {
  SetFreeOnTerminate(true);
}

TVaCommEventThread::~TVaCommEventThread() { delete FWaitEvent; }

void TVaCommEventThread::Stop() {
  // Once Terminated is set the thread may end and free itself at any moment,
  // so the event is signalled through its handle alone.
  const HANDLE Wake = FWaitEvent->Handle;
  Terminate();
  ::SetEvent(Wake);
}

void TVaCommEventThread::HandOver() {
  if (Terminated()) return;
  Synchronize([this] { DispatchEvents(); });
  FWaitEvent->ResetEvent();
}

bool TVaCommEventThread::WaitPending(const OVERLAPPED& Overlapped) const {
  return __atomic_load_n(&Overlapped.Internal, __ATOMIC_ACQUIRE) == STATUS_PENDING;
}

void TVaCommEventThread::EndPendingWait(OVERLAPPED& Overlapped) {
  // Stop woke us with the wait still on. It must be over before FOccurred
  // and the record go away with the thread, and before Close closes the
  // handle: a wait left pending on a closed handle may go on on whatever
  // the system gives the same value next (Wine's driver does so when the
  // next open of the same device gets it). CancelIoEx ends it; where the
  // driver cannot cancel a wait (Wine's), setting the mask again does, as
  // it does on every driver. The end sets the event, which Stop has set
  // already: clear it first.
  FWaitEvent->ResetEvent();
  FPort->Call([&](HANDLE Port) { CancelIoEx(Port, &Overlapped); });
  if (WaitPending(Overlapped)) {
    FPort->Call([&](HANDLE Port) {
      DWORD Mask = 0;
      if (GetCommMask(Port, &Mask)) SetCommMask(Port, Mask);
    });
  }
  while (WaitPending(Overlapped)) {
    FWaitEvent->WaitFor(INFINITE);
    if (!WaitPending(Overlapped)) break;
    // Woken by Stop's own signal, which came late: clear it and look again
    // (the end, if it came in between, shows in the record).
    FWaitEvent->ResetEvent();
  }
}

void TVaCommEventThread::Execute() {
  OVERLAPPED Overlapped;
  std::memset(&Overlapped, 0, sizeof(Overlapped));
  Overlapped.hEvent = FWaitEvent->Handle;
  int Failures = 0;
  int Empty = 0;  // wake-ups in a row with nothing to report
  while (!Terminated()) {
    // No wait starts once Close has begun, and the hold lasts until the wait
    // has ended: Close closes the handle only after that.
    if (!FPort->Hold()) break;
    BOOL Done = FALSE;
    DWORD Error = 0;
    if (!FPort->Call([&](HANDLE Port) {
          Done = WaitCommEvent(Port, &FOccurred, &Overlapped);
          if (!Done) Error = GetLastError();
        })) {
      FPort->LetGo();
      break;
    }
    bool Woken = false;
    if (Done) {
      Failures = 0;
      Woken = true;
    } else if (Error == ERROR_IO_PENDING) {
      Failures = 0;
      Woken = FWaitEvent->WaitFor(INFINITE) == TVaWaitResult::wrSignaled;
      if (Terminated() && WaitPending(Overlapped)) {
        EndPendingWait(Overlapped);
        Woken = false;
      }
    }
    FPort->LetGo();
    if (!Done && Error != ERROR_IO_PENDING) {
      // The device refuses to wait (it may have gone away): pause before the
      // next try instead of keeping a processor busy. Stop ends the pause.
      FWaitEvent->WaitFor(Backoff(Failures++));
      continue;
    }
    if (Woken && !Terminated()) {
      // (Woken by Stop, the mask word is not ours to read: the device may
      // still write it.)
      Empty = FOccurred == 0 ? Empty + 1 : 0;
      HandOver();
      // A driver that cannot watch the port (Wine's on a pty without modem
      // lines) ends every wait at once with nothing to report. Such wake-ups
      // are still handed over, but after a few in a row the next wait starts
      // later each time, so that the loop does not keep a processor busy.
      // Nothing is lost meanwhile: the driver reports what happened while no
      // wait was pending, and received bytes, at the next wait.
      constexpr int kEmptyBeforePause = 3;
      if (Empty >= kEmptyBeforePause && !Terminated()) FWaitEvent->WaitFor(Backoff(Empty - kEmptyBeforePause));
    }
  }
}

void TVaCommEventThread::DispatchEvents() {
  const std::shared_ptr<std::atomic<bool>> Alive = FComm->FAlive;
  try {
    FComm->NotifyDisplay();
    if (!Alive->load()) return;
    if ((FOccurred & EV_RXCHAR) != 0) {
      FComm->HandleRxChar();
      FOccurred &= ~EV_RXCHAR;
    }
    if (FOccurred != 0 && Alive->load()) FComm->HandleEvents(FOccurred);
  } catch (...) {
    Application->HandleException(this);
  }
}

// ---------------------------------------------------------------------------
// The write queue and the write thread

TVaCommBuffer::TVaCommBuffer(std::int32_t Capacity)
    : FBytes(new BYTE[std::size_t(std::max(Capacity, 0))]), FCapacity(std::max(Capacity, 0)) {}

TVaCommBuffer::~TVaCommBuffer() { delete[] FBytes; }

void TVaCommBuffer::Append(const void* Data, std::int32_t Count) {
  const std::int32_t Length = FLength.load(std::memory_order_relaxed);
  if (Count > 0) std::memcpy(FBytes + Length, Data, std::size_t(Count));
  FLength.store(Length + Count, std::memory_order_release);
}

void TVaCommBuffer::Discard(std::int32_t Count) {
  const std::int32_t Length = FLength.load(std::memory_order_relaxed);
  if (Count > 0 && Length > Count) std::memmove(FBytes, FBytes + Count, std::size_t(Length - Count));
  FLength.store(Length - Count, std::memory_order_release);
}

TVaCommWriteThread::TVaCommWriteThread(TVaCustomComm* Comm)
    : TThread(true),
      FQueue(nullptr),
      FDataReady(new TVaWaitEvent()),
      FCloseRequest(new TVaWaitEvent()),
      FFlushRequest(new TVaWaitEvent()),
      FFlushDone(new TVaWaitEvent()),
      FWriteDone(new TVaWaitEvent()),
      FRoomFreed(new TVaWaitEvent()),
      FComm(Comm),
      FPort(Comm->FPortUse) {
  FQueue = new TVaCommBuffer(Comm->Buffers()->WriteSize());
  SetFreeOnTerminate(true);
}

TVaCommWriteThread::~TVaCommWriteThread() {
  delete FQueue;
  delete FDataReady;
  delete FCloseRequest;
  delete FFlushRequest;
  delete FFlushDone;
  delete FWriteDone;
  delete FRoomFreed;
}

void TVaCommWriteThread::Stop() {
  const HANDLE Close = FCloseRequest->Handle;
  ::SetEvent(Close);
}

void TVaCommWriteThread::AnswerFlush() {
  FFlushRequest->ResetEvent();
  FFlushDone->SetEvent();
}

void TVaCommWriteThread::NotifyTxEmpty() { NotifyTxEmptyOf(FComm); }

void TVaCommWriteThread::NotifyTxEmptyOf(TVaCustomComm* Comm) {
  try {
    Comm->HandleEvents(EV_TXEMPTY);
  } catch (...) {
    Application->HandleException(Comm);
  }
}

void TVaCommWriteThread::NotifyWriteError() {
  try {
    FComm->HandleEvents(EV_ERR);
  } catch (...) {
    Application->HandleException(this);
  }
}

void TVaCommWriteThread::Completion(DWORD Written) {
  FComm->LockWrite();
  FQueue->Discard(std::int32_t(Written));
  const bool Empty = FQueue->Length() == 0;
  if (Empty)
    FDataReady->ResetEvent();
  else
    FDataReady->SetEvent();
  FComm->UnlockWrite();
  FRoomFreed->SetEvent();
  // The drained queue is reported without blocking this thread: a send on
  // the main thread that waits for room must never wait for a write thread
  // that itself waits for the main thread. Close drops the notice when it
  // has not run yet, so it never reaches a closed or freed component.
  if (Empty) {
    TVaCustomComm* Comm = FComm;
    Queue([Comm] { NotifyTxEmptyOf(Comm); });
  }
}

void TVaCommWriteThread::Execute() {
  const HANDLE Idle[3] = {FCloseRequest->Handle, FFlushRequest->Handle, FDataReady->Handle};
  const HANDLE Busy[3] = {FCloseRequest->Handle, FFlushRequest->Handle, FWriteDone->Handle};
  int Failures = 0;
  do {
    const DWORD Signalled = WaitForMultipleObjects(3, Idle, FALSE, INFINITE);
    if (Signalled == WAIT_OBJECT_0) {
      Terminate();
      break;
    }
    if (Signalled == WAIT_OBJECT_0 + 1) {
      AnswerFlush();
      continue;
    }
    if (Signalled != WAIT_OBJECT_0 + 2) continue;

    FComm->LockWrite();
    const std::int32_t Count = FQueue->Length();
    const BYTE* Start = FQueue->Memory();
    FComm->UnlockWrite();

    // No write starts once Close has begun, and the hold lasts until the
    // write has ended: Close closes the handle only after that.
    if (!FPort->Hold()) {
      Terminate();
      break;
    }
    OVERLAPPED Overlapped;
    std::memset(&Overlapped, 0, sizeof(Overlapped));
    Overlapped.hEvent = FWriteDone->Handle;
    DWORD Written = 0;
    BOOL Done = FALSE;
    DWORD Error = 0;
    bool Failed = false;
    if (!FPort->Call([&](HANDLE Port) {
          Done = WriteFile(Port, Start, DWORD(Count), &Written, &Overlapped);
          if (!Done) Error = GetLastError();
        })) {
      FPort->LetGo();
      Terminate();
      break;
    }
    if (Done) {
      FPort->LetGo();
      Completion(Written);
    } else if (Error == ERROR_IO_PENDING) {
      for (;;) {
        const DWORD BusyResult = WaitForMultipleObjects(3, Busy, FALSE, INFINITE);
        if (BusyResult == WAIT_OBJECT_0 + 1) {
          AnswerFlush();
          continue;
        }
        if (BusyResult == WAIT_OBJECT_0 + 2) {
          BOOL Ok = FALSE;
          FPort->Call([&](HANDLE Port) { Ok = GetOverlappedResult(Port, &Overlapped, &Written, TRUE); });
          FPort->LetGo();
          if (Ok)
            Completion(Written);
          else
            Failed = true;  // the same bytes go again in the next cycle
          break;
        }
        // Closing (or a failed wait): the write still in flight is cancelled
        // and waited for before its record and bytes go away, and before
        // Close closes the handle. Its end sets its event.
        FPort->Call([&](HANDLE Port) { CancelIoEx(Port, &Overlapped); });
        while (__atomic_load_n(&Overlapped.Internal, __ATOMIC_ACQUIRE) == STATUS_PENDING)
          FWriteDone->WaitFor(INFINITE);
        FPort->LetGo();
        if (BusyResult == WAIT_OBJECT_0) Terminate();
        break;
      }
    } else {
      FPort->LetGo();
      Synchronize([this] { NotifyWriteError(); });
      Failed = true;
    }
    if (Failed && !Terminated()) {
      // Retrying a failing device at once would keep a processor busy:
      // pause, growing with each failure in a row; a close request ends it.
      if (WaitForSingleObject(FCloseRequest->Handle, Backoff(Failures++)) == WAIT_OBJECT_0) Terminate();
    } else {
      Failures = 0;
    }
  } while (!Terminated());
}

bool TVaCommWriteThread::Enqueue(const void* Data, std::int32_t Count) {
  const std::int64_t Capacity = FQueue->Capacity();
  if (std::int64_t(FQueue->Length()) + Count > Capacity) {
    TVaTickTimer Timer;
    StartTimer(Timer, DWORD(FComm->Buffers()->WriteTimeout()));
    for (;;) {
      // Reset before reading the level: room freed after the read sets it again.
      FRoomFreed->ResetEvent();
      const std::int64_t Level = FQueue->Length();
      if (TimerExpired(Timer)) return false;
      if (Level + Count < Capacity) break;
      const DWORD Elapsed = GetTickCount() - Timer.StartTick;
      const std::uint64_t Left = Elapsed >= Timer.Duration ? 1 : std::uint64_t(Timer.Duration) - Elapsed + 1;
      FRoomFreed->WaitFor(DWORD(std::min<std::uint64_t>(Left, INFINITE - 1)));
    }
  }
  FComm->LockWrite();
  try {
    FQueue->Append(Data, Count);
    FDataReady->SetEvent();
  } catch (...) {
    FComm->UnlockWrite();
    throw;
  }
  FComm->UnlockWrite();
  return true;
}
