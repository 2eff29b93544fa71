/* Preloaded into a host process: its writes to the file named by
   VEY_FAIL_WRITES_TO (and to that name followed by "-journal") fail with EIO
   while the file named by VEY_FAIL_WRITES_WHILE exists, as if the disk failed
   for this process only. Other processes write the same file as ever. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

#define EXPORTED __attribute__((visibility("default")))

static int failing(int fd) {
  const char *target = getenv("VEY_FAIL_WRITES_TO");
  const char *flag = getenv("VEY_FAIL_WRITES_WHILE");
  if (!target || !flag || access(flag, F_OK) != 0) return 0;
  char link[64];
  char path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, path, sizeof path - 1);
  if (n < 0) return 0;
  path[n] = '\0';
  size_t length = strlen(target);
  return strncmp(path, target, length) == 0 && (path[length] == '\0' || strcmp(path + length, "-journal") == 0);
}

EXPORTED ssize_t pwrite64(int fd, const void *buffer, size_t count, off_t offset) {
  static ssize_t (*real)(int, const void *, size_t, off_t);
  if (!real) real = (ssize_t(*)(int, const void *, size_t, off_t))dlsym(RTLD_NEXT, "pwrite64");
  if (failing(fd)) {
    errno = EIO;
    return -1;
  }
  return real(fd, buffer, count, offset);
}

EXPORTED ssize_t write(int fd, const void *buffer, size_t count) {
  static ssize_t (*real)(int, const void *, size_t);
  if (!real) real = (ssize_t(*)(int, const void *, size_t))dlsym(RTLD_NEXT, "write");
  if (failing(fd)) {
    errno = EIO;
    return -1;
  }
  return real(fd, buffer, count);
}
