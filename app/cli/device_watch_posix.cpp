// DeviceWatch on Linux: inotify on the directories of a device's path,
// read by a thread of its own that sleeps in poll() until something there
// changes (a node made or removed, a link, a change of mode) and then wakes
// the main loop. Nothing runs while nothing changes.
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "device_watch.h"

namespace cli {

namespace {

constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_ATTRIB | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE_SELF;

// "/dev/serial/by-id/x" -> "/", "/dev", "/dev/serial", "/dev/serial/by-id".
std::vector<std::string> Directories(const std::string& path) {
  std::vector<std::string> dirs{"/"};
  for (std::size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
    dirs.push_back(path.substr(0, at));
  return dirs;
}

}  // namespace

struct DeviceWatch::State {
  int inotify = -1;
  int stop[2] = {-1, -1};
  std::string path;
  std::thread thread;

  // Every directory on the way that exists now; the first is / itself, so
  // that what is made below is seen whatever exists.
  void AddWatches() const {
    for (const std::string& dir : Directories(path)) {
      if (inotify_add_watch(inotify, dir.c_str(), kMask | IN_ONLYDIR) < 0 && errno == ENOENT) break;
    }
  }
};

DeviceWatch::DeviceWatch(std::function<void()> wake) : wake_(std::move(wake)) {}

DeviceWatch::~DeviceWatch() { Stop(); }

bool DeviceWatch::Watch(const std::string& path) {
  Stop();
  if (path.empty() || path[0] != '/') return false;
  auto* s = new State();
  s->path = path;
  s->inotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (s->inotify < 0 || pipe2(s->stop, O_CLOEXEC) != 0) {
    if (s->inotify >= 0) close(s->inotify);
    delete s;
    return false;
  }
  s->AddWatches();
  state_ = s;
  s->thread = std::thread([s, wake = wake_] {
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      pollfd fds[2] = {{s->inotify, POLLIN, 0}, {s->stop[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      while (read(s->inotify, buffer, sizeof buffer) > 0) {
      }
      s->AddWatches();  // a directory on the way may have appeared
      wake();
    }
  });
  return true;
}

void DeviceWatch::Stop() {
  if (state_ == nullptr) return;
  const char byte = 0;
  (void)write(state_->stop[1], &byte, 1);
  state_->thread.join();
  close(state_->inotify);
  close(state_->stop[0]);
  close(state_->stop[1]);
  delete state_;
  state_ = nullptr;
}

}  // namespace cli
