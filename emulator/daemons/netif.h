// Network interface helpers working in the caller's network namespace.
#pragma once

#include <string>

#include "emu_util.h"

namespace corvel_emu {

enum class IfState { Missing, Down, Up };

IfState interfaceState(const std::string& name);

// Sets IFF_UP on an existing interface. False when it cannot.
bool setInterfaceUp(const std::string& name, bool up);

// Hardware address as "aa:bb:cc:dd:ee:ff"; empty when unknown.
std::string interfaceMac(const std::string& name);

// A tap interface that exists exactly as long as this object (not
// persistent: the kernel removes it when the last descriptor closes, so even
// a killed process leaves nothing behind).
class TapInterface {
 public:
  // Creates the tap `name` and brings it up. On failure valid() is false and
  // error() tells why.
  explicit TapInterface(const std::string& name);
  TapInterface(TapInterface&&) = default;
  TapInterface& operator=(TapInterface&&) = default;

  bool valid() const { return fd_.valid(); }
  const std::string& error() const { return error_; }
  const std::string& name() const { return name_; }
  // Deletes the interface now.
  void close() { fd_.reset(); }

 private:
  std::string name_;
  std::string error_;
  UniqueFd fd_;
};

}  // namespace corvel_emu
