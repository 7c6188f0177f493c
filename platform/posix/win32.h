// The kernel32 subset the serial component is written against, on POSIX
// systems. (On Windows, platform/windows/win32.h gives the real one.)
//
// It declares kernel32's types, constants and calls, implemented by our own
// platform layer: kernel-style handles, manual/auto-reset events, waits,
// critical sections, a millisecond tick count, a per-thread last error and
// the serial device calls (backed by a POSIX tty or by in-process virtual
// devices, see serial_device.h).
#pragma once

#include <cstdint>
#include <mutex>

using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using BOOL = int;
using LONG = std::int32_t;
using UINT = unsigned int;
using ULONG_PTR = std::uintptr_t;
using HANDLE = void*;
using LPVOID = void*;
using LPCVOID = const void*;
using LPDWORD = DWORD*;
using LPCSTR = const char*;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// All bits set, not null, so a null check misses it. In Win32 CreateFileA fails with this value
// but CreateEventA with null.
inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(~std::uintptr_t(0));

constexpr DWORD INFINITE = 0xFFFFFFFFu;
constexpr DWORD MAXDWORD = 0xFFFFFFFFu;

// Wait results
constexpr DWORD WAIT_OBJECT_0 = 0x00000000u;
constexpr DWORD WAIT_ABANDONED = 0x00000080u;
constexpr DWORD WAIT_TIMEOUT = 0x00000102u;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;
// Indexes 0 to 63 added to WAIT_OBJECT_0 stay below WAIT_ABANDONED (128), so a wait's result can't
// be read two ways.
constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;

// CreateFile
constexpr DWORD GENERIC_READ = 0x80000000u;
constexpr DWORD GENERIC_WRITE = 0x40000000u;
constexpr DWORD OPEN_EXISTING = 3;
// The same bit as GENERIC_WRITE. The two go into different CreateFileA arguments, and the compiler
// won't notice if they are swapped.
constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000u;

// Error codes produced by this layer
constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD ERROR_INVALID_FUNCTION = 1;
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
constexpr DWORD ERROR_TOO_MANY_OPEN_FILES = 4;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_INVALID_DATA = 13;
constexpr DWORD ERROR_NOT_READY = 21;
constexpr DWORD ERROR_BAD_COMMAND = 22;
constexpr DWORD ERROR_GEN_FAILURE = 31;
constexpr DWORD ERROR_SHARING_VIOLATION = 32;
constexpr DWORD ERROR_NOT_SUPPORTED = 50;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_OPERATION_ABORTED = 995;
constexpr DWORD ERROR_IO_INCOMPLETE = 996;
// Comes with a FALSE return but is no failure: the operation has started and its OVERLAPPED is in
// use until it completes.
constexpr DWORD ERROR_IO_PENDING = 997;
constexpr DWORD ERROR_IO_DEVICE = 1117;
constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
constexpr DWORD ERROR_INVALID_NAME = 123;
constexpr DWORD ERROR_NOT_FOUND = 1168;
constexpr DWORD ERROR_DEVICE_NOT_CONNECTED = 1167;

// Communications events
constexpr DWORD EV_RXCHAR = 0x0001;
// The EV_ values are single bits to be OR-ed: EV_RXCHAR | EV_ERR is 0x0081.
constexpr DWORD EV_RXFLAG = 0x0002;
constexpr DWORD EV_TXEMPTY = 0x0004;
constexpr DWORD EV_CTS = 0x0008;
constexpr DWORD EV_DSR = 0x0010;
constexpr DWORD EV_RLSD = 0x0020;
constexpr DWORD EV_BREAK = 0x0040;
constexpr DWORD EV_ERR = 0x0080;
constexpr DWORD EV_RING = 0x0100;
constexpr DWORD EV_PERR = 0x0200;
constexpr DWORD EV_RX80FULL = 0x0400;
constexpr DWORD EV_EVENT1 = 0x0800;
constexpr DWORD EV_EVENT2 = 0x1000;

// Line errors
constexpr DWORD CE_RXOVER = 0x0001;
constexpr DWORD CE_OVERRUN = 0x0002;
constexpr DWORD CE_RXPARITY = 0x0004;
constexpr DWORD CE_FRAME = 0x0008;
constexpr DWORD CE_BREAK = 0x0010;
constexpr DWORD CE_TXFULL = 0x0100;
constexpr DWORD CE_PTO = 0x0200;
constexpr DWORD CE_IOE = 0x0400;
constexpr DWORD CE_DNS = 0x0800;
constexpr DWORD CE_OOP = 0x1000;
constexpr DWORD CE_MODE = 0x8000;

