// Smart-link framing: a captured frame of any length (the sender's choice)
// through one capture cycle. Properties: the application always gets the
// whole 1024-byte buffer, holding the frame's first bytes and zeros after.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "corvel.h"
#include "pairing/smart_link.h"

namespace {

const uint8_t* g_sent;
size_t g_sentLen;
bool g_delivered;

extern "C" void Deliver(void* buf, int len) {
  if (len != static_cast<int>(smart_link::kFrameBufferSize)) std::abort();
  const unsigned char* got = static_cast<const unsigned char*>(buf);
  const size_t kept =
      g_sentLen < smart_link::kFrameBufferSize ? g_sentLen : smart_link::kFrameBufferSize;
  if (std::memcmp(got, g_sent, kept) != 0) std::abort();
  for (size_t i = kept; i < smart_link::kFrameBufferSize; ++i)
    if (got[i] != 0) std::abort();
  g_delivered = true;
}

int g_pair[2] = {-1, -1};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The capture cycle prints a line per cycle; keep the fuzzer's output.
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) dup2(null, STDOUT_FILENO);
  if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, g_pair) != 0) std::abort();
  const int big = 1 << 20;
  setsockopt(g_pair[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  setsockopt(g_pair[1], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  CB_PacketProcess = Deliver;
  smart_link::Active() = 1;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65000) return 0;  // larger than any frame the socket can carry
  g_sent = data;
  g_sentLen = size;
  g_delivered = false;
  if (send(g_pair[0], data, size, 0) != static_cast<ssize_t>(size)) std::abort();
  unsigned char buffer[smart_link::kFrameBufferSize];
  std::memset(buffer, 0xA5, sizeof buffer);  // stale bytes must not leak through
  if (smart_link::CaptureCycle(g_pair[1], buffer, 1000) != smart_link::Cycle::Delivered)
    std::abort();
  if (!g_delivered) std::abort();
  return 0;
}
