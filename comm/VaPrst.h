// The port's settings records: flow control, special characters, buffers.
#pragma once

#include <cstdint>

#include "VaClasses.h"
#include "VaTypes.h"

enum TVaControlDtr : std::uint8_t { dtrDisabled, dtrEnabled, dtrHandshake };
enum TVaControlRts : std::uint8_t { rtsDisabled, rtsEnabled, rtsHandshake, rtsToggle };

// Flow-control settings. Each setter goes through Store, so setting a value already held gives no
// notice.
class TVaFlowControl : public TVaPersistent {
 public:
  // Assign compares this name on both objects: a derived class that returns its own name can be
  // copied from its own kind, but not from a plain TVaFlowControl.
  std::string ClassName() const override { return "TVaFlowControl"; }
  void Assign(const TPersistent* Source) override;

  bool OutCtsFlow() const { return FOutCtsFlow; }
  bool OutDsrFlow() const { return FOutDsrFlow; }
  TVaControlDtr ControlDtr() const { return FControlDtr; }
  TVaControlRts ControlRts() const { return FControlRts; }
  bool XonXoffOut() const { return FXonXoffOut; }
  bool XonXoffIn() const { return FXonXoffIn; }
  bool DsrSensitivity() const { return FDsrSensitivity; }
  bool TxContinueOnXoff() const { return FTxContinueOnXoff; }

  void SetOutCtsFlow(bool Value);
  void SetOutDsrFlow(bool Value);
  void SetControlDtr(TVaControlDtr Value);
  void SetControlRts(TVaControlRts Value);
  void SetXonXoffOut(bool Value);
  void SetXonXoffIn(bool Value);
  void SetDsrSensitivity(bool Value);
  void SetTxContinueOnXoff(bool Value);

 private:
  // A template because the fields are bools and two enum types. The field is written before
  // Changed runs, so code reached from there reads the new value: with FControlDtr at dtrDisabled,
  // storing dtrEnabled writes and notifies, and storing it again does nothing.
  template <class T>
  void Store(T& Field, T Value) {
    if (Field != Value) {
      Field = Value;
      Changed();
    }
  }

  bool FOutCtsFlow = false;
  bool FOutDsrFlow = false;
  TVaControlDtr FControlDtr = dtrDisabled;
  TVaControlRts FControlRts = rtsDisabled;
  bool FXonXoffOut = false;
  bool FXonXoffIn = false;
  bool FDsrSensitivity = false;
  bool FTxContinueOnXoff = false;
};

// The special characters, all set through SetChar, so one place stores and notifies.
class TVaEventChars : public TVaPersistent {
 public:
  std::string ClassName() const override { return "TVaEventChars"; }
  void Assign(const TPersistent* Source) override;

  char XonChar() const { return FXonChar; }
  char XoffChar() const { return FXoffChar; }
  char ErrorChar() const { return FErrorChar; }
  char EventChar() const { return FEventChar; }
  char EofChar() const { return FEofChar; }

  // Index 1 XonChar, 2 XoffChar, 3 ErrorChar, 4 EventChar, 5 EofChar. Always
  // notifies, also when the value was already stored.
  void SetChar(int Index, char Value);
  void SetXonChar(char Value) { SetChar(1, Value); }
  void SetXoffChar(char Value) { SetChar(2, Value); }
  void SetErrorChar(char Value) { SetChar(3, Value); }
  void SetEventChar(char Value) { SetChar(4, Value); }
  void SetEofChar(char Value) { SetChar(5, Value); }

 private:
  // 17 and 19 are the ASCII control codes DC1 and DC3, the usual XON and XOFF characters.
  char FXonChar = 17;
  char FXoffChar = 19;
  char FErrorChar = 0;
  char FEventChar = 0;
  char FEofChar = 0;
};

// Buffer sizes, timeouts and limits. The setters store values as given, with no range check.
class TVaBuffers : public TVaPersistent {
 public:
  std::string ClassName() const override { return "TVaBuffers"; }
  void Assign(const TPersistent* Source) override;

  TVaIntW ReadSize() const { return FReadSize; }
  TVaIntW WriteSize() const { return FWriteSize; }
  TVaIntW ReadTimeout() const { return FReadTimeout; }
  TVaIntW WriteTimeout() const { return FWriteTimeout; }
  TVaIntW XonLimit() const { return FXonLimit; }
  TVaIntW XoffLimit() const { return FXoffLimit; }

  void SetReadSize(TVaIntW Value);
  void SetWriteSize(TVaIntW Value);
  // The two timeouts bypass Store: a new value is kept without a Changed call, so code that waits
  // for a notice does not hear of it.
  void SetReadTimeout(TVaIntW Value) { FReadTimeout = Value; }
  void SetWriteTimeout(TVaIntW Value) { FWriteTimeout = Value; }
  void SetXonLimit(TVaIntW Value);
  void SetXoffLimit(TVaIntW Value);

 private:
  void Store(TVaIntW& Field, TVaIntW Value);

  // Initial values are in place from construction without a Changed call; setting ReadSize to 4096
  // on a fresh object is therefore no change.
  TVaIntW FReadSize = 4096;
  TVaIntW FWriteSize = 2048;
  TVaIntW FReadTimeout = 1000;
  TVaIntW FWriteTimeout = 1000;
  TVaIntW FXonLimit = 1024;
  TVaIntW FXoffLimit = 1024;
};
