// Discovery on Linux: sysfs tells which ttys have hardware behind them and
// what it is, /dev/serial/by-id and by-path give their stable names, /proc
// who holds one. Nothing here opens a device: only directories are listed,
// links read and attribute files of sysfs read.
#include <grp.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>

#include "discovery.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

std::string Trim(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  return s.substr(i);
}

// The first line of a sysfs attribute, or empty.
std::string ReadAttr(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  if (!in || !std::getline(in, line)) return {};
  return Trim(line);
}

bool Exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// The last part of where a link leads ("ftdi_sio" for .../drivers/ftdi_sio).
std::string LinkName(const fs::path& link) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(link, ec);
  return ec ? std::string() : target.filename().string();
}

std::vector<std::string> ActiveConsoles(const DiscoveryRoots& roots) {
  std::ifstream in(fs::path(roots.sys) / "class/tty/console/active");
  std::vector<std::string> names;
  for (std::string name; in >> name;) names.push_back(name);
  return names;
}

// The names of serial-core port types that sysfs gives as a number.
std::string UartName(const std::string& type) {
  static const std::map<std::string, std::string> Names = {
      {"1", "8250"},    {"2", "16450"},    {"3", "16550"},     {"4", "16550A"},  {"5", "Cirrus"},
      {"6", "16650"},   {"7", "16650V2"},  {"8", "16750"},     {"9", "Startech"}, {"10", "16C950"},
      {"11", "16654"},  {"12", "16850"},   {"13", "RSA"},      {"14", "NS16550A"}};
  const auto it = Names.find(type);
  return it == Names.end() ? std::string() : it->second;
}

// Stable names under dir (/dev/serial/by-id, ...): device name -> links.
std::map<std::string, std::vector<std::string>> StableNames(const fs::path& dir) {
  std::map<std::string, std::vector<std::string>> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ec2;
    if (!it->is_symlink(ec2)) continue;
    fs::path target = fs::read_symlink(it->path(), ec2);
    if (ec2) continue;
    // udev makes relative links (../../ttyUSB0); only the name they lead to
    // counts, so an absolute one into /dev works for another root as well.
    fs::path resolved = target.is_absolute() ? target : (dir / target).lexically_normal();
    const std::string name = resolved.filename().string();
    if (!name.empty()) names[name].push_back(it->path().string());
  }
  for (auto& [name, links] : names) std::sort(links.begin(), links.end());
  return names;
}

// Orders ttyS2 before ttyS10.
bool NaturalLess(const std::string& a, const std::string& b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const bool da = std::isdigit(static_cast<unsigned char>(a[i])) != 0;
    const bool db = std::isdigit(static_cast<unsigned char>(b[j])) != 0;
    if (da && db) {
      std::size_t ei = i, ej = j;
      while (ei < a.size() && std::isdigit(static_cast<unsigned char>(a[ei]))) ++ei;
      while (ej < b.size() && std::isdigit(static_cast<unsigned char>(b[ej]))) ++ej;
      const std::string na = a.substr(i, ei - i), nb = b.substr(j, ej - j);
      const std::string ta = na.substr(std::min(na.find_first_not_of('0'), na.size()));
      const std::string tb = nb.substr(std::min(nb.find_first_not_of('0'), nb.size()));
      if (ta.size() != tb.size()) return ta.size() < tb.size();
      if (ta != tb) return ta < tb;
      i = ei;
      j = ej;
    } else {
      if (a[i] != b[j]) return a[i] < b[j];
      ++i;
      ++j;
    }
  }
  return a.size() - i < b.size() - j;
}

bool Within(const fs::path& p, const fs::path& root) {
  const std::string s = p.string(), r = root.string();
  return s.size() > r.size() && s.compare(0, r.size(), r) == 0 && s[r.size()] == '/';
}

// Fills in driver, bus and the USB details from the device's directory and
// the ones above it.
void ReadHardware(const fs::path& devDir, const fs::path& sysDevices, SerialDeviceInfo& d) {
  bool haveDriver = false;
  bool haveInterface = false;
  for (fs::path p = devDir; Within(p, sysDevices); p = p.parent_path()) {
    if (!haveDriver) {
      // Since Linux 6.5 a serial-core port hangs below port and controller
      // devices of the bus serial-base; the hardware's driver is above them.
      const std::string bus = LinkName(p / "subsystem");
      if (bus != "serial-base") {
        d.driver = LinkName(p / "driver");
        d.bus = bus;
        haveDriver = true;
      }
    }
    if (!haveInterface && Exists(p / "bInterfaceNumber")) {
      const std::string n = ReadAttr(p / "bInterfaceNumber");
      char* end = nullptr;
      const long v = std::strtol(n.c_str(), &end, 16);
      if (!n.empty() && end != nullptr && *end == '\0') d.usbInfo.interfaceNumber = int(v);
      haveInterface = true;
    }
    if (Exists(p / "idVendor") && Exists(p / "idProduct")) {
      d.usb = true;
      d.bus = "usb";
      d.usbInfo.vid = ReadAttr(p / "idVendor");
      d.usbInfo.pid = ReadAttr(p / "idProduct");
      d.usbInfo.manufacturer = ReadAttr(p / "manufacturer");
      d.usbInfo.product = ReadAttr(p / "product");
      d.usbInfo.serial = ReadAttr(p / "serial");
      break;
    }
  }
}

