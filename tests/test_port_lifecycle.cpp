// The port's lifecycle: creation, device names, Open and Close with their
// failures, the event mask and the threads it calls for, the settings an
// open port refuses, thread priorities, loading, and the display link.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "VaComm.h"
#include "comm_test_helpers.h"
#include "kernel.h"
#include "threads.h"
#include "virtual_device.h"

namespace {

using Clock = std::chrono::steady_clock;
using platform::CommPort;
using platform::VirtualDevice;
using vatest::PumpUntil;
using vatest::RaisesCommError;

// The text expected both from a second Open and from the setters that refuse while the port is
// open, so a change of wording in the component is followed here once.
const char* const kPortOpen = "Can't perform this operation while port is open";

// The cast drops fractions of a millisecond: 299.9 ms counts as 299. A check for at least 300
// therefore passes only after the full 300 ms, while a check for less than 300 still holds at
// 299.9.
long long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Threads of earlier cases end on their own after Close; wait for that.
bool NoThreadsLeft() {
  // Cases that compare exact thread counts call this first, since a thread left by an earlier
  // component would be counted with their own. The result has to be checked: false means that
  // threads were still running when the wait gave up.
  return PumpUntil([] { return platform::RunningThreadCount() == 0; });
}

// Gives the tests the kernel thread ids of the running threads.
class ProbeComm : public TVaComm {
 public:
  using TVaComm::TVaComm;
  // The thread objects are members of TVaComm that a derived class can reach, which is why the
  // probe derives from it. 0 stands for "no thread", so check that the thread runs before using
  // the result as an id.
  std::uint64_t EventThreadId() const { return FEventThread != nullptr ? FEventThread->Finished()->tid.load() : 0; }
  std::uint64_t WriteThreadId() const { return FWriteThread != nullptr ? FWriteThread->Finished()->tid.load() : 0; }
};

// Catches what the component hands to the application while it lives.
class ApplicationExceptions {
 public:
  // The handler keeps a pointer to this object, so the object must stay where it is until the
  // destructor puts the earlier handler back. Declare it before the component under test: locals
  // are destroyed in reverse order, and the component is then gone before the handler is.
  ApplicationExceptions() : saved_(Application->OnException()) {
    Application->SetOnException([this](TObject* sender, const std::exception& e) {
      ++count;
      lastSender = sender;
      // Copies the text, because what() points into an exception that does not outlive its
      // handling.
      lastMessage = e.what();
    });
  }
  // Without this the application would go on calling a lambda whose captured object is gone.
  ~ApplicationExceptions() { Application->SetOnException(saved_); }

  int count = 0;
  TObject* lastSender = nullptr;
  std::string lastMessage;

