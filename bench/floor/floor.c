/* The benchmark's floor: the launcher and burner of the same design, in plain C, doing nothing the
 * design does not need. */

#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "processor_count.h"

static const char kRefusal[] = "No valid core, exit.\n";

/* A plain decimal number from 0 up, or -1. */
static long ParseCount(const char* text) {
  if (*text == '\0') return -1;
  long value = 0;
  for (; *text != '\0'; ++text) {
    if (*text < '0' || *text > '9' || value > 100000000L) return -1;
    value = value * 10 + (*text - '0');
  }
  return value;
}

static void Fail(const char* what, int error) {
  char message[256];
  int length = snprintf(message, sizeof message, "floor: %s: %s\n", what, strerror(error));
  if (length > 0) (void)!write(2, message, (size_t)length);
  abort();
}

/* vfork holds the launcher until the child has executed the file or given up,
   so a returned process id is a worker that runs. */
static pid_t StartWorker(long index) {
  char digits[24];
  snprintf(digits, sizeof digits, "%ld", index);
  char* const argv[] = {"floor", "core", digits, NULL};
  extern char** environ;
  volatile int exec_error = 0;
  pid_t pid = vfork();
  if (pid == 0) {
    execve("/proc/self/exe", argv, environ);
    exec_error = errno;
    _exit(127);
  }
  if (pid < 0) Fail("vfork", errno);
  if (exec_error != 0) {
    waitpid(pid, NULL, 0);
    Fail("execve", exec_error);
  }
  return pid;
}

static int Launch(long count) {
  pid_t workers[CPU_SETSIZE]; /* no processor count from an affinity mask is larger */
  if (count > CPU_SETSIZE) Fail("count", E2BIG);
  for (long i = 0; i < count; ++i) workers[i] = StartWorker(i);
  for (long i = 0; i < count; ++i) {
    while (waitpid(workers[i], NULL, 0) < 0 && errno == EINTR) {
    }
  }
  return 0;
}

/* xoshiro256**, seeded afresh from 32 bytes of /dev/urandom each iteration. */
static uint64_t Rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

static double NextDouble(uint64_t s[4]) {
  const uint64_t result = Rotl(s[1] * 5, 7) * 9;
  const uint64_t t = s[1] << 17;
  s[2] ^= s[0];
  s[3] ^= s[1];
  s[1] ^= s[2];
  s[0] ^= s[3];
  s[2] ^= t;
  s[3] = Rotl(s[3], 45);
  return (double)(result >> 11) * 0x1p-53;
}

static void Seed(int device, uint64_t s[4]) {
  do {
    unsigned char bytes[32];
    if (device < 0 || read(device, bytes, sizeof bytes) != (ssize_t)sizeof bytes) {
      /* The clock stands in for a device that cannot be read. */
      struct timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      uint64_t z = (uint64_t)now.tv_nsec ^ ((uint64_t)now.tv_sec << 30);
      for (int i = 0; i < 32; ++i)
        bytes[i] = (unsigned char)((z = z * 6364136223846793005ULL + 1) >> 56);
    }
    memcpy(s, bytes, sizeof bytes); /* little-endian words on x86-64 */
  } while ((s[0] | s[1] | s[2] | s[3]) == 0);
}

/* Each operation's result is stored, so none can be left out. */
volatile double written;

static _Noreturn void Burn(void) {
  const int device = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  double x = 1.0;
  for (;;) {
    if (!isnormal(x)) x = 1.0;
    uint64_t s[4];
    Seed(device, s);
    const double d1 = NextDouble(s), d2 = NextDouble(s), d3 = NextDouble(s), d4 = NextDouble(s);
    written = x = x + d1;
    written = x = x * d2;
    written = x = x - d3;
    written = x = x / (d4 + 0x1p-1074);
  }
}

static int Core(long processors, const char* argument) {
  const long index = ParseCount(argument);
  if (index < 0 || index >= processors) {
    (void)!write(1, kRefusal, sizeof kRefusal - 1);
    return 254;
  }
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET((size_t)index, &one);
  if (sched_setaffinity(getpid(), sizeof one, &one) != 0) Fail("sched_setaffinity", errno);
  Burn();
}

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  /* First of all, as in the tool: every process reads its own processor count. */
  const long processors = ProcessorCount();
  if (argc == 3 && strcmp(argv[1], "count") == 0) {
    const long count = ParseCount(argv[2]);
    /* A larger count is lowered to the processor count, without the tool's warning line. */
    if (count >= 0) return Launch(count < processors ? count : processors);
  }
  if (argc == 3 && strcmp(argv[1], "core") == 0) return Core(processors, argv[2]);
  static const char kUsage[] = "usage: floor count N | floor core I\n";
  (void)!write(1, kUsage, sizeof kUsage - 1);
  return 1;
}
