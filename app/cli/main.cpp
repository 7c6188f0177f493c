// zerkolin-cli: list, monitor, send, selftest and share on the serial port
// component, without a window.
#include <cstdio>
#include <string>
#include <vector>

#include "cli.h"

// The exit code is whatever the chosen Run function returns, unless an exception ends the command
// first.
int main(int argc, char* argv[]) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    // Help nobody asked for goes to stderr with the usage code, so a script reading stdout gets
    // nothing; requested help goes to stdout with the success code.
    std::fputs(cli::HelpText("").c_str(), stderr);
    return cli::kExitUsage;
  }
  const std::string command = args.front();
  args.erase(args.begin());
  try {
    if (command == "list") return cli::RunList(args);
    if (command == "monitor") return cli::RunMonitor(args);
    if (command == "send") return cli::RunSend(args);
    if (command == "selftest") return cli::RunSelftest(args);
    if (command == "share") return cli::RunShare(args);
    if (command == "help" || command == "--help" || command == "-h") {
      std::fputs(cli::HelpText(args.empty() ? std::string() : args.front()).c_str(), stdout);
      return cli::kExitOk;
    }
    // Thrown rather than printed, so that an unknown command ends the same way as a usage error
    // raised inside a command.
    throw cli::UsageError("unknown command '" + command + "'; the commands are list, monitor, send, selftest and share");
  } catch (const cli::UsageError& e) {
    cli::Complain(e.what());
    return cli::kExitUsage;
  } catch (const std::exception& e) {
    cli::Complain(e.what());
    return cli::kExitFailed;
  }
}
