// Wakes the tool's main loop when something changes where a device's path
// lives, so that a port that went away is opened again as soon as it is
// back, without polling. One file per system; where the system tells
// nothing (Windows), the main loop's slow retry is all there is.
#pragma once

#include <functional>
#include <string>

namespace cli {

class DeviceWatch {
 public:
  explicit DeviceWatch(std::function<void()> wake);
  ~DeviceWatch();
  DeviceWatch(const DeviceWatch&) = delete;
  DeviceWatch& operator=(const DeviceWatch&) = delete;

  // Watches the directories on the way to path: the nearest that exists,
  // and those below it as they appear (/dev/serial/by-id comes and goes with
  // the devices). False when the system cannot watch.
  bool Watch(const std::string& path);
  void Stop();

 private:
  struct State;
  State* state_ = nullptr;
  std::function<void()> wake_;
};

}  // namespace cli
