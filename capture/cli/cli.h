#pragma once
// quorvane-capture: the capture library on the command line.
#include <csignal>
#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "capture/backend.h"
#include "capture/result.h"

namespace capture::cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

struct HelpCommand {};
struct ListCommand {};
struct ProbeCommand {
  std::optional<std::uint64_t> ms{};
};
struct RecordCommand {
  std::optional<std::string> target{};
  std::optional<double> seconds{};  // until interrupted when absent
  bool frames = false;
  std::string out{};  // "-" is standard output
};
using Command = std::variant<HelpCommand, ListCommand, ProbeCommand, RecordCommand>;

std::string_view usage();

// Parses the arguments after the program name; the error is a one-line text for the user.
[[nodiscard]] Result<Command> parse_args(std::span<const std::string_view> args);

// Each runs one command against `backend` and returns the process exit code. Results go to
// `out`, messages to `err`.
int run_list(Backend& backend, std::ostream& out, std::ostream& err);
int run_probe(const ProbeCommand& command, Backend& backend, std::ostream& out, std::ostream& err);

// Options of a recording beyond the command line.
struct RecordEnv {
  // Progress line on `err` (carriage-return updated); only when it is a terminal.
  bool progress = false;
  // Set (from a signal handler, say) to end the recording early; the file is still completed.
  const volatile std::sig_atomic_t* interrupted = nullptr;
};

// Records what a page would receive: 16 kHz mono 16-bit samples through the same conversion
// as the frame pump, written as a WAV file or, with `frames`, as frame messages one per line.
int run_record(const RecordCommand& command, Backend& backend, std::ostream& err,
               const RecordEnv& env = {});

}  // namespace capture::cli
