/*
 * Runs the emulator's command-line tool and shell commands for the tests, with stderr merged into
 * stdout through popen. Background keeps a command's pipe open while the test acts: it reads up to
 * a READY line, then to the end. Kit puts --kit and its name in front of every corvel-emu call and
 * wraps commands meant for a node in exec. It purges any kit of the same name when constructed,
 * and again when destroyed. leftovers checks the namespace list, /proc and the mount table for
 * anything a kit that was taken down still holds.
 */
#include "emu_test_util.h"

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "wait_until.h"

namespace emutest {

// Wraps s in single quotes. Each embedded quote closes the string, adds an escaped quote and
// reopens it, so it's becomes 'it'\''s'.
std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'')
      q += "'\\''";
    else
      q += c;
  }
  return q + "'";
}

Result sh(const std::string& cmd) {
  Result r;
  FILE* f = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!f) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) r.out.append(buf, n);
  int st = ::pclose(f);
  // Status stays -1 when popen fails, and is -1 when the shell ended by a signal rather than by
  // exiting.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

Background::Background(const std::string& cmd) : f_(::popen((cmd + " 2>&1").c_str(), "r")) {}

Background::~Background() {
  if (f_) finish();
}

// Reads whole lines into out_, so finish still returns the output printed before READY. Returns
// false at the end of output without READY, and has no timeout of its own, so it blocks until the
// command prints a line or exits.
bool Background::waitReady() {
  if (!f_) return false;
  char line[4096];
  while (std::fgets(line, sizeof line, f_)) {
    out_ += line;
    if (std::string(line).find("READY") != std::string::npos) return true;
  }
  return false;
}

Result Background::finish() {
  Result r;
  if (!f_) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f_)) > 0) out_.append(buf, n);
  int st = ::pclose(f_);
  // Clearing f_ makes the destructor skip a second pclose; a later finish returns the default
  // Result with status -1 and no output.
  f_ = nullptr;
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.out = out_;
  return r;
}

// Runs that share a host (several checkouts testing at once) set
// CORVEL_TEST_KIT_PREFIX so that their kits never share a name.
static std::string kitName(std::string name) {
  // The prefix is prepended with no separator between it and the name.
  const char* prefix = std::getenv("CORVEL_TEST_KIT_PREFIX");
  return prefix ? prefix + name : name;
}

Kit::Kit(std::string name) : name_(kitName(std::move(name))) {
  emu("down --purge");  // leftovers of an earlier, interrupted run
}

Kit::~Kit() { down(); }

std::string Kit::emuCommand(const std::string& args) const {
  return quote(CORVEL_EMU_CLI) + " --kit " + quote(name_) + " " + args;
}

Result Kit::emu(const std::string& args) const { return sh(emuCommand(args)); }

std::string Kit::execCommand(const std::string& node, const std::string& shellCmd) const {
  return emuCommand("exec " + quote(node) + " -- sh -c " + quote(shellCmd));
}

Result Kit::exec(const std::string& node, const std::string& shellCmd) const {
  return sh(execCommand(node, shellCmd));
}

bool Kit::waitFor(const std::string& node, const std::string& shellCmd, const std::string& want,
                  int timeoutMs, std::string* last) const {
  // Runs the command again every 200 ms; last ends up holding the output of the final attempt,
  // whether or not it matched.
  return corvel_test::WaitUntil(
      [&] {
        Result r = exec(node, shellCmd);
        if (last) *last = r.out;
        return r.out.find(want) != std::string::npos;
      },
      std::chrono::milliseconds(timeoutMs), std::chrono::milliseconds(200));
}

Result Kit::down() const { return emu("down --purge"); }

std::string leftovers(const std::string& kit) {
  std::string state = "/var/lib/corvel-emu/" + kit;
  std::string found;
  if (sh("ip netns list").out.find("corvel-" + kit + "-air") != std::string::npos)
    found += "namespace corvel-" + kit + "-air; ";
  // Processes: the air and node inits name the state dir on their command
  // line; every process inside a node has it in its environment.
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      std::string pid = e->d_name;
      // Entries of /proc that are not all digits are skipped, as is this process itself.
      if (pid.find_first_not_of("0123456789") != std::string::npos ||
          pid == std::to_string(::getpid()))
        continue;
      for (const char* file : {"/cmdline", "/environ"}) {
        std::ifstream in("/proc/" + pid + file, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        std::string text = ss.str();
        // Command-line arguments are NUL-separated, so requiring a NUL after the state dir matches
        // it only as a whole argument: for kit a, /var/lib/corvel-emu/ab does not match.
        if (text.find(state + '\0') != std::string::npos ||
            text.find("CORVEL_EMU_DIR=" + state) != std::string::npos) {
          found += "process " + pid + "; ";
          break;
        }
      }
    }
    ::closedir(d);
  }
  std::ifstream mi("/proc/self/mountinfo");
  std::string line;
  while (std::getline(mi, line))
    if (line.find(state) != std::string::npos ||
        line.find("corvel-" + kit + "-air") != std::string::npos)
      found += "mount " + line + "; ";
  // Empty when nothing was found; each finding ends in "; ".
  return found;
}

}  // namespace emutest
