// A tick-count timer and a flag test.
#pragma once

#include "win32.h"

struct TVaTickTimer {
  DWORD StartTick;
  DWORD Duration;
};

void StartTimer(TVaTickTimer& Timer, DWORD Duration);
// True once more than Duration milliseconds have passed since StartTick,
// counted modulo 2^32 so that a wrap of the tick counter is no problem.
bool TimerExpired(const TVaTickTimer& Timer);
// True when Flag and Value have a set bit in common.
bool TestFlags(DWORD Flag, DWORD Value);
