// A scripted RFC 2217 serial server on 127.0.0.1, for the tests and the
// benchmark: it plays the server's side of telnet's COM port control option
// as the test tells it to, and records what the client sent. Its telnet
// parsing is written here on its own, from the RFCs, so that it does not
// share a fault with the client's decoder.
//
// One client at a time; a new connection replaces the old one. It answers
// the client's WILL COM-PORT-OPTION with DO (or DONT, or not at all), every
// SET-BAUDRATE, -DATASIZE, -PARITY, -STOPSIZE and -CONTROL with the value
// asked for (unless told to stay silent or to answer otherwise), and sends
// data, notifications and hang-ups when the test asks. No gtest in here:
// the benchmark uses it too.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "test_sockets.h"

namespace rfc2217test {

constexpr std::uint8_t IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240;
constexpr std::uint8_t COM_PORT = 44;

class ScriptedServer {
 public:
  enum class Opening { Agree, Refuse, Silent };
  struct Command {
    std::uint8_t code;
    std::vector<std::uint8_t> value;
  };

  explicit ScriptedServer(Opening opening = Opening::Agree, bool keepData = true)
      : opening_(opening), keepData_(keepData) {
    listen_ = testsock::ListenLoopback(4, &port_);
    if (listen_ != testsock::kNone && wake_.ok()) thread_ = std::thread([this] { Run(); });
  }
  ~ScriptedServer() {
    stop_ = true;
    if (wake_.ok()) wake_.Wake();
    if (thread_.joinable()) thread_.join();
    DropClient();
    testsock::Close(listen_);
  }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  bool ok() const { return thread_.joinable(); }
  int Port() const { return port_; }
  std::string Url() const { return "rfc2217://127.0.0.1:" + std::to_string(port_); }

  // ---- answers ----
  void Silence(std::uint8_t command) {
    std::lock_guard<std::mutex> g(mu_);
    silent_.insert(command);
  }
  void AnswerWith(std::uint8_t command, std::vector<std::uint8_t> value) {
    std::lock_guard<std::mutex> g(mu_);
    override_[command] = std::move(value);
  }

  // ---- to the client (any thread); false when there is none or it failed ----
  bool SendRaw(const void* bytes, std::size_t n) {
    std::lock_guard<std::mutex> g(sendMu_);
    if (client_ == testsock::kNone) return false;
    const char* p = static_cast<const char*>(bytes);
    while (n > 0) {
      const long r = testsock::Send(client_, p, n);
      if (r == 0) {
        testsock::PollItem room{client_, false, true};
        if (testsock::Poll(&room, 1, 10000) <= 0) return false;
        continue;
      }
      if (r < 0) return false;
      p += r;
      n -= std::size_t(r);
    }
    return true;
  }
  bool SendRaw(const std::string& bytes) { return SendRaw(bytes.data(), bytes.size()); }
  // Data bytes as they go on the wire: 0xFF doubled.
  static std::string Escaped(const void* data, std::size_t n) {
    std::string wire;
    wire.reserve(n + n / 64 + 16);
    const auto* p = static_cast<const std::uint8_t*>(data);
    for (std::size_t i = 0; i < n; ++i) {
      wire.push_back(char(p[i]));
      if (p[i] == IAC) wire.push_back(char(IAC));
    }
    return wire;
  }
  static std::string Escaped(const std::string& data) { return Escaped(data.data(), data.size()); }
  bool SendData(const void* data, std::size_t n) { return SendRaw(Escaped(data, n)); }
  bool SendData(const std::string& data) { return SendData(data.data(), data.size()); }
  // IAC SB COM-PORT-OPTION (100 + command) value IAC SE.
  static std::string Notification(std::uint8_t command, std::uint8_t value) {
    std::string s{char(IAC), char(SB), char(COM_PORT), char(100 + command), char(value)};
    if (value == IAC) s.push_back(char(IAC));
    s += {char(IAC), char(SE)};
    return s;
  }
  bool Notify(std::uint8_t command, std::uint8_t value) { return SendRaw(Notification(command, value)); }

  // Ends the connection: an orderly close once everything is sent, or a
  // reset once the client has taken in everything sent (so that nothing is
  // in flight when it comes). The server thread does it, so that it never
  // reads a socket number that has been closed. False when there was no
  // client, or a reset found bytes still unread after 10 s (where the
  // system cannot count them, a reset comes after a pause instead).
  bool Hangup(bool reset) {
    std::unique_lock<std::mutex> g(mu_);
    hangup_ = reset ? 2 : 1;
    wake_.Wake();
    hangupDone_.wait(g, [this] { return hangup_ == 0; });
    return hangupOk_;
  }

