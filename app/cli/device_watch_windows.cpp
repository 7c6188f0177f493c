// DeviceWatch on Windows: the system does not tell here when a COM port
// comes back, so nothing is watched; the main loop tries again now and then.
#include "device_watch.h"

namespace cli {

struct DeviceWatch::State {};

DeviceWatch::DeviceWatch(std::function<void()> wake) : wake_(std::move(wake)) {}
DeviceWatch::~DeviceWatch() { Stop(); }
bool DeviceWatch::Watch(const std::string&) { return false; }
void DeviceWatch::Stop() {}

}  // namespace cli
