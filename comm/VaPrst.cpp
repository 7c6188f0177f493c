/*
 * Stores a port's settings and reports changes through Changed. The flow-control setters and the
 * size and limit setters go through a Store that calls Changed only when the value differs, while
 * SetChar calls it every time. Each Assign takes a source of exactly its own class and copies it
 * inside Updating, so the separate changes fall within one BeginUpdate/EndUpdate pair; other
 * sources go to the base Assign.
 */
#include "VaPrst.h"

namespace {

// Runs Copy between BeginUpdate and EndUpdate, so that one Assign gives one
// notice at its end, also when a setter raises.
template <class F>
void Updating(TVaPersistent& Target, F Copy) {
  // Stays outside the try: if it raised, the handler would call EndUpdate without a matching
  // begin.
  Target.BeginUpdate();
  try {
    Copy();
  } catch (...) {
    // Closes the update before the exception goes on; otherwise the target would stay in its
    // update state.
    Target.EndUpdate();
    throw;
  }
  Target.EndUpdate();
}

}  // namespace

void TVaFlowControl::SetOutCtsFlow(bool Value) { Store(FOutCtsFlow, Value); }
void TVaFlowControl::SetOutDsrFlow(bool Value) { Store(FOutDsrFlow, Value); }
void TVaFlowControl::SetControlDtr(TVaControlDtr Value) { Store(FControlDtr, Value); }
void TVaFlowControl::SetControlRts(TVaControlRts Value) { Store(FControlRts, Value); }
void TVaFlowControl::SetXonXoffOut(bool Value) { Store(FXonXoffOut, Value); }
void TVaFlowControl::SetXonXoffIn(bool Value) { Store(FXonXoffIn, Value); }
void TVaFlowControl::SetDsrSensitivity(bool Value) { Store(FDsrSensitivity, Value); }
void TVaFlowControl::SetTxContinueOnXoff(bool Value) { Store(FTxContinueOnXoff, Value); }

void TVaFlowControl::Assign(const TPersistent* Source) {
  const auto* Src = dynamic_cast<const TVaFlowControl*>(Source);
  // The cast alone would let a derived class through; the name test narrows it to the same class.
  // A null Source ends the test at Src, before its ClassName is called.
  if (Src == nullptr || Source->ClassName() != ClassName()) {
    TVaPersistent::Assign(Source);
    return;
  }
  Updating(*this, [&] {
    SetOutCtsFlow(Src->OutCtsFlow());
    SetOutDsrFlow(Src->OutDsrFlow());
    SetControlDtr(Src->ControlDtr());
    SetControlRts(Src->ControlRts());
    SetXonXoffOut(Src->XonXoffOut());
    SetXonXoffIn(Src->XonXoffIn());
    SetDsrSensitivity(Src->DsrSensitivity());
    SetTxContinueOnXoff(Src->TxContinueOnXoff());
  });
}

void TVaEventChars::SetChar(int Index, char Value) {
  switch (Index) {
    case 1:
      FXonChar = Value;
      break;
    case 2:
      FXoffChar = Value;
      break;
    case 3:
      FErrorChar = Value;
      break;
    case 4:
      FEventChar = Value;
      break;
    case 5:
      FEofChar = Value;
      break;
    // An index outside 1 to 5 stores nothing, yet Changed still runs below.
    default:
      break;
  }
  Changed();
}

void TVaEventChars::Assign(const TPersistent* Source) {
  const auto* Src = dynamic_cast<const TVaEventChars*>(Source);
  if (Src == nullptr || Source->ClassName() != ClassName()) {
    TVaPersistent::Assign(Source);
    return;
  }
  Updating(*this, [&] {
    SetChar(1, Src->XonChar());
    SetChar(2, Src->XoffChar());
    SetChar(3, Src->ErrorChar());
    SetChar(4, Src->EventChar());
    SetChar(5, Src->EofChar());
  });
}

void TVaBuffers::Store(TVaIntW& Field, TVaIntW Value) {
  if (Field != Value) {
    Field = Value;
    Changed();
  }
}

void TVaBuffers::SetReadSize(TVaIntW Value) { Store(FReadSize, Value); }
void TVaBuffers::SetWriteSize(TVaIntW Value) { Store(FWriteSize, Value); }
void TVaBuffers::SetXonLimit(TVaIntW Value) { Store(FXonLimit, Value); }
void TVaBuffers::SetXoffLimit(TVaIntW Value) { Store(FXoffLimit, Value); }

void TVaBuffers::Assign(const TPersistent* Source) {
  const auto* Src = dynamic_cast<const TVaBuffers*>(Source);
  if (Src == nullptr || Source->ClassName() != ClassName()) {
    TVaPersistent::Assign(Source);
    return;
  }
  Updating(*this, [&] {
    // Writes the fields directly, so the copy itself makes no Changed call, even when values
    // differ.
    FReadSize = Src->ReadSize();
    FWriteSize = Src->WriteSize();
    FReadTimeout = Src->ReadTimeout();
    FWriteTimeout = Src->WriteTimeout();
    FXonLimit = Src->XonLimit();
    FXoffLimit = Src->XoffLimit();
  });
}
