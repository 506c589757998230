/* The floor's processor count: the CPUs of the affinity mask, lowered to the CPU limit of the
 * process's own control group, read with a handful of system calls and no allocation. */

#define _GNU_SOURCE
#include "processor_count.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#define NO_LIMIT (-1L)
#define MAX_LIMIT 4294967295L

/* Where the files are read from: the real system, or a tree of fixtures when built to try it. */
#ifndef FLOOR_ROOT
#define FLOOR_ROOT ""
#endif

static const char kCgroupRoot[] = "/sys/fs/cgroup";

/* ---- reading -------------------------------------------------------------------------------- */

typedef void (*LineHandler)(char* line, size_t length, void* context);

/* Hands each line of a /proc file to `handle`, without its line feed. A /proc file may come in
   short reads, so it is read until the end; a line longer than the buffer is skipped. Returns 0
   when the file cannot be opened or read. */
static int ForEachLine(const char* path, LineHandler handle, void* context) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buffer[4096];
  size_t held = 0;
  int skipping = 0;
  for (;;) {
    const ssize_t got = read(fd, buffer + held, sizeof buffer - held);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      close(fd);
      return 0;
    }
    if (got == 0) break;
    const size_t end = held + (size_t)got;
    size_t start = 0;
    for (char* feed; (feed = memchr(buffer + start, '\n', end - start)) != NULL;) {
      const size_t length = (size_t)(feed - (buffer + start));
      if (!skipping) handle(buffer + start, length, context);
      skipping = 0;
      start += length + 1;
    }
    held = end - start;
    if (held == sizeof buffer) {
      skipping = 1;
      held = 0;
    } else {
      memmove(buffer, buffer + start, held);
    }
  }
  close(fd);
  if (held > 0 && !skipping) handle(buffer, held, context);
  return 1;
}

/* A control-group file holds one short line, which cgroupfs hands over in a single read.
   Returns its length, or -1 when it cannot be read or does not fit. */
static ssize_t ReadControlFile(const char* directory, const char* name, char* text, size_t size) {
  char path[sizeof FLOOR_ROOT + PATH_MAX + 32];
  const size_t root_length = sizeof FLOOR_ROOT - 1;
  const size_t directory_length = strlen(directory), name_length = strlen(name);
  if (root_length + directory_length + name_length + 2 > sizeof path) return -1;
  memcpy(path, FLOOR_ROOT, root_length);
  memcpy(path + root_length, directory, directory_length);
  path[root_length + directory_length] = '/';
  memcpy(path + root_length + directory_length + 1, name, name_length + 1);
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  ssize_t got;
  do got = read(fd, text, size);
  while (got < 0 && errno == EINTR);
  close(fd);
  return got >= 0 && (size_t)got < size ? got : -1;
}

/* ---- parsing -------------------------------------------------------------------------------- */

/* A decimal 64-bit number, an optional minus sign first, taking the whole of the text. */
static int ParseInt64(const char* text, size_t length, int64_t* value) {
  const int negative = length > 0 && text[0] == '-';
  size_t i = (size_t)negative;
  if (i == length) return 0;
  uint64_t magnitude = 0;
  const uint64_t bound = negative ? (uint64_t)INT64_MAX + 1 : (uint64_t)INT64_MAX;
  for (; i < length; ++i) {
    const unsigned digit = (unsigned)(text[i] - '0');
    if (digit > 9 || magnitude > (bound - digit) / 10) return 0;
    magnitude = magnitude * 10 + digit;
  }
  *value = negative ? (int64_t)(0 - magnitude) : (int64_t)magnitude;
  return 1;
}

/* Trailing line feeds and blanks do not count. */
static size_t Trimmed(const char* text, size_t length) {
  while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == ' ')) --length;
  return length;
}

static int Equals(const char* text, size_t length, const char* word) {
  return strlen(word) == length && memcmp(text, word, length) == 0;
}

/* Whether the comma-separated list holds `word` as one of its items. */
static int ListHolds(const char* list, size_t length, const char* word) {
  for (size_t start = 0; start <= length;) {
    const char* comma = memchr(list + start, ',', length - start);
    const size_t item = comma != NULL ? (size_t)(comma - (list + start)) : length - start;
    if (Equals(list + start, item, word)) return 1;
    start += item + 1;
  }
  return 0;
}

static int IsOctal(char c) { return c >= '0' && c <= '7'; }

/* The kernel writes blanks, tabs, line feeds and backslashes in paths as \ooo; undone in place
   and terminated. */
