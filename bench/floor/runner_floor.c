/* The benchmark's runner floor: the least that a runner of the tool does to start it. It runs the
 * tool found beside itself (as hestrovane-run does) with its own arguments, in a process group of
 * the tool's own, and waits for it. It watches nothing and forwards no signal: SIGINT ends it by
 * its default action and leaves the tool's group to whoever sent it. */

#define _GNU_SOURCE
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

static const char kTool[] = "Hestrovane";

static void Fail(const char* what, int error) {
  char message[256];
  int length = snprintf(message, sizeof message, "runner floor: %s: %s\n", what, strerror(error));
  if (length > 0) (void)!write(2, message, (size_t)length);
  abort();
}

int main(int argc, char** argv) {
  (void)argc;
  /* The kernel's link is the resolved path of this program. */
  char path[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - sizeof kTool);
  if (length < 0) Fail("readlink /proc/self/exe", errno);
  path[length] = '\0';
  char* slash = strrchr(path, '/');
  if (slash == NULL) Fail("readlink /proc/self/exe", ENOENT);
  memcpy(slash + 1, kTool, sizeof kTool);

  /* The tool is started as the runner starts it: argv[0] its name, then the command. */
  argv[0] = (char*)kTool;
  extern char** environ;
  volatile int exec_error = 0;
  /* vfork holds this process until the child has executed the tool or given up, so the group
     exists, set from the child alone, before anything here goes on. */
  const pid_t tool = vfork();
  if (tool == 0) {
    if (setpgid(0, 0) != 0) {
      exec_error = errno;
      _exit(127);
    }
    execve(path, argv, environ);
    exec_error = errno;
    _exit(127);
  }
  if (tool < 0) Fail("vfork", errno);
  int status = 0;
  while (waitpid(tool, &status, 0) < 0) {
    if (errno != EINTR) Fail("waitpid", errno);
  }
  if (exec_error != 0) Fail(path, exec_error);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
