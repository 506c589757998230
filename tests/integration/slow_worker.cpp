// A stand-in for the tool's worker that does less work per CPU-second: run
// as "Hestrovane core I" for the one CPU that its environment names, it pins
// itself there and turns a loop that reads 32 bytes of /dev/urandom, as the
// worker does, and then spins; for any other command it becomes the real
// tool, whose path its environment gives. The runner then sees a CPU that
// computes slower than its siblings.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  const char* slow = std::getenv("HESTROVANE_SLOW_CPU");
  const char* tool = std::getenv("HESTROVANE_REAL_TOOL");
  if (argc == 3 && std::strcmp(argv[1], "core") == 0 && slow != nullptr &&
      std::strcmp(argv[2], slow) == 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(static_cast<size_t>(std::atoi(slow)), &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0) return 70;
    const int random = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    char seed[32];
    for (;;) {
      if (read(random, seed, sizeof seed) < 0) return 71;
      for (int spin = 0; spin < 20000; ++spin) asm volatile("");
    }
  }
  if (tool == nullptr) return 72;
  execv(tool, argv);
  return 73;
}
