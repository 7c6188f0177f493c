// Error texts on POSIX systems: there is no message table for Win32 codes,
// so our own Windows wording is the system's text.
#include "rtl.h"

std::string SystemMessageText(std::uint32_t code) { return BuiltInMessageText(code); }
