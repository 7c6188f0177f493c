// The DCB's bit fields as the one 32-bit word they make up in the record:
// bit 0 is fBinary, bits 4-5 fDtrControl, bits 12-13 fRtsControl and so on.
// The component maps its line settings to flag patterns of this word
// (0x10 for DTR enabled, 0x2000 for RTS handshake, ...).
#pragma once

#include "win32.h"

namespace platform {

constexpr DWORD kDcbBinary = 0x00000001;
constexpr DWORD kDcbParity = 0x00000002;
constexpr DWORD kDcbOutxCtsFlow = 0x00000004;
constexpr DWORD kDcbOutxDsrFlow = 0x00000008;
constexpr DWORD kDcbDtrControlMask = 0x00000030;
constexpr DWORD kDcbDtrControlShift = 4;
constexpr DWORD kDcbDsrSensitivity = 0x00000040;
constexpr DWORD kDcbTXContinueOnXoff = 0x00000080;
constexpr DWORD kDcbOutX = 0x00000100;
constexpr DWORD kDcbInX = 0x00000200;
constexpr DWORD kDcbErrorChar = 0x00000400;
constexpr DWORD kDcbNull = 0x00000800;
constexpr DWORD kDcbRtsControlMask = 0x00003000;
constexpr DWORD kDcbRtsControlShift = 12;
constexpr DWORD kDcbAbortOnError = 0x00004000;

inline DWORD DcbFlags(const DCB& d) {
  return DWORD(d.fBinary) | DWORD(d.fParity) << 1 | DWORD(d.fOutxCtsFlow) << 2 | DWORD(d.fOutxDsrFlow) << 3 |
         DWORD(d.fDtrControl) << kDcbDtrControlShift | DWORD(d.fDsrSensitivity) << 6 |
         DWORD(d.fTXContinueOnXoff) << 7 | DWORD(d.fOutX) << 8 | DWORD(d.fInX) << 9 | DWORD(d.fErrorChar) << 10 |
         DWORD(d.fNull) << 11 | DWORD(d.fRtsControl) << kDcbRtsControlShift | DWORD(d.fAbortOnError) << 14 |
         DWORD(d.fDummy2) << 15;
}

inline void SetDcbFlags(DCB& d, DWORD f) {
  d.fBinary = f & 1;
  d.fParity = (f >> 1) & 1;
  d.fOutxCtsFlow = (f >> 2) & 1;
  d.fOutxDsrFlow = (f >> 3) & 1;
  d.fDtrControl = (f & kDcbDtrControlMask) >> kDcbDtrControlShift;
  d.fDsrSensitivity = (f >> 6) & 1;
  d.fTXContinueOnXoff = (f >> 7) & 1;
  d.fOutX = (f >> 8) & 1;
  d.fInX = (f >> 9) & 1;
  d.fErrorChar = (f >> 10) & 1;
  d.fNull = (f >> 11) & 1;
  d.fRtsControl = (f & kDcbRtsControlMask) >> kDcbRtsControlShift;
  d.fAbortOnError = (f >> 14) & 1;
  d.fDummy2 = f >> 15;
}

}  // namespace platform
