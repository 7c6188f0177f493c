/*
 * Elapsed time is an unsigned difference: started at 0xFFFFFFF0 and read at 0x10, a timer shows 32
 * ticks.
 */
#include "VaUtils.h"

void StartTimer(TVaTickTimer& Timer, DWORD Duration) {
  Timer.StartTick = GetTickCount();
  Timer.Duration = Duration;
}

bool TimerExpired(const TVaTickTimer& Timer) {
  const DWORD Now = GetTickCount();
  const DWORD Elapsed = Now - Timer.StartTick;
  return Elapsed > Timer.Duration;
}

bool TestFlags(DWORD Flag, DWORD Value) { return (Flag & Value) != 0; }
