// corvel-ctl: sends one command to a running corvel-recorder or
// corvel-camera over its control socket and prints the reply as it comes
// (progress lines of long commands, the followed events of "events").
//
//   corvel-ctl [-s PATH | --recorder | --camera] [--json] [-t SEC] COMMAND [ARG...]
//
// passphrase-file=- reads the passphrase from standard input and sends it
// over the socket, so that it never stands on a command line.
#include <corvel.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "common/control_protocol.h"
#include "common/control_server.h"
#include "common/ctl_args.h"
#include "common/file_util.h"
#include "common/reply_json.h"

namespace {

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace corvel_app;
  CtlArgs args = parseCtlArgs(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  if (args.help) {
    fputs(ctlUsage().c_str(), stdout);
    return 0;
  }
  if (args.version) {
    printf("corvel-ctl %d.%d.%d\n", CORVEL_VERSION_MAJOR, CORVEL_VERSION_MINOR,
           CORVEL_VERSION_PATCH);
    return 0;
  }
  if (!args.error.empty()) {
    fprintf(stderr, "corvel-ctl: %s\n%s", args.error.c_str(), ctlUsage().c_str());
    return 2;
  }
  std::string socket = args.socket;
  if (socket.empty()) {
    const bool recorder = exists("/run/corvel-recorder.ctl");
    const bool camera = exists("/run/corvel-camera.ctl");
    if (recorder == camera) {
      fprintf(stderr, "corvel-ctl: %s; name one with --recorder, --camera or --socket\n",
              recorder ? "both a recorder and a camera run here" : "no node socket found");
      return 2;
    }
    socket = recorder ? "/run/corvel-recorder.ctl" : "/run/corvel-camera.ctl";
  }

  std::vector<std::string>& words = args.words;
  for (auto& w : words) {
    if (w != "passphrase-file=-") continue;
    std::string passphrase;
    if (!std::getline(std::cin, passphrase)) {
      fprintf(stderr, "corvel-ctl: no passphrase on standard input\n");
      return 2;
    }
    if (!passphrase.empty() && passphrase.back() == '\r') passphrase.pop_back();
    w = "passphrase=" + passphrase;
    wipe(passphrase);
  }
  const std::string command = words[0];
  std::string line = joinRequest(words);
  for (auto& w : words) wipe(w);
  std::string error;
  std::vector<std::string> lines;
  const std::string last = controlRequestLines(
      socket, line, ctlTimeoutFor(args) * 1000,
      [&](const std::string& l) {
        if (args.json) {
          lines.push_back(l);
        } else {
          fputs((l + "\n").c_str(), stdout);
          fflush(stdout);
        }
      },
      error);
  wipe(line);
  if (!error.empty()) {
    fprintf(stderr, "corvel-ctl: %s\n", error.c_str());
    return 2;
  }
  if (args.json) printf("%s\n", replyToJson(command, lines).c_str());
  // The last line tells the outcome.
  return last.rfind("OK", 0) == 0 ? 0 : 1;
}