// Whether a process (the calling one unless who says otherwise) may read and
// write a file of this owner and mode.
bool Permitted(const struct stat& st, const Identity& who) {
  unsigned uid = 0;
  std::vector<unsigned> groups;
  if (who.given) {
    uid = who.uid;
    groups = who.groups;
  } else {
    uid = ::geteuid();
    groups.push_back(::getegid());
    const int n = ::getgroups(0, nullptr);
    if (n > 0) {
      std::vector<gid_t> list(static_cast<std::size_t>(n));
      const int got = ::getgroups(n, list.data());
      for (int i = 0; i < got; ++i) groups.push_back(list[static_cast<std::size_t>(i)]);
    }
  }
  if (uid == 0) return true;
  const mode_t rw = S_IRUSR | S_IWUSR;
  if (st.st_uid == uid) return (st.st_mode & rw) == rw;
  if (std::find(groups.begin(), groups.end(), unsigned(st.st_gid)) != groups.end())
    return (st.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP);
  return (st.st_mode & (S_IROTH | S_IWOTH)) == (S_IROTH | S_IWOTH);
}

std::string ModeText(const struct stat& st) {
  std::string s = S_ISCHR(st.st_mode) ? "c" : S_ISDIR(st.st_mode) ? "d" : "-";
  const char* rwx = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) s += (st.st_mode & (0400 >> i)) ? rwx[i] : '-';
  return s;
}

std::string GroupName(unsigned gid) {
  if (const struct group* g = ::getgrgid(gid)) return g->gr_name;
  return std::to_string(gid);
}

std::string UserName(unsigned uid) {
  // The owner matters little in the message; root is by far the usual one.
  return uid == 0 ? "root" : std::to_string(uid);
}

struct Holder {
  long pid;
  std::string command;
};

// The processes holding a whole-file lock on the file, from /proc/locks
// ("1: FLOCK  ADVISORY  WRITE 4751 00:19:3 0 EOF": the device numbers of the
// file system in hex, then the inode). A port is opened with such a lock,
// by us and by others, so its holder is the one that keeps others out.
std::vector<Holder> LockHolders(const struct stat& st, const fs::path& procRoot) {
  std::vector<Holder> found;
  std::ifstream in(procRoot / "locks");
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(w);
    if (f.size() < 6 || f[1] != "FLOCK") continue;  // "->" marks a waiter
    unsigned major = 0, minor = 0;
    unsigned long long inode = 0;
    if (std::sscanf(f[5].c_str(), "%x:%x:%llu", &major, &minor, &inode) != 3) continue;
    if (major != ::major(st.st_dev) || minor != ::minor(st.st_dev) || inode != st.st_ino) continue;
    const long pid = std::strtol(f[4].c_str(), nullptr, 10);
    found.push_back(Holder{pid, ReadAttr(procRoot / std::to_string(pid) / "comm")});
  }
  return found;
}

