// Makes every fsync of a folder take SLOW_FOLDER_SYNC_MS milliseconds longer, as on a slow disk.
// bench/http_bench.sh --slow-folder-sync builds it and puts it before the server (LD_PRELOAD).
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

int fsync(int fd) {
  static int (*real_fsync)(int);
  if (real_fsync == NULL) real_fsync = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  const char* delay_text = getenv("SLOW_FOLDER_SYNC_MS");
  struct stat st;
  if (delay_text != NULL && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    const long delay = atol(delay_text);
    struct timespec wait = {delay / 1000, (delay % 1000) * 1000000};
    nanosleep(&wait, NULL);
  }
  return real_fsync(fd);
}
