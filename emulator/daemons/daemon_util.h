// Process helpers shared by the emulated hostapd and wpa_supplicant.
#pragma once

#include <string>

#include "emu_util.h"

namespace corvel_emu {

// Detaches from the terminal: double fork and setsid. Only the grandchild
// returns; the original process exits 0 once the intermediate child is gone.
// Standard input, output and error go to /dev/null. Call it before starting
// any thread.
bool daemonize();

// Writes the current pid into `path`. Empty path: nothing to do.
bool writePidFile(const std::string& path);

// Debug output on standard output, shown when the level (the number of -d
// options) is above zero. Callers never pass a secret.
void setDebugLevel(int level);
void debugLine(const std::string& text);

// Name of the emulated node this process belongs to ($CORVEL_EMU_NODE).
std::string nodeName();

}  // namespace corvel_emu
