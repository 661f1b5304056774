// corvel-ctl's command line:
//
//   corvel-ctl [-s PATH | --socket PATH | --recorder | --camera] [--json]
//              [-t SECONDS | --timeout SECONDS] [--] COMMAND [ARG...]
//   corvel-ctl --help | --version
#pragma once

#include <string>
#include <vector>

namespace corvel_app {

struct CtlArgs {
  std::string socket;  // empty: the one node socket found in /run
  bool help = false;
  bool version = false;
  bool json = false;
  int timeoutSeconds = -1;         // -1: the default for the command
  std::vector<std::string> words;  // COMMAND [ARG...]
  std::string error;               // non-empty: usage error
};

constexpr int kCtlDefaultTimeoutSeconds = 60;

CtlArgs parseCtlArgs(const std::vector<std::string>& args);

// The idle timeout in seconds for a request: the given one, else none for
// "events" (it waits for what happens) and the default for the rest.
int ctlTimeoutFor(const CtlArgs& args);

std::string ctlUsage();

}  // namespace corvel_app
