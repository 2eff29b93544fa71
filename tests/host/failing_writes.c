/* Preloaded into a host process: its writes to the file named by
   VEY_FAIL_WRITES_TO (and to that name followed by "-journal") fail with EIO
   while the file named by VEY_FAIL_WRITES_WHILE exists, as if the disk failed
   for this process only. Other processes write the same file as ever.

   Its reads of that file that touch one of the pages VEY_FAIL_READS_PAGES
   names ("<page size>:<page>,<page>,...", pages numbered from 1) fail in the
   same way while the file named by VEY_FAIL_READS_WHILE exists, with the
   errno VEY_FAIL_READS_ERRNO gives (a number; EIO when none; 0: the read
   answers no bytes, as at the end of the file), at most VEY_FAIL_READS_TIMES
   times when given. failing_reads_counted(0) answers how many reads of those
   pages failed, failing_reads_counted(1) how many went through. Each read
   failed with an errno appends a byte to the file VEY_FAIL_READS_COUNT names,
   if any.

   refused_locks_counted() answers how many of the process's requests for a
   POSIX lock (fcntl F_SETLK, as SQLite takes the file's locks) another
   process's lock has refused: a connection that waits for a lock asks again
   and again, one that needs none asks nothing that is refused. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

#define EXPORTED __attribute__((visibility("default")))

/* Whether `fd` is the file `target` (or, with `journal`, its journal). */
static int is_target(int fd, const char *target, int journal) {
  char link[64];
  char path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, path, sizeof path - 1);
  if (n < 0) return 0;
  path[n] = '\0';
  size_t length = strlen(target);
  return strncmp(path, target, length) == 0 &&
         (path[length] == '\0' || (journal && strcmp(path + length, "-journal") == 0));
}

static int failing(int fd) {
  const char *target = getenv("VEY_FAIL_WRITES_TO");
  const char *flag = getenv("VEY_FAIL_WRITES_WHILE");
  if (!target || !flag || access(flag, F_OK) != 0) return 0;
  return is_target(fd, target, 1);
}

#define MAX_PAGES 4096
static long page_size;
static long pages[MAX_PAGES];
static int page_count;
static pthread_once_t pages_read = PTHREAD_ONCE_INIT;

static void read_pages(void) {
  const char *list = getenv("VEY_FAIL_READS_PAGES");
  if (!list) return;
  char *end;
  page_size = strtol(list, &end, 10);
  while (*end == ':' || *end == ',') {
    long page = strtol(end + 1, &end, 10);
    if (page_count < MAX_PAGES) pages[page_count++] = page;
  }
}

static long counted[2]; /* reads of the pages: failed, gone through */

EXPORTED long failing_reads_counted(int passed) { return __atomic_load_n(&counted[passed != 0], __ATOMIC_SEQ_CST); }

/* The errno a read of `count` bytes at `offset` of `fd` fails with, -1 for
   a read that answers no bytes, or 0. */
static int failing_read(int fd, size_t count, off_t offset) {
  const char *target = getenv("VEY_FAIL_WRITES_TO");
  const char *flag = getenv("VEY_FAIL_READS_WHILE");
  if (!target || !flag || count == 0) return 0;
  pthread_once(&pages_read, read_pages);
  if (page_size <= 0) return 0;
  long first = offset / page_size + 1, last = (offset + (off_t)count - 1) / page_size + 1;
  int hit = 0;
  for (int i = 0; i < page_count && !hit; ++i) hit = pages[i] >= first && pages[i] <= last;
  if (!hit || !is_target(fd, target, 0)) return 0;
  static long met; /* reads that met the fault while it was on */
  const char *times = getenv("VEY_FAIL_READS_TIMES");
  int fails = access(flag, F_OK) == 0 && (!times || __atomic_add_fetch(&met, 1, __ATOMIC_SEQ_CST) <= atol(times));
  __atomic_add_fetch(&counted[!fails], 1, __ATOMIC_SEQ_CST);
  if (!fails) return 0;
  const char *error = getenv("VEY_FAIL_READS_ERRNO");
  int code = error ? atoi(error) : EIO;
  return code == 0 ? -1 : code;
}

static void count_failed_read(void) {
  static ssize_t (*real_write)(int, const void *, size_t);
  const char *counted = getenv("VEY_FAIL_READS_COUNT");
  if (!counted) return;
  int fd = open(counted, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (!real_write) real_write = (ssize_t(*)(int, const void *, size_t))dlsym(RTLD_NEXT, "write");
  (void)real_write(fd, "r", 1);
  close(fd);
}

EXPORTED ssize_t pread64(int fd, void *buffer, size_t count, off_t offset) {
  static ssize_t (*real)(int, void *, size_t, off_t);
  if (!real) real = (ssize_t(*)(int, void *, size_t, off_t))dlsym(RTLD_NEXT, "pread64");
  int error = failing_read(fd, count, offset);
  if (error == -1) return 0;
  if (error) {
    count_failed_read();
    errno = error;
    return -1;
  }
  return real(fd, buffer, count, offset);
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

static long refused_locks;

EXPORTED long refused_locks_counted(void) { return __atomic_load_n(&refused_locks, __ATOMIC_SEQ_CST); }

EXPORTED int fcntl64(int fd, int cmd, ...) {
  static int (*real)(int, int, ...);
  if (!real) real = (int (*)(int, int, ...))dlsym(RTLD_NEXT, "fcntl64");
  va_list args;
  va_start(args, cmd);
  void *argument = va_arg(args, void *);
  va_end(args);
  int rc = real(fd, cmd, argument);
  if (rc == -1 && cmd == F_SETLK && (errno == EAGAIN || errno == EACCES))
    __atomic_add_fetch(&refused_locks, 1, __ATOMIC_SEQ_CST);
  return rc;
}