 private:
  TExceptionEvent saved_;
};

// ---------------------------------------------------------------------------
// Creation and device names

TEST(PortLifecycle, NewComponentIsClosedWithItsDefaults) {
  // No owner is passed because an owner deletes its components, which must not happen to one on
  // the stack.
  TVaComm c(nullptr);
  EXPECT_FALSE(c.Active());
  // The default name and number combined: "COM%d" with 0 gives COM0. The tests of a missing device
  // rely on this name.
  EXPECT_EQ(c.DeviceFileName(), "COM0");
  EXPECT_EQ(c.DeviceName(), "COM%d");
  EXPECT_EQ(c.PortNum(), 0);
  // 200 is 8 + 64 + 128, that is bits 3, 6 and 7: ceError, ceRxChar and ceTxEmpty.
  // EventMaskDecidesTheThreads opens a port with the same set in its last row.
  EXPECT_EQ(c.MonitorEvents().Bits(), 200);
  EXPECT_EQ(c.EventPriority(), TThreadPriority::tpNormal);
  EXPECT_EQ(c.WritePriority(), TThreadPriority::tpHighest);
  EXPECT_FALSE(c.DirectWrite());
  EXPECT_TRUE(c.UpdateDCB());
  EXPECT_FALSE(c.AutoOpen());
  EXPECT_EQ(c.Display(), nullptr);
  // The mask belongs to Open, not to MonitorEvents: it is still 0 here although three events are
  // already selected.
  EXPECT_EQ(c.EventMask(), 0u);
  EXPECT_FALSE(c.EventThreadRunning());
  EXPECT_FALSE(c.WriteThreadRunning());
  EXPECT_EQ(c.Baudrate(), br1200);
  EXPECT_EQ(c.UserBaudrate(), 0);
  EXPECT_EQ(c.Parity(), paNone);
  EXPECT_EQ(c.Databits(), db8);
  EXPECT_EQ(c.Stopbits(), sb1);
  EXPECT_TRUE(c.Options().Empty());
  const TVaBuffers* b = c.Buffers();
  EXPECT_EQ(b->ReadSize(), 4096);
  EXPECT_EQ(b->WriteSize(), 2048);
  EXPECT_EQ(b->ReadTimeout(), 1000);
  EXPECT_EQ(b->WriteTimeout(), 1000);
  EXPECT_EQ(b->XonLimit(), 1024);
  EXPECT_EQ(b->XoffLimit(), 1024);
  const TVaFlowControl* f = c.FlowControl();
  EXPECT_FALSE(f->OutCtsFlow() || f->OutDsrFlow() || f->XonXoffOut() || f->XonXoffIn() || f->DsrSensitivity() ||
               f->TxContinueOnXoff());
  EXPECT_EQ(f->ControlDtr(), dtrDisabled);
  EXPECT_EQ(f->ControlRts(), rtsDisabled);
  const TVaEventChars* e = c.EventChars();
  // Cast to int so that a failure prints a number and not a control character.
  EXPECT_EQ(int(e->XonChar()), 17);
  EXPECT_EQ(int(e->XoffChar()), 19);
  EXPECT_EQ(int(e->ErrorChar()) + int(e->EventChar()) + int(e->EofChar()), 0);
}

TEST(PortLifecycle, DeviceFileName) {
  struct Case {
    const char* deviceName;
    int portNum;
    const char* fileName;
  };
  // The name works as a format: %d takes the port number and %% becomes a single %. In the last
  // row "%%x" therefore ends up as "%x" and the 2 is not used.
  const Case cases[] = {
      {"COM%d", 1, "COM1"},
      {"COM%d", 12, "COM12"},
      {"/dev/ttyUSB%d", 3, "/dev/ttyUSB3"},
      {"loop5", 7, "loop5"},  // no placeholder: the number is ignored
      {"/dev/nonexistent%%x", 2, "/dev/nonexistent%x"},
  };
  for (const Case& c : cases) {
    TVaComm comm(nullptr);
    comm.SetDeviceName(c.deviceName);
    comm.SetPortNum(c.portNum);
    EXPECT_EQ(comm.DeviceFileName(), c.fileName) << c.deviceName << " / " << c.portNum;
  }
}

// ---------------------------------------------------------------------------
// Open

TEST(PortLifecycle, OpenOfAMissingDevice) {
  // Keeps a COM0 mapping from the surrounding environment out of the first case, which could
  // otherwise find a device to open.
  vatest::ScopedEnv unmapped("VACOMM_COM0", "");  // an empty mapping counts as none
  struct Case {
    const char* deviceName;
    const char* message;
  };
  // The messages carry the expanded name, not DeviceName as it was set: "COM%d" is reported as
  // COM0, and "%%x" as "%x".
  const Case cases[] = {
      {"COM%d", "Specified device not found (COM0)."},
      {"/dev/nonexistent%%x", "Specified device not found (/dev/nonexistent%x)."},
      {"nothing-virtual", "Specified device not found (nothing-virtual)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.deviceName);
    TVaComm comm(nullptr);
    comm.SetDeviceName(c.deviceName);
    int opened = 0;
    comm.SetOnOpen([&](TObject*) { ++opened; });
    // Counted after the component is built, because a component holds a handle of its own even
    // while closed. What is compared is then just what Open leaves behind.
    const std::size_t handles = platform::OpenHandleCount();
    EXPECT_TRUE(RaisesCommError([&] { comm.Open(); }, c.message));
    EXPECT_FALSE(comm.Active());
    EXPECT_EQ(opened, 0);
    EXPECT_EQ(platform::OpenHandleCount(), handles);
    EXPECT_EQ(platform::RunningThreadCount(), 0);
  }
}

TEST(PortLifecycle, OpenOnAnOpenPortChangesNothing) {
  ASSERT_TRUE(NoThreadsLeft());
  TVaComm c(nullptr);
  c.SetDeviceName("loop301");
  int opened = 0;
  c.SetOnOpen([&](TObject*) { ++opened; });
  c.Open();
  ASSERT_TRUE(c.Active());
  const std::size_t handles = platform::OpenHandleCount();
  const int threads = platform::RunningThreadCount();
  // The initial events leave a mask that is not empty, which calls for the event thread, and
  // buffered writing calls for the write thread: 1 + 1.
  EXPECT_EQ(threads, 2);

  // The refusal must come before Open touches anything. Unchanged handle and thread counts, and
  // OnOpen still at one call, show that the first opening was left alone.
  EXPECT_TRUE(RaisesCommError([&] { c.Open(); }, kPortOpen));
  EXPECT_TRUE(c.Active());
  EXPECT_TRUE(c.EventThreadRunning());
  EXPECT_TRUE(c.WriteThreadRunning());
  EXPECT_EQ(platform::OpenHandleCount(), handles);
  EXPECT_EQ(platform::RunningThreadCount(), threads);
  EXPECT_EQ(opened, 1);

  // Still the same working port: a byte sent comes back through the plug.
  std::string received;
  // Handlers may be replaced on an open port, unlike the settings in
  // ClosedOnlySettersRefuseWhileOpen.
  c.SetOnRxChar([&](TObject*, int) { received += c.ReceiveString(); });
  EXPECT_TRUE(c.SendString("x"));
  EXPECT_TRUE(PumpUntil([&] { return received == "x"; }));
}

// Each step after the handle exists may fail; the handle is closed again and
// OnOpen does not run.
TEST(PortLifecycle, FailingOpenStepClosesTheHandle) {
  ASSERT_TRUE(NoThreadsLeft());
  struct Case {
    CommPort::Call call;
    DWORD error;
    bool emptyMask;
    std::string message;
  };
  // The number in brackets is the error code the device call was made to fail with, and the
  // system's text for it follows. That text is fetched at run time, so the table does not depend
  // on its wording. The blank at the start of both EventMask messages is part of the expected
  // text.
  const Case cases[] = {
      {CommPort::Call::SetQueues, ERROR_INVALID_PARAMETER, false,
       "Error initializing buffers (87), " + SysErrorMessage(87)},
      {CommPort::Call::SetTimeouts, ERROR_GEN_FAILURE, false,
       "Error setting timeouts (31), " + SysErrorMessage(31)},
      // An empty mask is still handed to the device.
      {CommPort::Call::SetMask, ERROR_INVALID_PARAMETER, true,
       " Error setting EventMask (87), " + SysErrorMessage(87)},
      {CommPort::Call::SetMask, ERROR_ACCESS_DENIED, false, " Error setting EventMask (5), " + SysErrorMessage(5)},
      {CommPort::Call::SetState, ERROR_ACCESS_DENIED, false, "Error writing dcb (5), " + SysErrorMessage(5)},
  };
  // The device is found by name and can be prepared and queried while no port has it open. The
  // component below must use the same name to reach it.
  VirtualDevice dev = VirtualDevice::Get("loop302");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    TVaComm comm(nullptr);
    comm.SetDeviceName("loop302");
    if (c.emptyMask) comm.SetMonitorEvents(TVaCommEvents{});
    int opened = 0;
    comm.SetOnOpen([&](TObject*) { ++opened; });
    const std::size_t handles = platform::OpenHandleCount();
    // Set before Open, so that the device already exists as an openable name and the failure
    // strikes inside Open, after the handle was obtained.
    dev.FailCall(c.call, c.error, 1);
    EXPECT_TRUE(RaisesCommError([&] { comm.Open(); }, c.message));
    EXPECT_FALSE(comm.Active());
    EXPECT_FALSE(dev.IsOpen());
    EXPECT_EQ(opened, 0);
    EXPECT_EQ(platform::OpenHandleCount(), handles);
    // Holds for each row, so threads start only once queues, timeouts, mask and state have all
    // been accepted. A failed Open has no thread to stop.
    EXPECT_EQ(platform::RunningThreadCount(), 0) << "no thread was started";
  }
}

// ---------------------------------------------------------------------------
// Close and destruction

TEST(PortLifecycle, CloseOnAClosedPortDoesNothing) {
  TVaComm c(nullptr);
  int closed = 0;
  c.SetOnClose([&](TObject*) { ++closed; });
  // The elapsed time shows which way Close went: a real close takes at least 300 ms, so a shorter
  // time means it returned early.
  const auto start = Clock::now();
  c.Close();
  EXPECT_LT(MsSince(start), 300) << "no pause (a pause is 300 ms)";
  EXPECT_EQ(closed, 0);
}

TEST(PortLifecycle, CloseFiresOnCloseAfterTheHandleIsClosedThenPauses) {
  ASSERT_TRUE(NoThreadsLeft());
  VirtualDevice dev = VirtualDevice::Get("loop303");
  TVaComm c(nullptr);
  c.SetDeviceName("loop303");
  const std::size_t handles = platform::OpenHandleCount();  // the component's own event included
  int closed = 0;
  // Both flags start as true, the value the test rejects, so a handler that never ran cannot pass
  // for one that saw a closed port.
  bool activeInside = true;
  bool deviceOpenInside = true;
  Clock::time_point fired;
  c.SetOnClose([&](TObject* sender) {
    ++closed;
    EXPECT_EQ(sender, &c);
    activeInside = c.Active();
    deviceOpenInside = dev.IsOpen();
    // Taken as the handler's last step, so the later check measures only the time Close spends
    // after OnClose. If the handler never ran, this would stay at the clock's epoch and look like
    // a long pause; the count of calls rules that out.
    fired = Clock::now();
  });
  c.Open();
  ASSERT_TRUE(dev.IsOpen());
  c.Close();
  EXPECT_EQ(closed, 1);
  EXPECT_FALSE(activeInside);
  EXPECT_FALSE(deviceOpenInside);
  EXPECT_GE(MsSince(fired), 300) << "Close returns no sooner than 300 ms after OnClose";
  EXPECT_FALSE(c.Active());
  EXPECT_FALSE(c.EventThreadRunning());
  EXPECT_FALSE(c.WriteThreadRunning());
  // The initial set also holds ceTxEmpty, but with buffered writing it does not reach the mask,
  // which leaves these two bits. Close does not reset EventMask to 0, so a nonzero mask does not
  // mean that the port is open.
  EXPECT_EQ(c.EventMask(), EV_ERR | EV_RXCHAR) << "the mask of the last Open is kept";
  EXPECT_TRUE(NoThreadsLeft());
  // The base count was taken with the closed component alive, so it has to be reached again while
  // c still exists.
  EXPECT_TRUE(vatest::HandlesBackTo(handles)) << platform::OpenHandleCount() << " open, " << handles << " before";
}

TEST(PortLifecycle, RaisingOnCloseReachesTheCaller) {
  VirtualDevice dev = VirtualDevice::Get("loop304");
  TVaComm c(nullptr);
  c.SetDeviceName("loop304");
  // An exception from OnClose goes to whoever called Close, while one from OnOpen goes to the
  // application's handler; see RaisingOnOpenGoesToTheApplicationAndThePortStaysOpen.
  c.SetOnClose([](TObject*) { throw EVaCommError("from OnClose"); });
  c.Open();
  const auto start = Clock::now();
  EXPECT_TRUE(RaisesCommError([&] { c.Close(); }, "from OnClose"));
  EXPECT_LT(MsSince(start), 300) << "the pause (300 ms) is skipped";
  // The handle is closed before OnClose runs, so the exception cannot leave the port half open,
  // and the destructor of c later finds it closed.
  EXPECT_FALSE(c.Active());
  EXPECT_FALSE(dev.IsOpen());
}

TEST(PortLifecycle, DestroyingAnOpenPortClosesItWithoutOnClose) {
  VirtualDevice dev = VirtualDevice::Get("loop305");
  for (bool owned : {false, true}) {
    SCOPED_TRACE(owned ? "freed with its owner" : "freed directly");
    ASSERT_TRUE(NoThreadsLeft());
    // Counted before the component is created, unlike in the test of Close, because here the
    // component itself is deleted and its own handle must go too.
    const std::size_t handles = platform::OpenHandleCount();
    int closed = 0;
    auto* owner = owned ? new TVaComponent(nullptr) : nullptr;
    auto* c = new TVaComm(owner);
    c->SetDeviceName("loop305");
    c->SetOnClose([&](TObject*) { ++closed; });
    c->Open();
    ASSERT_TRUE(dev.IsOpen());
    // Only one of the two is deleted. The owner deletes c as well, so freeing both would destroy
    // the component twice, and c must not be used after this point.
    if (owned)
      delete owner;  // frees the component too
    else
      delete c;
    // The destructor closes the port quietly: application code is not called back from an object
    // that is being destroyed.
    EXPECT_EQ(closed, 0);
    EXPECT_FALSE(dev.IsOpen());
    EXPECT_TRUE(NoThreadsLeft());
    EXPECT_TRUE(vatest::HandlesBackTo(handles)) << platform::OpenHandleCount() << " open, " << handles << " before";
  }
}

// ---------------------------------------------------------------------------
// Event mask and threads

TEST(PortLifecycle, EventMaskDecidesTheThreads) {
  // The 13 events together give 13 mask bits, 0x1FFF.
  const TVaCommEvents all{ceBreak, ceCts,    ceDsr,   ceError,    ceRing,   ceRlsd,  ceRxChar,
                          ceTxEmpty, ceRxFlag, cePErr, ceRx80Full, ceEvent1, ceEvent2};
  struct Case {
    const char* name;
    TVaCommEvents events;
    bool directWrite;
    DWORD mask;
    bool eventThread;
  };
  // ceTxEmpty reaches the mask only with direct writing, so "all, buffered" is 0x1FFF less
  // EV_TXEMPTY (4), which is 0x1FFB. The event thread runs when the resulting mask is not 0,
  // whatever was selected: ceTxEmpty alone with buffered writing gives 0 and no thread. The write
  // thread depends on directWrite alone.
  const Case cases[] = {
      {"nothing monitored", TVaCommEvents{}, false, 0, false},
      {"nothing monitored, direct", TVaCommEvents{}, true, 0, false},
      {"tx empty, buffered", TVaCommEvents{ceTxEmpty}, false, 0, false},
      {"tx empty, direct", TVaCommEvents{ceTxEmpty}, true, EV_TXEMPTY, true},
      {"all, direct", all, true, 0x1FFF, true},
      {"all, buffered", all, false, 0x1FFB, true},
      {"initial set", TVaCommEvents{ceError, ceRxChar, ceTxEmpty}, false, EV_ERR | EV_RXCHAR, true},
  };
  VirtualDevice dev = VirtualDevice::Get("loop306");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The component of the previous row has been destroyed by now, but its threads may still be
    // ending and would spoil the count below.
    ASSERT_TRUE(NoThreadsLeft());
    TVaComm comm(nullptr);
    comm.SetDeviceName("loop306");
    // Events and write mode must both be set before Open, which works out the mask from them; an
    // open port refuses either setter.
    comm.SetMonitorEvents(c.events);
    comm.SetDirectWrite(c.directWrite);
    comm.Open();
    ASSERT_TRUE(comm.Active());
    EXPECT_EQ(comm.EventMask(), c.mask);
    // The component's stored mask and the one the device received are checked separately, so
    // neither can drift from the other.
    EXPECT_EQ(dev.EventMask(), c.mask);
    EXPECT_EQ(comm.EventThreadRunning(), c.eventThread);
    EXPECT_EQ(comm.WriteThreadRunning(), !c.directWrite);
    // For example, "all, buffered" gives 1 + 1 = 2 threads, and "nothing monitored, direct" gives
    // 0.
    EXPECT_EQ(platform::RunningThreadCount(), int(c.eventThread) + int(!c.directWrite));
  }
}

