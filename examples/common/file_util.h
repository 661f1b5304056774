// Small file helpers: crash-safe replacement of a file and bounded reads.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace corvel_app {

// Replaces `path` with `size` bytes: writes a temporary file in the same
// directory, fsyncs it, renames it into place and fsyncs the directory, so
// a power cut leaves either the old or the new file, never a mix. The
// temporary file is removed on failure. Returns "" or an error text.
std::string writeFileAtomic(const std::string& path, const void* data, size_t size, mode_t mode);

// Reads at most `limit` bytes of a regular file into `out`; sets `truncated`
// when the file holds more. Returns "" or an error text ("missing" when the
// file does not exist).
std::string readFileLimited(const std::string& path, size_t limit, std::string& out,
                            bool& truncated);

// The first line of a small file, without its line end (passphrase and key
// files). Returns "" or an error text.
std::string readFirstLine(const std::string& path, std::string& line);

// mkdir -p with `mode` for the directories it creates.
std::string makeDirectories(const std::string& path, mode_t mode);

// Directory part of a path ("." when it has none).
std::string directoryOf(const std::string& path);

// Overwrites a string's characters before it is released (secrets).
void wipe(std::string& secret);

}  // namespace corvel_app