  // Stops taking in what the client sends (its socket fills up), or goes on.
  void HoldReading(bool hold) {
    holdReading_ = hold;
    wake_.Wake();
  }

  // ---- what the client did ----
  std::string Data() const {
    std::lock_guard<std::mutex> g(mu_);
    return data_;
  }
  std::size_t DataCount() const { return dataCount_.load(); }
  std::vector<Command> Commands() const {
    std::lock_guard<std::mutex> g(mu_);
    return commands_;
  }
  // Negotiations received, as "WILL 44", "DO 0"...
  std::vector<std::string> Negotiations() const {
    std::lock_guard<std::mutex> g(mu_);
    return negotiations_;
  }
  int Connections() const { return connections_.load(); }
  bool ClientClosed() const { return clientClosed_.load(); }
  void ClearRecords() {
    std::lock_guard<std::mutex> g(mu_);
    data_.clear();
    commands_.clear();
    negotiations_.clear();
  }

  // Sleeps in small steps until pred() holds or timeoutMs passed.
  static bool WaitUntil(const std::function<bool()>& pred, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pred()) {
      if (std::chrono::steady_clock::now() >= end) return pred();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

 private:
  enum State { kData, kIac, kVerb, kSub, kSubIac };

  bool DoHangup(bool reset) {
    std::lock_guard<std::mutex> g(sendMu_);
    if (client_ == testsock::kNone) return false;
    bool drained = true;
    if (reset) {
      drained = false;
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (std::chrono::steady_clock::now() < end) {
        const int unsent = testsock::UnsentBytes(client_);
        if (unsent < 0) {
          // The system cannot tell: loopback has handed the client all
          // that its window takes long before this; what it did not take
          // shows as bytes missing at the client.
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          drained = true;
          break;
        }
        if (unsent == 0) {
          drained = true;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      testsock::ResetOnClose(client_);
    } else {
      testsock::ShutdownSend(client_);
    }
    testsock::Close(client_);
    client_ = testsock::kNone;
    return drained;
  }

  void DropClient() {
    std::lock_guard<std::mutex> g(sendMu_);
    testsock::Close(client_);
    client_ = testsock::kNone;
  }

  void Reply(std::initializer_list<std::uint8_t> bytes) {
    const std::string s(bytes.begin(), bytes.end());
    SendRaw(s);
  }

  void OnNegotiation(std::uint8_t verb, std::uint8_t option) {
    {
      std::lock_guard<std::mutex> g(mu_);
      const char* names[] = {"WILL", "WONT", "DO", "DONT"};
      negotiations_.push_back(std::string(names[verb - WILL]) + " " + std::to_string(option));
    }
    if (opening_ == Opening::Silent) return;
    const bool known = option == 0 || option == 3;
    if (verb == WILL && option == COM_PORT) {
      Reply({IAC, std::uint8_t(opening_ == Opening::Agree ? DO : DONT), COM_PORT});
    } else if (verb == WILL) {
      if (!known) Reply({IAC, DONT, option});  // ours were offered at the start
    } else if (verb == DO) {
      if (!known) Reply({IAC, WONT, option});
    }
  }

  void OnSubnegotiation(const std::vector<std::uint8_t>& sub) {
    if (sub.size() < 2 || sub[0] != COM_PORT) return;
    Command c{sub[1], std::vector<std::uint8_t>(sub.begin() + 2, sub.end())};
    std::vector<std::uint8_t> answer = c.value;
    bool silent = false;
    {
      std::lock_guard<std::mutex> g(mu_);
      commands_.push_back(c);
      silent = silent_.count(c.code) != 0;
      const auto it = override_.find(c.code);
      if (it != override_.end()) answer = it->second;
    }
    if (silent || c.code < 1 || c.code > 5) return;
    std::string s{char(IAC), char(SB), char(COM_PORT), char(100 + c.code)};
    for (std::uint8_t b : answer) {
      s.push_back(char(b));
      if (b == IAC) s.push_back(char(IAC));
    }
    s += {char(IAC), char(SE)};
    SendRaw(s);
  }

  void Parse(const std::uint8_t* p, std::size_t n) {
    std::string data;
    std::size_t count = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint8_t b = p[i];
      switch (state_) {
        case kData: {
          // A run up to the next IAC in one piece (the benchmark's rate).
          const void* iac = std::memchr(p + i, IAC, n - i);
          const std::size_t stop = iac != nullptr ? std::size_t(static_cast<const std::uint8_t*>(iac) - p) : n;
          if (keepData_) data.append(reinterpret_cast<const char*>(p + i), stop - i);
          count += stop - i;
          i = stop;
          if (iac != nullptr) state_ = kIac;
          break;
        }
        case kIac:
          if (b == IAC) {
            data.push_back(char(IAC));
            ++count;
            state_ = kData;
          } else if (b >= WILL && b <= DONT) {
            verb_ = b;
            state_ = kVerb;
          } else if (b == SB) {
            sub_.clear();
            state_ = kSub;
          } else {
            state_ = kData;
          }
          break;
        case kVerb:
          state_ = kData;
          OnNegotiation(verb_, b);
          break;
        case kSub:
          if (b == IAC)
            state_ = kSubIac;
          else
            sub_.push_back(b);
          break;
        case kSubIac:
          if (b == IAC) {
            sub_.push_back(IAC);
            state_ = kSub;
          } else {
            state_ = kData;
            OnSubnegotiation(sub_);
          }
          break;
      }
    }
    if (keepData_ && !data.empty()) {
      std::lock_guard<std::mutex> g(mu_);
      data_ += data;
    }
    dataCount_ += count;  // after the bytes, so that a waiter finds them
  }

  void Accept() {
    const testsock::Socket s = testsock::Accept(listen_);
    if (s == testsock::kNone) return;
    {
      std::lock_guard<std::mutex> g(sendMu_);
      testsock::Close(client_);
      client_ = s;
    }
    state_ = kData;
    clientClosed_ = false;
    ++connections_;
    if (opening_ != Opening::Silent) {
      // What a server offers on its own: binary both ways, no go-aheads.
      Reply({IAC, WILL, 0, IAC, DO, 0, IAC, WILL, 3, IAC, DO, 3});
    }
  }

  void Run() {
    std::vector<std::uint8_t> buf(65536);
    while (!stop_) {
      testsock::Socket client;
      {
        std::lock_guard<std::mutex> g(sendMu_);
        client = client_;
      }
      testsock::PollItem fds[3] = {{wake_.Pollable(), true}, {listen_, true}, {client, true}};
      const bool reading = client != testsock::kNone && !holdReading_.load();
      if (testsock::Poll(fds, reading ? 3 : 2, -1) < 0) continue;
      if (stop_) break;
      if (fds[0].in) {
        wake_.Drain();
        int request;
        {
          std::lock_guard<std::mutex> g(mu_);
          request = hangup_;
        }
        if (request != 0) {
          const bool ok = DoHangup(request == 2);
          std::lock_guard<std::mutex> g(mu_);
          hangupOk_ = ok;
          hangup_ = 0;
          hangupDone_.notify_all();
          continue;  // the socket polled above is gone
        }
      }
      if (fds[1].in) Accept();
      if (reading && (fds[2].in || fds[2].hangup)) {
        const long n = testsock::Recv(client, buf.data(), buf.size());
        if (n > 0) {
          Parse(buf.data(), std::size_t(n));
        } else if (n < 0) {
          clientClosed_ = true;
          std::lock_guard<std::mutex> g(sendMu_);
          if (client_ == client) {
            testsock::Close(client_);
            client_ = testsock::kNone;
          }
        }
      }
    }
  }

  const Opening opening_;
  const bool keepData_;
  testsock::Socket listen_ = testsock::kNone;
  int port_ = 0;
  testsock::Waker wake_;
  std::atomic<bool> stop_{false};
  std::thread thread_;

  std::mutex sendMu_;  // the client socket and sends to it
  testsock::Socket client_ = testsock::kNone;

  // Parser state: the server thread only.
  State state_ = kData;
  std::uint8_t verb_ = 0;
  std::vector<std::uint8_t> sub_;

  mutable std::mutex mu_;
  std::string data_;
  std::vector<Command> commands_;
  std::vector<std::string> negotiations_;
  std::set<std::uint8_t> silent_;
  std::map<std::uint8_t, std::vector<std::uint8_t>> override_;
  std::atomic<std::size_t> dataCount_{0};
  std::atomic<int> connections_{0};
  std::atomic<bool> clientClosed_{false};
  std::atomic<bool> holdReading_{false};
  int hangup_ = 0;  // 1: close, 2: reset; under mu_
  bool hangupOk_ = false;
  std::condition_variable hangupDone_;
};

}  // namespace rfc2217test