// Processes with the file open, as far as /proc lets us see.
std::vector<Holder> Holders(const fs::path& device, const fs::path& procRoot) {
  std::vector<Holder> found;
  std::error_code ec;
  for (fs::directory_iterator it(procRoot, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string pidText = it->path().filename().string();
    if (pidText.empty() || !std::all_of(pidText.begin(), pidText.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    std::error_code ec2;
    for (fs::directory_iterator fd(it->path() / "fd", ec2), fdEnd; !ec2 && fd != fdEnd; fd.increment(ec2)) {
      std::error_code ec3;
      const fs::path target = fs::read_symlink(fd->path(), ec3);
      if (!ec3 && target == device) {
        found.push_back(Holder{std::strtol(pidText.c_str(), nullptr, 10), ReadAttr(it->path() / "comm")});
        break;
      }
    }
  }
  return found;
}

}  // namespace

std::vector<SerialDeviceInfo> DiscoverSerialDevices(const DiscoveryRoots& roots, bool includeUnusable) {
  const fs::path sys(roots.sys), dev(roots.dev);
  const fs::path sysDevices = fs::weakly_canonical(sys / "devices");
  const std::vector<std::string> consoles = ActiveConsoles(roots);
  const auto byId = StableNames(dev / "serial/by-id");
  const auto byPath = StableNames(dev / "serial/by-path");

  std::vector<SerialDeviceInfo> list;
  std::error_code ec;
  for (fs::directory_iterator it(sys / "class/tty", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code ec2;
    const fs::path ttyDir = fs::canonical(it->path(), ec2);
    if (ec2) continue;
    // Only ttys with hardware behind them have a device link; consoles,
    // ptys and the like live under devices/virtual without one.
    const fs::path devDir = fs::canonical(ttyDir / "device", ec2);
    if (ec2) continue;
    // The device node must be there to be opened (a container may see the
    // host's sysfs without its /dev).
    if (!Exists(dev / name)) continue;

    SerialDeviceInfo d;
    d.name = name;
    d.path = (dev / name).string();
    // A serial-core port gives its UART type; 0 means none was found at its
    // address (the kernel keeps such ttyS ports around regardless).
    if (Exists(ttyDir / "type")) {
      const std::string type = ReadAttr(ttyDir / "type");
      if (type == "0")
        d.noUart = true;
      else
        d.uart = UartName(type);
    }
    if (d.noUart && !includeUnusable) continue;
    ReadHardware(devDir, sysDevices, d);
    d.console = std::find(consoles.begin(), consoles.end(), name) != consoles.end();
    if (const auto f = byId.find(name); f != byId.end()) d.byId = f->second;
    if (const auto f = byPath.find(name); f != byPath.end()) d.byPath = f->second;
    list.push_back(std::move(d));
  }
  std::sort(list.begin(), list.end(),
            [](const SerialDeviceInfo& a, const SerialDeviceInfo& b) { return NaturalLess(a.name, b.name); });
  return list;
}

AccessDiagnosis CheckAccess(const std::string& path, const DiscoveryRoots& roots, const Identity& who) {
  AccessDiagnosis r;
  std::error_code ec;
  const fs::path resolved = fs::canonical(path, ec);
  if (ec) {
    r.kind = AccessDiagnosis::Unknown;
    r.text = path + " does not exist.";
    return r;
  }
  const std::vector<std::string> consoles = ActiveConsoles(roots);
  const bool inDev = resolved.parent_path() == fs::weakly_canonical(roots.dev);
  if ((inDev && std::find(consoles.begin(), consoles.end(), resolved.filename().string()) != consoles.end()) ||
      resolved == "/dev/console") {
    r.kind = AccessDiagnosis::Console;
    r.text = path + " is the system console; it is never opened.";
    return r;
  }
  struct stat st {};
  if (::stat(resolved.c_str(), &st) != 0) {
    r.kind = AccessDiagnosis::Unknown;
    r.text = path + " cannot be examined.";
    return r;
  }
  if (!Permitted(st, who)) {
    const std::string group = GroupName(st.st_gid);
    r.kind = AccessDiagnosis::NoPermission;
    r.text = "No permission: " + path + " is " + ModeText(st) + " " + UserName(st.st_uid) + ":" + group +
             " and you are not in group " + group + ". The usual fix: sudo usermod -aG " + group + " $USER" +
             (group == "dialout" ? "" : " (most systems use the group dialout)") + ", then log in again.";
    return r;
  }
  std::vector<Holder> holders = LockHolders(st, roots.proc);
  if (holders.empty()) holders = Holders(resolved, roots.proc);
  if (!holders.empty()) {
    r.kind = AccessDiagnosis::Busy;
    const long self = long(::getpid());
    const bool ours = std::any_of(holders.begin(), holders.end(), [self](const Holder& h) { return h.pid == self; });
    if (ours && holders.size() == 1 && roots.proc == "/proc") {
      r.text = "Busy: this program has " + path + " open already.";
    } else {
      r.text = "Busy: " + path + " is in use by ";
      for (std::size_t i = 0; i < holders.size(); ++i) {
        if (i > 0) r.text += ", ";
        r.text += "process " + std::to_string(holders[i].pid);
        if (!holders[i].command.empty()) r.text += " (" + holders[i].command + ")";
      }
      r.text += ". Close it there first.";
    }
    return r;
  }
  r.kind = AccessDiagnosis::Fine;
  return r;
}

AccessDiagnosis DiagnoseAccessDenied(const std::string& path, const DiscoveryRoots& roots, const Identity& who) {
  AccessDiagnosis r = CheckAccess(path, roots, who);
  if (r.kind != AccessDiagnosis::Fine) return r;
  // Permission is there and no holder can be seen (another user's process
  // is hidden from us): a port is opened by one program at a time.
  r.kind = AccessDiagnosis::Busy;
  r.text = "Busy: another program has " + path + " open. Close it there first.";
  return r;
}

}  // namespace platform
