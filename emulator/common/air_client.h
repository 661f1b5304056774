// Client side of the air daemon's request protocol (see emulator/PROTOCOL.md).
#pragma once

#include <string>
#include <vector>

namespace corvel_emu {

struct AirReply {
  bool ok = false;
  std::string error;               // text after "ERR " when !ok
  std::vector<std::string> lines;  // data lines before the final OK/ERR
};

// Path of the air socket: $CORVEL_EMU_DIR/air.sock.
std::string airSocketPath();

// Sends one request line (without the line end) and collects the reply.
// A transport failure gives ok=false with error "transport: ...".
AirReply airRequest(const std::string& line);
// Same, to the air socket at an explicit path; timeoutMs > 0 bounds the wait
// for the reply (a transport error when it passes).
AirReply airRequestAt(const std::string& socketPath, const std::string& line, int timeoutMs = 0);

// Byte strings on the wire travel as lower-case hex; "-" stands for empty.
std::string hexEncode(const std::string& bytes);
std::string hexDecode(const std::string& hex);

// Splits a line at single spaces.
std::vector<std::string> splitWords(const std::string& line);

}  // namespace corvel_emu
