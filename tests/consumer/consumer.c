/* A minimal application of an installed libcorvel, built once through
 * pkg-config and once through find_package(corvel): the header compiles as
 * C, the library links, and the version it reports is the header's. */
#include <stdio.h>
#include <string.h>

#include <corvel.h>

int main(void) {
  char want[32];
  snprintf(want, sizeof want, "%d.%d.%d", CORVEL_VERSION_MAJOR, CORVEL_VERSION_MINOR,
           CORVEL_VERSION_PATCH);
  if (strcmp(CorvelVersion(), want) != 0) {
    fprintf(stderr, "library %s, header %s\n", CorvelVersion(), want);
    return 1;
  }
  if (GetLinkStatus() != 0 || GetWifiLevel() != CORVEL_E_NOT_INITIALISED) return 1;
  printf("libcorvel %s: %s\n", CorvelVersion(), CorvelStrError(GetWifiLevel()));
  return 0;
}
