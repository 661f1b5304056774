/* An application with its own symbols named like the library's exported
 * generic names. The library must keep using its own: its lock must not
 * write over this `int mutex`, and its internal calls must not land in these
 * functions. Exit status 0 when nothing of ours was touched. */
#include <stdio.h>

int mutex = 0x5a5a5a5a;
int mutexNeighbour[16];
void* CB_PacketProcess = (void*)&mutexNeighbour;
static int calls;

int system_cmd(const char* cmd) {
  (void)cmd;
  ++calls;
  return 0;
}
const char* cmd2_system(const char* cmd) {
  (void)cmd;
  ++calls;
  return "";
}
int iwpriv_proc(int argc, char** argv) {
  (void)argc;
  (void)argv;
  ++calls;
  return 0;
}

/* From the library (not through corvel.h, whose declarations these
 * definitions would contradict). Both take the platform lock and issue a
 * driver command; the second also runs a shell command. */
int Velmo_Get_DriverLinkStatus(void);
int Velmo_Get_WifiRate(void);

int main(void) {
  int i;
  Velmo_Get_DriverLinkStatus();
  Velmo_Get_WifiRate();
  if (mutex != 0x5a5a5a5a) {
    fprintf(stderr, "the library wrote over the application's mutex\n");
    return 1;
  }
  for (i = 0; i < 16; ++i) {
    if (mutexNeighbour[i] != 0) {
      fprintf(stderr, "the library wrote next to the application's mutex\n");
      return 1;
    }
  }
  if (calls != 0) {
    fprintf(stderr, "the library called %d application function(s)\n", calls);
    return 1;
  }
  if (CB_PacketProcess != (void*)&mutexNeighbour) {
    fprintf(stderr, "the library changed the application's CB_PacketProcess\n");
    return 1;
  }
  printf("library kept to its own symbols\n");
  return 0;
}
