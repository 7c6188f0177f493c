/*
 * Counts nested updates, so inner ends send no notice.
 */
#include "VaClasses.h"

void TVaPersistent::BeginUpdate() { ++FUpdateCount; }

void TVaPersistent::EndUpdate() {
  if (FUpdateCount > 0) --FUpdateCount;
  // At zero, notifies even if nothing changed.
  Changed();
}

void TVaPersistent::Changed() {
  if (FUpdateCount == 0 && FOnChange) FOnChange(this);
}
