/* The floor's processor count: the CPUs of the affinity mask, lowered to the CPU quota of the
 * process's own control group. It makes the reads the tool makes (/proc/self/mountinfo and
 * /proc/self/cgroup whole, then the group's quota files, each without waiting) and takes the same
 * decisions, with a plain parser: paths are compared as the kernel writes them, so a control group
 * whose path holds a blank, a tab or a backslash counts as having no limit. */

#define _GNU_SOURCE
#include "processor_count.h"

#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#define NO_LIMIT (-1L)
#define MAX_LIMIT 4294967295L

static const char kCgroupRoot[] = "/sys/fs/cgroup";

/* A busy host writes a long mountinfo; a longer one counts as unreadable. */
static char mountinfo[1 << 20], groups[1 << 16];

/* The whole file, its line feeds made into NULs; the length, or 0 when it cannot be read or
   does not fit. The floor catches no signal, so no read is interrupted. */
static size_t ReadLines(const char* path, char* text, size_t size) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return 0;
  size_t held = 0;
  ssize_t got = 1;
  while (held < size - 1 && (got = read(fd, text + held, size - 1 - held)) > 0) held += (size_t)got;
  close(fd);
  if (got != 0) return 0;
  text[held] = '\0';
  for (char* feed = text; (feed = memchr(feed, '\n', held - (size_t)(feed - text))) != NULL;)
    *feed = '\0';
  return held;
}

/* A control-group file comes whole in one read of a buffer larger than the file. */
static int ReadControlFile(const char* directory, const char* name, char* text, size_t size) {
  char path[PATH_MAX + 32];
  snprintf(path, sizeof path, "%s/%s", directory, name);
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return 0;
  const ssize_t got = read(fd, text, size - 1);
  close(fd);
  if (got < 0) return 0;
  text[got] = '\0';
  return 1;
}

/* Whether the comma-separated list of `length` bytes holds `word` as one of its items. */
static int HoldsItem(const char* list, size_t length, const char* word) {
  const size_t word_length = strlen(word);
  for (const char* item = list; item <= list + length;) {
    const char* end = memchr(item, ',', (size_t)(list + length - item));
    if (end == NULL) end = list + length;
    if ((size_t)(end - item) == word_length && memcmp(item, word, word_length) == 0) return 1;
    item = end + 1;
  }
  return 0;
}

/* The own group's path in /proc/self/cgroup: on the line "0::" (v2), or on the first line whose
   controllers hold cpu (v1); NULL when there is none. */
static const char* OwnGroup(const char* text, size_t length, int v1) {
  for (const char* line = text; line < text + length; line += strlen(line) + 1) {
    const char* first = strchr(line, ':');
    const char* second = first != NULL ? strchr(first + 1, ':') : NULL;
    if (second == NULL) continue;
    if (v1 ? HoldsItem(first + 1, (size_t)(second - first - 1), "cpu") : strncmp(line, "0::", 3) == 0)
      return second + 1;
  }
  return NULL;
}

/* id parent major:minor root mount-point options [optional...] - type source super-options */
struct Mount {
  char root[PATH_MAX], point[PATH_MAX], type[32], options[256];
};

static int ParseMount(const char* line, struct Mount* mount) {
  const char* tail = strstr(line, " - ");
  return tail != NULL && sscanf(line, "%*s %*s %*s %4095s %4095s", mount->root, mount->point) == 2 &&
         sscanf(tail, " - %31s %*s %255s", mount->type, mount->options) == 2;
}

/* The directory of `group` under `mount`; 0 when the group lies outside what the mount shows. */
static int GroupDirectory(const struct Mount* mount, const char* group, char directory[PATH_MAX]) {
  const char* relative = group;
  if (strcmp(mount->root, "/") != 0) {
    const size_t root_length = strlen(mount->root);
    if (strncmp(group, mount->root, root_length) != 0) return 0;
    relative += root_length;
    if (*relative != '\0' && *relative != '/') return 0;
  }
  if (strcmp(relative, "/") == 0) relative = "";
  return snprintf(directory, PATH_MAX, "%s%s", mount->point, relative) < PATH_MAX;
}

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

/* cpu.max: "quota period"; only a quota of "max" means no limit. */
static long LimitV2(const char* directory) {
  char text[64];
  long long quota, period;
  if (!ReadControlFile(directory, "cpu.max", text, sizeof text) ||
      sscanf(text, "%lld %lld", &quota, &period) != 2)
    return NO_LIMIT;
  return LimitFromQuota(quota, period);
}

/* The v1 files: a quota or period that is not positive means no limit, so with no quota set the
   period is not read at all. */
static long LimitV1(const char* directory) {
  char text[64];
  long long quota, period;
  if (!ReadControlFile(directory, "cpu.cfs_quota_us", text, sizeof text) ||
      sscanf(text, "%lld", &quota) != 1 || quota <= 0)
    return NO_LIMIT;
  if (!ReadControlFile(directory, "cpu.cfs_period_us", text, sizeof text) ||
      sscanf(text, "%lld", &period) != 1 || period <= 0)
    return NO_LIMIT;
  return LimitFromQuota(quota, period);
}

static long CgroupCpuLimit(void) {
  const size_t mounts_length = ReadLines("/proc/self/mountinfo", mountinfo, sizeof mountinfo);
  const size_t groups_length = ReadLines("/proc/self/cgroup", groups, sizeof groups);
  if (mounts_length == 0 || groups_length == 0) return NO_LIMIT;
  /* Every line that bears on the limit names a cgroup file system or /sys/fs/cgroup. */
  static struct Mount top, mount;
  int has_top = 0;
  for (const char* line = mountinfo; line < mountinfo + mounts_length; line += strlen(line) + 1) {
    /* The mount on top at /sys/fs/cgroup is the last one listed there. */
    if (strstr(line, "cgroup") != NULL && ParseMount(line, &mount) &&
        strcmp(mount.point, kCgroupRoot) == 0)
      top = mount, has_top = 1;
  }
  char directory[PATH_MAX];
  const int v1 = has_top && strcmp(top.type, "tmpfs") == 0;
  if (!v1 && !(has_top && strcmp(top.type, "cgroup2") == 0)) return NO_LIMIT;
  const char* group = OwnGroup(groups, groups_length, v1);
  if (group == NULL) return NO_LIMIT;
  if (!v1) return GroupDirectory(&top, group, directory) ? LimitV2(directory) : NO_LIMIT;
  /* Under a tmpfs only the first v1 cpu mount that shows the group counts. */
  for (const char* line = mountinfo; line < mountinfo + mounts_length; line += strlen(line) + 1) {
    if (strstr(line, "cgroup") != NULL && ParseMount(line, &mount) &&
        strcmp(mount.type, "cgroup") == 0 &&
        HoldsItem(mount.options, strlen(mount.options), "cpu") &&
        GroupDirectory(&mount, group, directory))
      return LimitV1(directory);
  }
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
