// e2e_probe_camera: a camera for the end-to-end tests. It takes the same
// settings as corvel-camera and runs the library's camera loop, but instead
// of addressing interfaces it prints, whenever it changes, the loop's
// checkPeriod (how many passes apart the camera looks for a parent), which
// no exported function reports. It is linked against the library's static
// twin to read it.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/settings.h"
#include "common/table_store.h"
#include "core/global.h"
#include "corvel.h"

namespace {

corvel_app::TableStore* gTable = nullptr;
std::atomic<bool> gStop{false};

int save(char* buf, unsigned len) { return gTable->save(buf, len); }
int load(char* buf, unsigned len) { return gTable->load(buf, len); }
void ifNoop(const char*) {}
void packetNoop(void*, int) {}
void pairedNoop() {}
void event(int code) { std::printf("probe event %d\n", code); }

}  // namespace

int main(int argc, char** argv) {
  using namespace corvel_app;
  Settings settings = defaultSettings(Role::Camera);
  const std::vector<std::string> args(argv + 1, argv + argc);
  ParsedCommandLine parsed =
      parseCommandLine(settings, args, [](const char* n) { return ::getenv(n); });
  if (!parsed.error.empty()) {
    std::fprintf(stderr, "e2e_probe_camera: %s\n", parsed.error.c_str());
    return 2;
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  TableStore table(settings.tablePath());
  gTable = &table;
  const InitCallbacks callbacks{save, load, ifNoop, packetNoop, ifNoop, pairedNoop, event};
  CorvelInitParam param = makeInitParam(settings, callbacks);
  int rc = CORVEL_E_WIFI_INIT;
  for (int attempt = 0; attempt < 5 && rc == CORVEL_E_WIFI_INIT; ++attempt) {
    if (attempt > 0) sleep(3);
    rc = CorvelInit(&param);
  }
  if (rc != 0) {
    std::printf("probe CorvelInit failed: %d\n", rc);
    return 1;
  }
  ::signal(SIGTERM, [](int) { gStop = true; });
  ::signal(SIGINT, [](int) { gStop = true; });
  std::thread loop([] { CorvelIPCLoop(); });
  int last = -1;
  while (!gStop) {
    const int period = Global::GetInstance().checkPeriod.load();
    if (period != last) std::printf("probe checkPeriod=%d\n", period);
    last = period;
    usleep(200 * 1000);
  }
  CorvelCancel();
  loop.join();
  CorvelDestroy();
  std::fflush(stdout);
  _exit(0);  // the library's listener threads still run
}