static void Unescape(char* field, size_t length) {
  size_t out = 0;
  for (size_t i = 0; i < length; ++i) {
    if (field[i] == '\\' && i + 3 < length && IsOctal(field[i + 1]) && IsOctal(field[i + 2]) &&
        IsOctal(field[i + 3])) {
      field[out++] =
          (char)((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
      i += 3;
    } else {
      field[out++] = field[i];
    }
  }
  field[out] = '\0';
}

/* ---- the own group and its mount ------------------------------------------------------------ */

struct Groups {
  char v2[PATH_MAX];     /* the path of the line 0::, "" when there is none */
  char v1_cpu[PATH_MAX]; /* the path of the first line naming the cpu controller */
  int has_v2, has_v1_cpu;
};

static void CopyPath(char* to, const char* from, size_t length, int* has) {
  if (length >= PATH_MAX) return;
  memcpy(to, from, length);
  to[length] = '\0';
  *has = 1;
}

static void TakeGroupLine(char* line, size_t length, void* context) {
  struct Groups* groups = context;
  char* first = memchr(line, ':', length);
  if (first == NULL) return;
  char* second = memchr(first + 1, ':', length - (size_t)(first + 1 - line));
  if (second == NULL) return;
  const char* path = second + 1;
  const size_t path_length = length - (size_t)(path - line);
  const size_t controllers = (size_t)(second - first - 1);
  if (!groups->has_v2 && controllers == 0 && Equals(line, (size_t)(first - line), "0")) {
    CopyPath(groups->v2, path, path_length, &groups->has_v2);
  }
  if (!groups->has_v1_cpu && ListHolds(first + 1, controllers, "cpu")) {
    CopyPath(groups->v1_cpu, path, path_length, &groups->has_v1_cpu);
  }
}

/* The directory of the group `group` under a mount of `root` at `mount_point`; 0 when the group
   lies outside what the mount shows. */
static int GroupDirectory(const char* root, const char* mount_point, const char* group,
                          char directory[PATH_MAX]) {
  const char* relative = group;
  if (strcmp(root, "/") != 0) {
    const size_t root_length = strlen(root);
    if (strncmp(group, root, root_length) != 0) return 0;
    relative += root_length;
    if (*relative != '\0' && *relative != '/') return 0;
  }
  if (strcmp(relative, "/") == 0) relative = "";
  const size_t mount_length = strlen(mount_point), relative_length = strlen(relative);
  if (mount_length + relative_length >= PATH_MAX) return 0;
  memcpy(directory, mount_point, mount_length);
  memcpy(directory + mount_length, relative, relative_length + 1);
  return 1;
}

enum TopKind { kNone, kCgroup2, kTmpfs, kOther };

struct Mounts {
  const struct Groups* groups;
  enum TopKind top; /* what is mounted on top at /sys/fs/cgroup */
  int top_directory_found, v1_directory_found;
  char top_directory[PATH_MAX]; /* the own group under a cgroup2 on top */
  char v1_directory[PATH_MAX];  /* the own group under the first v1 cpu mount that shows it */
};

/* id parent major:minor root mount-point options [optional...] - type source super-options */
static void TakeMountLine(char* line, size_t length, void* context) {
  struct Mounts* mounts = context;
  char* field[3] = {NULL, NULL, NULL}; /* root, mount point, type */
  size_t field_length[3] = {0, 0, 0};
  const char* super_options = NULL;
  size_t super_length = 0;
  size_t index = 0, after_separator = 0;
  for (size_t start = 0;; ++index) {
    const char* blank = memchr(line + start, ' ', length - start);
    const size_t end = blank != NULL ? (size_t)(blank - line) : length;
    char* const text = line + start;
    const size_t text_length = end - start;
    if (after_separator > 0) {
      if (after_separator == 1) field[2] = text, field_length[2] = text_length;
      if (after_separator == 3) {
        super_options = text, super_length = text_length;
        break;
      }
      ++after_separator;
    } else if (index == 3 || index == 4) {
      field[index - 3] = text, field_length[index - 3] = text_length;
    } else if (index >= 6 && Equals(text, text_length, "-")) {
      after_separator = 1;
    }
    if (blank == NULL) return;
    start = end + 1;
  }
  const int is_cgroup = Equals(field[2], field_length[2], "cgroup");
  const int is_cgroup2 = Equals(field[2], field_length[2], "cgroup2");
  const int at_root = Equals(field[1], field_length[1], kCgroupRoot);
  if (!is_cgroup && !is_cgroup2 && !at_root) return;
  const int is_tmpfs = Equals(field[2], field_length[2], "tmpfs");
  Unescape(field[0], field_length[0]);
  Unescape(field[1], field_length[1]);
  const struct Groups* groups = mounts->groups;
  if (at_root) {
    /* The mount on top at /sys/fs/cgroup is the last one listed there. */
    mounts->top = is_cgroup2 ? kCgroup2 : is_tmpfs ? kTmpfs : kOther;
    mounts->top_directory_found =
        is_cgroup2 && groups->has_v2 &&
        GroupDirectory(field[0], field[1], groups->v2, mounts->top_directory);
  }
  if (is_cgroup && !mounts->v1_directory_found && groups->has_v1_cpu &&
      ListHolds(super_options, super_length, "cpu")) {
    mounts->v1_directory_found =
        GroupDirectory(field[0], field[1], groups->v1_cpu, mounts->v1_directory);
  }
}

/* ---- the limit ------------------------------------------------------------------------------ */

/* 1 when the quota is not above the period, else the quotient plus 0.999999999 with the fraction
   cut off, at most 4294967295. */
static long LimitFromQuota(int64_t quota, int64_t period) {
  if (period <= 0) return NO_LIMIT;
  if (quota <= period) return 1;
  const int64_t billion = 1000000000;
  const int64_t smallest_rounding_remainder = period / billion + (period % billion != 0);
  const int64_t limit = quota / period + (quota % period >= smallest_rounding_remainder);
  return limit >= MAX_LIMIT ? MAX_LIMIT : (long)limit;
}

/* cpu.max: "quota period" on the first line; only a quota of "max" means no limit. */
static long LimitV2(const char* directory) {
  char text[64];
  const ssize_t got = ReadControlFile(directory, "cpu.max", text, sizeof text);
  if (got < 0) return NO_LIMIT;
  const char* feed = memchr(text, '\n', (size_t)got);
  const size_t line = feed != NULL ? (size_t)(feed - text) : (size_t)got;
  const char* blank = memchr(text, ' ', line);
  if (blank == NULL) return NO_LIMIT;
  const size_t quota_length = (size_t)(blank - text);
  const char* period_text = blank + 1;
  const size_t period_length = line - quota_length - 1;
  if (memchr(period_text, ' ', period_length) != NULL) return NO_LIMIT;
  if (Equals(text, quota_length, "max")) return NO_LIMIT;
  int64_t quota, period;
  if (!ParseInt64(text, quota_length, &quota) || !ParseInt64(period_text, period_length, &period))
    return NO_LIMIT;
  return LimitFromQuota(quota, period);
}

static int ReadV1Value(const char* directory, const char* name, int64_t* value) {
  char text[64];
  const ssize_t got = ReadControlFile(directory, name, text, sizeof text);
  return got >= 0 && ParseInt64(text, Trimmed(text, (size_t)got), value);
}

/* The v1 files: a quota or period that is not positive means no limit, so with no quota set the
   period is not read at all. */
static long LimitV1(const char* directory) {
  int64_t quota, period;
  if (!ReadV1Value(directory, "cpu.cfs_quota_us", &quota) || quota <= 0) return NO_LIMIT;
  if (!ReadV1Value(directory, "cpu.cfs_period_us", &period) || period <= 0) return NO_LIMIT;
  return LimitFromQuota(quota, period);
}

static long CgroupCpuLimit(void) {
  struct Groups groups;
  groups.has_v2 = groups.has_v1_cpu = 0;
  if (!ForEachLine(FLOOR_ROOT "/proc/self/cgroup", TakeGroupLine, &groups)) return NO_LIMIT;
  struct Mounts mounts;
  mounts.groups = &groups;
  mounts.top = kNone;
  mounts.top_directory_found = mounts.v1_directory_found = 0;
  if (!ForEachLine(FLOOR_ROOT "/proc/self/mountinfo", TakeMountLine, &mounts)) return NO_LIMIT;
  if (mounts.top == kCgroup2 && mounts.top_directory_found) return LimitV2(mounts.top_directory);
  if (mounts.top == kTmpfs && mounts.v1_directory_found) return LimitV1(mounts.v1_directory);
  return NO_LIMIT;
}

long ProcessorCount(void) {
  cpu_set_t allowed;
  long count = sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 0;
  if (count <= 0) {
    /* More CPUs than a 1024-CPU set can hold: count the online ones instead. */
    count = sysconf(_SC_NPROCESSORS_ONLN);
    if (count < 1) count = 1;
  }
  const long limit = CgroupCpuLimit();
  return limit != NO_LIMIT && limit < count ? limit : count;
}