// ---------------------------------------------------------------------------
// Settings an open port refuses

TEST(PortLifecycle, ClosedOnlySettersRefuseWhileOpen) {
  TVaComm c(nullptr);
  c.SetDeviceName("loop307");
  // "loop307" has no placeholder, so the number does not affect what is opened. It only gives the
  // PortNum rows a value that differs from the default 0.
  c.SetPortNum(4);
  c.Open();
  ASSERT_TRUE(c.Active());
  struct Case {
    const char* name;
    std::function<void()> set;
  };
  // Each setting is tried with its present value and with a new one. The present value is refused
  // too, so a setter has to look at the open state before it compares values. The "same" rows for
  // DirectWrite and UpdateDCB use the defaults, false and true.
  const Case cases[] = {
      {"PortNum, same", [&] { c.SetPortNum(4); }},
      {"PortNum, new", [&] { c.SetPortNum(5); }},
      {"DeviceName, same", [&] { c.SetDeviceName("loop307"); }},
      {"DeviceName, new", [&] { c.SetDeviceName("loop308"); }},
      {"MonitorEvents, same", [&] { c.SetMonitorEvents(c.MonitorEvents()); }},
      {"MonitorEvents, new", [&] { c.SetMonitorEvents(TVaCommEvents{ceBreak}); }},
      {"DirectWrite, same", [&] { c.SetDirectWrite(false); }},
      {"DirectWrite, new", [&] { c.SetDirectWrite(true); }},
      {"UpdateDCB, same", [&] { c.SetUpdateDCB(true); }},
      {"UpdateDCB, new", [&] { c.SetUpdateDCB(false); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_TRUE(RaisesCommError(k.set, kPortOpen));
    // All settings are compared after each row, which catches a setter that stores the new value
    // first and raises afterwards.
    EXPECT_EQ(c.PortNum(), 4);
    EXPECT_EQ(c.DeviceName(), "loop307");
    EXPECT_EQ(c.MonitorEvents().Bits(), 200);
    EXPECT_FALSE(c.DirectWrite());
    EXPECT_TRUE(c.UpdateDCB());
    EXPECT_TRUE(c.Active());
  }
}

// ---------------------------------------------------------------------------
// Thread priorities

TEST(PortLifecycle, PrioritiesReachTheRunningThreads) {
  ProbeComm c(nullptr);
  c.SetDeviceName("loop309");
  c.SetEventPriority(TThreadPriority::tpLowest);  // closed: only stored
  EXPECT_EQ(c.EventPriority(), TThreadPriority::tpLowest);
  EXPECT_FALSE(c.EventThreadRunning());
  c.Open();
  ASSERT_TRUE(c.EventThreadRunning());
  ASSERT_TRUE(c.WriteThreadRunning());
  // This asks the running thread, whereas EventPriority gives the component's stored setting.
  EXPECT_EQ(c.RunningEventThreadPriority(), TThreadPriority::tpLowest) << "the thread starts with the stored value";

  // What the system shows of them, where it lets us set them all.
  using vatest::OsThreadPriority;
  const auto lowest = vatest::SettableOsThreadPriority(TThreadPriority::tpLowest);
  const auto highest = vatest::SettableOsThreadPriority(TThreadPriority::tpHighest);
  const auto lower = vatest::SettableOsThreadPriority(TThreadPriority::tpLower);
  // Where the system does not let the process set these priorities, the comparison is left out and
  // does not count as a failure.
  if (lowest && highest) {
    // The threads apply their priority as they start: wait for that first.
    EXPECT_TRUE(PumpUntil([&] { return OsThreadPriority(c.EventThreadId()) == lowest; }));
    // The test has not touched WritePriority so far, so the write thread must show the default,
    // tpHighest.
    EXPECT_TRUE(PumpUntil([&] { return OsThreadPriority(c.WriteThreadId()) == highest; }));
  }
  c.SetEventPriority(TThreadPriority::tpLower);
  c.SetWritePriority(TThreadPriority::tpLower);
  EXPECT_EQ(c.RunningEventThreadPriority(), TThreadPriority::tpLower);
  EXPECT_EQ(c.EventPriority(), TThreadPriority::tpLower);
  EXPECT_EQ(c.WritePriority(), TThreadPriority::tpLower);
  if (lower) {
    // Compared without waiting, unlike after Open: the setters change a running thread directly,
    // so the new priority must be in force when they return.
    EXPECT_EQ(OsThreadPriority(c.EventThreadId()), lower);
    EXPECT_EQ(OsThreadPriority(c.WriteThreadId()), lower);
  }
}

// ---------------------------------------------------------------------------
// Device names that open what they name

TEST(PortLifecycle, ComNumbersFollowTheirMapping) {
  struct Case {
    int port;
    std::string target;
  };
  // COM10 and above open through the same mapping (on Windows they need
  // the \\.\ form of the name, which the mapping takes care of).
  const Case cases[] = {{3, "loop310"}, {12, "pair310a"}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.target);
    // One variable for each port number: port 3 is looked up as VACOMM_COM3.
    const std::string var = "VACOMM_COM" + std::to_string(k.port);
    vatest::ScopedEnv mapping(var, k.target);  // set before anything opens COMn
    TVaComm c(nullptr);
    c.SetPortNum(k.port);
    c.SetMonitorEvents(TVaCommEvents{});
    // The mapping is applied when the port is opened and does not show in the name: with port 3
    // this stays COM3, although loop310 is what gets opened.
    EXPECT_EQ(c.DeviceFileName(), "COM" + std::to_string(k.port));
    c.Open();
    ASSERT_TRUE(c.Active());
    EXPECT_TRUE(VirtualDevice::Get(k.target).IsOpen());
    c.Close();
    EXPECT_FALSE(VirtualDevice::Get(k.target).IsOpen());
  }
}

TEST(PortLifecycle, BusyDeviceIsRefusedWithItsName) {
  struct Case {
    std::string holder;  // DeviceName of the component that has the device
    std::string second;  // DeviceName of the one that is refused
    std::string message;
  };
  // The escaped literal in the second row reads \\.\pair311b. The prefix does not make it another
  // device, so the port is still busy, and the message repeats the name as given, prefix included.
  // Error 5 is access denied, reported differently from a device that does not exist.
  const Case cases[] = {
      {"loop311", "loop311", "Can't open specified device loop311 (Error 5, " + SysErrorMessage(5) + ")"},
      {"pair311b", "\\\\.\\pair311b",
       "Can't open specified device \\\\.\\pair311b (Error 5, " + SysErrorMessage(5) + ")"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.second);
    TVaComm holder(nullptr);
    holder.SetDeviceName(k.holder);
    holder.SetMonitorEvents(TVaCommEvents{});
    holder.Open();
    ASSERT_TRUE(holder.Active());
    TVaComm second(nullptr);
    second.SetDeviceName(k.second);
    EXPECT_TRUE(RaisesCommError([&] { second.Open(); }, k.message));
    EXPECT_FALSE(second.Active());
    // The refused attempt must not disturb the port that already has the device.
    EXPECT_TRUE(holder.Active());
  }
}

// ---------------------------------------------------------------------------
// Handlers, loading, display

TEST(PortLifecycle, RaisingOnOpenGoesToTheApplicationAndThePortStaysOpen) {
  ASSERT_TRUE(NoThreadsLeft());
  // Declared before the component, so the component is destroyed while this handler is still
  // installed.
  ApplicationExceptions app;
  TVaComm c(nullptr);
  c.SetDeviceName("loop312");
  c.SetOnOpen([](TObject*) { throw EVaCommError("from OnOpen"); });
  // Open itself must return normally. The exception is handed to the application's handler with
  // the component as sender, and the port is not closed again because of it.
  ASSERT_NO_THROW(c.Open());
  EXPECT_EQ(app.count, 1);
  EXPECT_EQ(app.lastSender, &c);
  EXPECT_EQ(app.lastMessage, "from OnOpen");
  EXPECT_TRUE(c.Active());
  EXPECT_EQ(platform::RunningThreadCount(), 2);
  // The event thread really serves the port.
  int rx = 0;
  // Adds up the counts because the three bytes may be announced in one event or in several.
  c.SetOnRxChar([&](TObject*, int count) { rx += count; });
  VirtualDevice::Get("loop312").InjectRx("abc");
  EXPECT_TRUE(PumpUntil([&] { return rx == 3; }));
}

TEST(PortLifecycle, LoadedOpensWithAutoOpenAtRunTimeOnly) {
  struct Case {
    bool designing;
    bool autoOpen;
    bool opens;
  };
  // AutoOpen takes effect only outside design mode, so the second row stays closed although the
  // flag is set.
  const Case cases[] = {{false, true, true}, {true, true, false}, {false, false, false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::Message() << "designing " << k.designing << " autoOpen " << k.autoOpen);
    TVaComm c(nullptr);
    c.SetDesigning(k.designing);
    // The properties are set between BeginLoading and Loaded, and it is Loaded that decides about
    // opening, once they are all in place.
    c.BeginLoading();
    c.SetDeviceName("loop313");
    c.SetMonitorEvents(TVaCommEvents{});
    c.SetAutoOpen(k.autoOpen);
    c.Loaded();
    EXPECT_EQ(c.Active(), k.opens);
    EXPECT_EQ(VirtualDevice::Get("loop313").IsOpen(), k.opens);
    // The loading state ends in each row, whether or not the port was opened.
    EXPECT_FALSE(c.ComponentState().Contains(TComponentStateFlag::csLoading));
  }
}

TEST(PortLifecycle, LoadedPassesOnTheOpenFailure) {
  vatest::ScopedEnv unmapped("VACOMM_COM0", "");
  TVaComm c(nullptr);
  c.BeginLoading();
  c.SetAutoOpen(true);
  // Name and number are left at their defaults, so Loaded tries COM0, which has no mapping here.
  // The error from Open passes through Loaded to its caller and does not go to the application's
  // handler.
  EXPECT_TRUE(RaisesCommError([&] { c.Loaded(); }, "Specified device not found (COM0)."));
  EXPECT_FALSE(c.Active());
}

class CountingDisplay : public TVaDisplay {
 public:
  using TVaDisplay::TVaDisplay;
  void CommEvent(TVaCustomComm*) override { ++events; }
  int events = 0;
};

TEST(PortLifecycle, FreedDisplayIsForgotten) {
  TVaComm c(nullptr);
  // Both are made with new, without an owner, because the test must choose the moment at which
  // each one is destroyed.
  auto* first = new CountingDisplay(nullptr);
  auto* second = new CountingDisplay(nullptr);
  c.SetDisplay(first);
  EXPECT_EQ(c.Display(), first);
  c.SetDisplay(second);
  // Only the end of the current display may clear the link; the end of one that was replaced
  // earlier must not touch its successor.
  delete first;  // no longer the display: nothing changes
  EXPECT_EQ(c.Display(), second);
  // The component has to learn of this deletion, or it would keep a pointer to freed memory and
  // use it for the next event.
  delete second;
  EXPECT_EQ(c.Display(), nullptr);
}

}  // namespace
