/*
 * Parses corvel-ctl's arguments. Options are read in order until "--", the first word that is not
 * an option, or the first error, and the remaining arguments become the command's words.
 * ctlTimeoutFor then picks the idle timeout for the request.
 */
#include "common/ctl_args.h"

#include "common/settings.h"

namespace corvel_app {

CtlArgs parseCtlArgs(const std::vector<std::string>& args) {
  CtlArgs out;
  size_t i = 0;
  // An option that takes a value: "-s PATH", "-sPATH", "--socket PATH",
  // "--socket=PATH".
  auto value = [&](const std::string& a, const char* shortName, const char* longName,
                   std::string& into) -> bool {
    // The lambda shares i with the loop, so taking the next argument as a value makes the loop
    // skip past it.
    const std::string s = shortName, l = longName;
    if (a == s || a == l) {
      if (i + 1 >= args.size()) {
        out.error = a + " needs a value";
        return true;
      }
      into = args[++i];
      return true;
    }
    // "--socket=/x" matches here because its first l.size()+1 characters equal "--socket=";
    // "--socketx" does not.
    if (a.compare(0, l.size() + 1, l + "=") == 0) {
      into = a.substr(l.size() + 1);
      return true;
    }
    // "-s/run/x.ctl" starts with "-s" and is longer than it, so its value is "/run/x.ctl".
    if (a.size() > 2 && a.compare(0, 2, s) == 0 && a[1] != '-') {
      into = a.substr(2);
      return true;
    }
    return false;
  };
  for (; i < args.size() && out.error.empty(); ++i) {
    const std::string& a = args[i];
    std::string timeout;
    if (a == "--") {
      ++i;
      break;
    }
    if (a == "-h" || a == "--help")
      out.help = true;
    else if (a == "-V" || a == "--version")
      out.version = true;
    else if (a == "--json")
      out.json = true;
    else if (a == "--recorder")
      out.socket = "/run/corvel-recorder.ctl";
    else if (a == "--camera")
      out.socket = "/run/corvel-camera.ctl";
    else if (value(a, "-s", "--socket", out.socket)) {
    } else if (value(a, "-t", "--timeout", timeout)) {
      // Breaking here keeps the "needs a value" message instead of going on to check an empty
      // value.
      if (!out.error.empty()) break;
      const auto n = parseInteger(timeout, 0, 86400);
      if (!n)
        out.error = "--timeout expects 0 to 86400 seconds";
      else
        out.timeoutSeconds = static_cast<int>(*n);
    } else if (a.size() > 1 && a[0] == '-') {
      out.error = "unknown option " + a;
    } else {
      // The first plain word is the command; any options after it belong to the command and are
      // not parsed here.
      break;
    }
  }
  if (!out.error.empty() || out.help || out.version) return out;
  out.words.assign(args.begin() + static_cast<std::ptrdiff_t>(i < args.size() ? i : args.size()),
                   args.end());
  if (out.words.empty())
    out.error = "no command given";
  else if (out.json && out.words[0] != "status" && out.words[0] != "paired")
    out.error = "--json is for status and paired";
  return out;
}

int ctlTimeoutFor(const CtlArgs& args) {
  // An explicit --timeout, 0 included, takes precedence over the per-command defaults.
  if (args.timeoutSeconds >= 0) return args.timeoutSeconds;
  // By default "events" gets 0, which means no idle timeout, because it waits for whatever
  // happens.
  if (!args.words.empty() && args.words[0] == "events") return 0;
  return kCtlDefaultTimeoutSeconds;
}

std::string ctlUsage() {
  return "usage: corvel-ctl [OPTION]... [--] COMMAND [ARG...]\n"
         "Sends one command to a running corvel-recorder or corvel-camera and prints\n"
         "its reply; long commands print progress lines first.\n"
         "\n"
         "  -s, --socket PATH   the node's control socket [default: the one of\n"
         "                      /run/corvel-recorder.ctl, /run/corvel-camera.ctl]\n"
         "      --recorder      the recorder's socket, /run/corvel-recorder.ctl\n"
         "      --camera        the camera's socket, /run/corvel-camera.ctl\n"
         "      --json          status and paired as one JSON object\n"
         "  -t, --timeout SEC   give up when the node sends nothing for SEC seconds\n"
         "                      [default: 60; events: 0, wait as long as it takes]\n"
         "  -h, --help          this text\n"
         "  -V, --version       the version\n"
         "\n"
         "Commands: corvel-ctl help lists the node's; corvel-ctl events follows link,\n"
         "parent, level and pairing events as they happen (Ctrl-C ends it).\n"
         "passphrase-file=- reads a passphrase from standard input.\n"
         "Exit status: 0 OK, 1 the node answered ERR, 2 usage or connection error.\n";
}

}  // namespace corvel_app