// Modem status
constexpr DWORD MS_CTS_ON = 0x0010;
// The MS_ bits tell a line's present level and don't line up with the EV_ bits, which tell of a
// change: 0x0020 is DSR here but EV_RLSD there.
constexpr DWORD MS_DSR_ON = 0x0020;
constexpr DWORD MS_RING_ON = 0x0040;
constexpr DWORD MS_RLSD_ON = 0x0080;

// Escape functions
constexpr DWORD SETXOFF = 1;
// These are ordinals, not bits: SETXOFF | SETXON would be 3, which is SETRTS.
constexpr DWORD SETXON = 2;
constexpr DWORD SETRTS = 3;
constexpr DWORD CLRRTS = 4;
constexpr DWORD SETDTR = 5;
constexpr DWORD CLRDTR = 6;
constexpr DWORD RESETDEV = 7;
constexpr DWORD SETBREAK = 8;
constexpr DWORD CLRBREAK = 9;

// DCB values
constexpr BYTE NOPARITY = 0;
constexpr BYTE ODDPARITY = 1;
constexpr BYTE EVENPARITY = 2;
constexpr BYTE MARKPARITY = 3;
// The highest parity code; DcbToTermios turns down anything above it.
constexpr BYTE SPACEPARITY = 4;
constexpr BYTE ONESTOPBIT = 0;
// Codes, not counts: 0 is one stop bit, 1 is one and a half, 2 is two.
constexpr BYTE ONE5STOPBITS = 1;
constexpr BYTE TWOSTOPBITS = 2;
constexpr DWORD DTR_CONTROL_DISABLE = 0;
constexpr DWORD DTR_CONTROL_ENABLE = 1;
constexpr DWORD DTR_CONTROL_HANDSHAKE = 2;
constexpr DWORD RTS_CONTROL_DISABLE = 0;
constexpr DWORD RTS_CONTROL_ENABLE = 1;
constexpr DWORD RTS_CONTROL_HANDSHAKE = 2;
// The largest value that the two bits of fRtsControl can hold.
constexpr DWORD RTS_CONTROL_TOGGLE = 3;

// The order and widths of the fields fix the layout: two DWORDs, 32 flag bits, three WORDs, eight
// single bytes and a last WORD make 8 + 4 + 6 + 8 + 2 = 28 bytes.
struct DCB {
  DWORD DCBlength;
  DWORD BaudRate;
  DWORD fBinary : 1;
  DWORD fParity : 1;
  DWORD fOutxCtsFlow : 1;
  DWORD fOutxDsrFlow : 1;
  DWORD fDtrControl : 2;
  DWORD fDsrSensitivity : 1;
  DWORD fTXContinueOnXoff : 1;
  DWORD fOutX : 1;
  DWORD fInX : 1;
  DWORD fErrorChar : 1;
  DWORD fNull : 1;
  DWORD fRtsControl : 2;
  DWORD fAbortOnError : 1;
  // Fills the flags up to 32 bits; a new flag must take its width from here.
  DWORD fDummy2 : 17;
  WORD wReserved;
  WORD XonLim;
  // Counts free room, while XonLim counts bytes held. With a queue of 4096 and XoffLim 512, XOFF
  // is due at 3584 bytes.
  WORD XoffLim;
  BYTE ByteSize;
  BYTE Parity;
  BYTE StopBits;
  char XonChar;
  char XoffChar;
  char ErrorChar;
  char EofChar;
  char EvtChar;
  WORD wReserved1;
};
static_assert(sizeof(DCB) == 28, "DCB layout");

// All in milliseconds. A total is multiplier times byte count plus constant: 2 and 50 give a
// 10-byte read 70 ms. In Win32 a ReadIntervalTimeout of MAXDWORD with both read totals zero makes
// a read return at once with what is there.
struct COMMTIMEOUTS {
  DWORD ReadIntervalTimeout;
  DWORD ReadTotalTimeoutMultiplier;
  DWORD ReadTotalTimeoutConstant;
  DWORD WriteTotalTimeoutMultiplier;
  DWORD WriteTotalTimeoutConstant;
};

