// Helpers of the emulator tests: run the control tool, run commands inside
// nodes, wait for conditions, and check that a kit left nothing behind.
#pragma once

#include <cstdio>
#include <string>

namespace emutest {

struct Result {
  int status = -1;  // exit status, -1 when it could not run
  std::string out;  // stdout and stderr
};

// One shell-quoted word.
std::string quote(const std::string& s);

// Runs a shell command line built by the test (2>&1 captured).
Result sh(const std::string& cmd);

// A command that keeps running while the test acts; waitReady() returns once
// it printed a line containing "READY".
class Background {
 public:
  explicit Background(const std::string& cmd);
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  bool waitReady();
  Result finish();  // reads the rest and waits for the end
 private:
  FILE* f_ = nullptr;
  std::string out_;
};

// A kit of its own for one test; taken down (and its state removed) by the
// destructor, also when the test failed.
class Kit {
 public:
  explicit Kit(std::string name);
  ~Kit();
  Kit(const Kit&) = delete;
  Kit& operator=(const Kit&) = delete;

  const std::string& name() const { return name_; }
  std::string stateDir() const { return "/var/lib/corvel-emu/" + name_; }
  // corvel-emu --kit NAME <args>
  Result emu(const std::string& args) const;
  std::string emuCommand(const std::string& args) const;
  // A shell command line run inside the node.
  Result exec(const std::string& node, const std::string& shellCmd) const;
  std::string execCommand(const std::string& node, const std::string& shellCmd) const;
  // Runs shellCmd in the node until its output contains `want` (true) or
  // timeoutMs passed (false). *last receives the last output.
  bool waitFor(const std::string& node, const std::string& shellCmd, const std::string& want,
               int timeoutMs, std::string* last = nullptr) const;
  Result down() const;

 private:
  std::string name_;
};

// What must not survive a kit: its air namespace, any of its processes
// (air, node inits and everything inside the nodes) and its mounts. The
// nodes' namespaces (and with them their interfaces) cannot outlive these:
// an unnamed namespace lives only while a process or a mount holds it.
std::string leftovers(const std::string& kit);

}  // namespace emutest
