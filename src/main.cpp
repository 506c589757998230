// The process entry of launcher and worker alike: the process-wide set-up,
// then Program::Main with the arguments decoded.
#include "platform/failure.h"
#include "platform/line_output.h"
#include "platform/locale_rules.h"
#include "program.h"

int main(int argc, char** argv) {
  namespace platform = hestrovane::platform;
  // A reader that has gone away must show as EPIPE, not end the process.
  platform::IgnoreBrokenPipe();
  platform::InstallFailureReport();
  platform::CallScope scope(__PRETTY_FUNCTION__);

  Program::Arguments args;
  args.reserve(static_cast<size_t>(argc > 0 ? argc - 1 : 0));
  for (int i = 1; i < argc; ++i) args.push_back(platform::DecodeUtf8(argv[i]));
  return Program::Main(args);
}