struct COMSTAT {
  DWORD fCtsHold : 1;
  DWORD fDsrHold : 1;
  DWORD fRlsdHold : 1;
  DWORD fXoffHold : 1;
  DWORD fXoffSent : 1;
  DWORD fEof : 1;
  DWORD fTxim : 1;
  DWORD fReserved : 25;
  DWORD cbInQue;
  DWORD cbOutQue;
};
static_assert(sizeof(COMSTAT) == 12, "COMSTAT layout");

// 48 bytes come before wcProviderData; its 2 and 2 of tail padding make 52. uint16_t keeps the
// Windows character size where wchar_t has four bytes.
struct COMMCONFIG {
  DWORD dwSize;
  WORD wVersion;
  WORD wReserved;
  DCB dcb;
  DWORD dwProviderSubType;
  DWORD dwProviderOffset;
  DWORD dwProviderSize;
  std::uint16_t wcProviderData[1];
};
static_assert(sizeof(COMMCONFIG) == 52, "COMMCONFIG layout");

// It belongs to the operation from the call until completion, so it and the data buffer must
// neither move nor go out of scope before then.
struct OVERLAPPED {
  ULONG_PTR Internal;      // completion status: STATUS_PENDING or a Win32 error code
  ULONG_PTR InternalHigh;  // bytes transferred
  DWORD Offset;
  DWORD OffsetHigh;
  HANDLE hEvent;
};
// Stands in OVERLAPPED::Internal while the operation runs; GetLastError reports the same state as
// ERROR_IO_PENDING, a different number.
constexpr ULONG_PTR STATUS_PENDING = 0x103;

// The mutex is recursive: a thread may enter again while inside, and must leave as many times as
// it entered. It also makes the struct uncopyable, and clearing it with memset would destroy the
// lock.
struct CRITICAL_SECTION {
  std::recursive_mutex Lock;
};

// Handles and synchronisation
BOOL CloseHandle(HANDLE h);
HANDLE CreateEventA(void* security, BOOL manualReset, BOOL initialState, LPCSTR name);
BOOL SetEvent(HANDLE h);
BOOL ResetEvent(HANDLE h);
DWORD WaitForSingleObject(HANDLE h, DWORD milliseconds);
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds);
void InitializeCriticalSection(CRITICAL_SECTION* cs);
void DeleteCriticalSection(CRITICAL_SECTION* cs);
void EnterCriticalSection(CRITICAL_SECTION* cs);
void LeaveCriticalSection(CRITICAL_SECTION* cs);
// Wraps to 0 after about 49.7 days, so compare times by unsigned difference: from 0xFFFFFFF0 to
// 0x10 is 0x20, or 32 ms.
DWORD GetTickCount();
void Sleep(DWORD milliseconds);
DWORD GetLastError();
void SetLastError(DWORD code);

// Serial devices
HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD shareMode, void* security, DWORD disposition,
                   DWORD flags, HANDLE templateFile);
BOOL SetupComm(HANDLE h, DWORD inQueue, DWORD outQueue);
BOOL SetCommTimeouts(HANDLE h, COMMTIMEOUTS* timeouts);
BOOL GetCommTimeouts(HANDLE h, COMMTIMEOUTS* timeouts);
BOOL SetCommMask(HANDLE h, DWORD mask);
BOOL GetCommMask(HANDLE h, LPDWORD mask);
BOOL SetCommState(HANDLE h, const DCB* dcb);
BOOL GetCommState(HANDLE h, DCB* dcb);
BOOL GetDefaultCommConfigA(LPCSTR name, COMMCONFIG* config, LPDWORD size);
BOOL WaitCommEvent(HANDLE h, LPDWORD mask, OVERLAPPED* ov);
BOOL ReadFile(HANDLE h, LPVOID buffer, DWORD count, LPDWORD done, OVERLAPPED* ov);
BOOL WriteFile(HANDLE h, LPCVOID buffer, DWORD count, LPDWORD done, OVERLAPPED* ov);
BOOL GetOverlappedResult(HANDLE h, OVERLAPPED* ov, LPDWORD done, BOOL wait);
BOOL CancelIoEx(HANDLE h, OVERLAPPED* ov);
BOOL ClearCommError(HANDLE h, LPDWORD errors, COMSTAT* stat);
BOOL GetCommModemStatus(HANDLE h, LPDWORD status);
BOOL EscapeCommFunction(HANDLE h, DWORD func);
