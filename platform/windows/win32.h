// The kernel32 the serial component is written against: on Windows, the
// real one.
//
// Everything comes from <windows.h> except the few calls below. They are
// the ones that take a serial handle, and they go through one seam
// (serial_api_windows.cpp beside this header) so that our own devices -- the
// in-process virtual devices ("loop", "pair<N>a", see virtual_device.h) and
// the network ports ("rfc2217://host:port") -- open and work here as on
// every other system:
//
//   - The handle of one of our devices is a real kernel handle (an event that
//     nobody signals) used as a token; the handle table (kernel_windows.cpp)
//     maps it to the device's CommPort. kernel32 never hands the same value
//     to another object while the token lives, so the two kinds never
//     collide.
//   - Each call below looks its handle up: one of our devices' goes to our
//     driver model (CommPort), every other handle straight to kernel32,
//     with its arguments unchanged. CreateFileA and GetDefaultCommConfigA
//     decide by the device name instead (serial_device.h says how a name
//     resolves; an unmapped COMn is kernel32's \\.\COMn).
//   - GetTickCount is routed too, so that tests can set the clock
//     (OverrideTickCount in kernel.h), and CreateEventA, so that the
//     handles we make can be counted (OpenHandleCount, for leak checks);
//     otherwise both are kernel32's.
//
// Setting and waiting for events, critical sections, Sleep and the last
// error are kernel32's own, for virtual devices too: a virtual device completes an overlapped
// operation by setting its event with SetEvent.
//
// The names are mapped with macros, as <windows.h> maps CreateFile to
// CreateFileA. Only the seam's own files define VA_KERNEL32_DIRECT before
// their first include, to reach kernel32 itself.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

// The seam's calls: the signatures of kernel32's, with const where the
// call only reads.
HANDLE va_CreateFileA(LPCSTR name, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES security,
                      DWORD disposition, DWORD flags, HANDLE templateFile);
BOOL va_CloseHandle(HANDLE h);
BOOL va_ReadFile(HANDLE h, LPVOID buffer, DWORD count, LPDWORD done, LPOVERLAPPED ov);
BOOL va_WriteFile(HANDLE h, LPCVOID buffer, DWORD count, LPDWORD done, LPOVERLAPPED ov);
BOOL va_GetOverlappedResult(HANDLE h, LPOVERLAPPED ov, LPDWORD done, BOOL wait);
BOOL va_CancelIoEx(HANDLE h, LPOVERLAPPED ov);
BOOL va_SetupComm(HANDLE h, DWORD inQueue, DWORD outQueue);
BOOL va_SetCommTimeouts(HANDLE h, const COMMTIMEOUTS* timeouts);
BOOL va_GetCommTimeouts(HANDLE h, LPCOMMTIMEOUTS timeouts);
BOOL va_SetCommMask(HANDLE h, DWORD mask);
BOOL va_GetCommMask(HANDLE h, LPDWORD mask);
BOOL va_SetCommState(HANDLE h, const DCB* dcb);
BOOL va_GetCommState(HANDLE h, LPDCB dcb);
BOOL va_GetDefaultCommConfigA(LPCSTR name, LPCOMMCONFIG config, LPDWORD size);
BOOL va_WaitCommEvent(HANDLE h, LPDWORD mask, LPOVERLAPPED ov);
BOOL va_ClearCommError(HANDLE h, LPDWORD errors, LPCOMSTAT stat);
BOOL va_GetCommModemStatus(HANDLE h, LPDWORD status);
BOOL va_EscapeCommFunction(HANDLE h, DWORD func);
DWORD va_GetTickCount();
HANDLE va_CreateEventA(LPSECURITY_ATTRIBUTES security, BOOL manualReset, BOOL initialState, LPCSTR name);

#ifndef VA_KERNEL32_DIRECT
#define CreateFileA va_CreateFileA
#define CloseHandle va_CloseHandle
#define ReadFile va_ReadFile
#define WriteFile va_WriteFile
#define GetOverlappedResult va_GetOverlappedResult
#define CancelIoEx va_CancelIoEx
#define SetupComm va_SetupComm
#define SetCommTimeouts va_SetCommTimeouts
#define GetCommTimeouts va_GetCommTimeouts
#define SetCommMask va_SetCommMask
#define GetCommMask va_GetCommMask
#define SetCommState va_SetCommState
#define GetCommState va_GetCommState
#define GetDefaultCommConfigA va_GetDefaultCommConfigA
#define WaitCommEvent va_WaitCommEvent
#define ClearCommError va_ClearCommError
#define GetCommModemStatus va_GetCommModemStatus
#define EscapeCommFunction va_EscapeCommFunction
#define GetTickCount va_GetTickCount
#define CreateEventA va_CreateEventA
#endif
