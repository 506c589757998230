// The process entry of the one executable: the process-wide set-up, then the
// program that the name it was started by chooses. The choice is made here
// once; neither program learns which name was used, so the tool behaves
// alike under every name it is run by (the launcher and the runner start it
// as "Hestrovane", a user may run it through any link or copy).
#include <string>
#include <vector>

#include "platform/failure.h"
#include "platform/line_output.h"
#include "platform/locale_rules.h"
#include "program.h"
#include "program_name.h"
#include "runner/entry.h"

int main(int argc, char** argv) {
  namespace platform = hestrovane::platform;
  // A reader that has gone away must show as EPIPE, not end the process.
  platform::IgnoreBrokenPipe();
  char** const first = argv + (argc > 0 ? 1 : 0);
  char** const end = argv + (argc > 0 ? argc : 0);
  if (argc > 0 && hestrovane::ProgramFor(argv[0]) == hestrovane::ProgramKind::kRunner) {
    return hestrovane::runner::RunnerMain(std::vector<std::string>(first, end));
  }

  platform::InstallFailureReport();
  platform::CallScope scope(__PRETTY_FUNCTION__);
  Program::Arguments args;
  args.reserve(static_cast<size_t>(end - first));
  for (char** arg = first; arg != end; ++arg) args.push_back(platform::DecodeUtf8(*arg));
  return Program::Main(args);
}
