/* An application that uses the exported platform lock as declared in
 * corvel.h (the executable may hold a copy of the variable): while it holds
 * `mutex`, a platform function on another thread must wait for it. */
#include <pthread.h>
#include <stdio.h>
#include <time.h>

#include "corvel.h"

static volatile int done;

static void* Query(void* unused) {
  (void)unused;
  Velmo_Get_DriverLinkStatus();
  __atomic_store_n(&done, 1, __ATOMIC_SEQ_CST);
  return NULL;
}

int main(void) {
  pthread_t t;
  struct timespec pause = {0, 500 * 1000 * 1000};
  pthread_mutex_lock(&mutex);
  if (pthread_create(&t, NULL, Query, NULL) != 0) return 2;
  nanosleep(&pause, NULL);
  if (__atomic_load_n(&done, __ATOMIC_SEQ_CST)) {
    fprintf(stderr, "the platform function ran while the application held mutex\n");
    return 1;
  }
  pthread_mutex_unlock(&mutex);
  pthread_join(t, NULL);
  printf("library and application share one platform lock\n");
  return 0;
}
