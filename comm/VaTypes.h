// Basic types of the serial component and its one exception type.
#pragma once

#include <cstdint>

#include "rtl.h"

// Integer ranges 0..2147483647, held in 32 bits.
using TVaIntW = std::int32_t;
using TVaPortInt = std::int32_t;

// Every failure the component reports itself is raised as this type.
class EVaCommError : public Exception {
 public:
  using Exception::Exception;
};
