// quorvane-capture: lists, probes and records playback endpoints with the capture library.
#include <unistd.h>

#include <csignal>
#include <iostream>
#include <string_view>
#include <vector>

#include "cli.h"

namespace {

// A type that a signal handler may write. `run_record` reads it through a pointer in each cycle,
// so the handler does nothing but set it.
volatile std::sig_atomic_t interrupted = 0;

extern "C" void on_signal(int) {
  interrupted = 1;
}

// Inherits the call operator of each lambda, so std::visit selects one by the type of the command
// held.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace

int main(int argc, char** argv) {
  using namespace capture::cli;
  // Views into argv, skipping the program name; argv stays valid throughout main.
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  auto command = parse_args(args);
  if (!command) {
    std::cerr << "quorvane-capture: " << command.error() << "\n\n" << usage();
    return kExitUsage;
  }
  capture::Backend& backend = capture::system_backend();
  return std::visit(
      Overloaded{
          [](const HelpCommand&) {
            std::cout << usage();
            return kExitOk;
          },
          [&](const ListCommand&) { return run_list(backend, std::cout, std::cerr); },
          [&](const ProbeCommand& c) { return run_probe(c, backend, std::cout, std::cerr); },
          [&](const RecordCommand& c) {
            // Ctrl-C ends the recording cleanly; a closed pipe shows up as a write error.
            std::signal(SIGINT, on_signal);
            std::signal(SIGTERM, on_signal);
#ifdef SIGPIPE
            // By default this signal would kill the process before `Output` could record the error
            // and end the loop.
            std::signal(SIGPIPE, SIG_IGN);
#endif
            RecordEnv env;
            // Progress goes to standard error because standard output may carry the recording
            // itself.
            env.progress = isatty(STDERR_FILENO) != 0;
            env.interrupted = &interrupted;
            return run_record(c, backend, std::cerr, env);
          },
      },
      *command);
}
