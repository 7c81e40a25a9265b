/*
 * Turns command-line arguments into a `Command` and carries out the list, probe and record
 * commands against a `Backend`. `parse_args` picks the command from the first argument, and an
 * `Options` cursor walks the rest until the end or the first error, which is returned as text.
 * Each run function first asks whether the backend is unavailable, then writes results and
 * messages to separate places. A recording starts the capture, opens the `Output`, writes frames
 * as they arrive and completes the file after the capture stops. `Output` remembers a failed
 * write, so the same state ends the loop and decides the exit code.
 */
#include "cli.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "capture/frame.h"
#include "capture/loopback.h"
#include "capture/probe.h"
#include "capture/records_json.h"

namespace capture::cli {
namespace {

constexpr std::string_view kUsage =
    R"(usage: quorvane-capture COMMAND [OPTIONS]

Commands:
  list                  print the playback endpoints that can be captured, as JSON
  probe [--ms N]        watch every endpoint's peak level for N milliseconds
                        (default 1000, limited to 100..5000) and print the peaks as JSON
  record [--target ID] [--seconds S] [--frames] OUT
                        capture an endpoint (ID from `list`; the default one without it) as
                        a page receives it: 16 kHz mono 16-bit. Written to OUT as WAV, or with
                        --frames as the frame messages, one JSON array per line. OUT "-" is
                        standard output. Records for S seconds, or until interrupted.
  help                  print this text
)";

std::string quoted(std::string_view s) {
  return "`" + std::string(s) + "`";
}

// The whole text has to be consumed, so "12x", "+5", "-5" and an empty string are refused, as is a
// number too large for 64 bits. The range is not checked here; `run_probe` passes the value
// through `probe_length`.
Result<std::uint64_t> parse_ms(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return fail("invalid value " + quoted(text) +
                " for --ms: expected a whole number of milliseconds");
  }
  return value;
}

Result<double> parse_seconds(std::string_view text) {
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // std::from_chars also reads "inf" and "nan", hence the finite check. "1e3" is accepted as 1000,
  // while "0" and "-1" fail the last test.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() ||
      !std::isfinite(value) || value <= 0) {
    return fail("invalid value " + quoted(text) +
                " for --seconds: expected a positive number of seconds");
  }
  return value;
}

// Walks the options of one command: "--name value" or "--name=value".
class Options {
 public:
  // Stores only views, so the argument array and its strings have to outlive this object.
  Options(std::string_view command, std::span<const std::string_view> args)
      : command_(command), args_(args) {}

  bool done() const { return i_ >= args_.size(); }
  // Needs `done()` to be false, as do the other members that read the current argument; none of
  // them checks the index.
  std::string_view peek() const { return args_[i_]; }
  // A lone "-" is not an option, which lets `parse_record` take it as the output name.
  bool is_option() const { return peek().size() > 1 && peek().starts_with("-"); }
  // The option's name without an attached value.
  std::string_view name() const { return peek().substr(0, peek().find('=')); }
  // Takes the current option; its value when it takes one.
  Result<std::string_view> take_value() {
    // Moves past one argument for "--ms=200" and two for "--ms 200". The split is at the first
    // '=', so "--target=a=b" gives "a=b". A separate value is taken even if it starts with a dash,
    // and "--ms=" gives an empty value that the number parser refuses.
    const std::string_view arg = args_[i_++];
    const auto eq = arg.find('=');
    if (eq != std::string_view::npos) return arg.substr(eq + 1);
    if (i_ >= args_.size()) return fail("option " + quoted(arg) + " needs a value");
    return args_[i_++];
  }
  Result<void> take_flag() {
    const std::string_view arg = args_[i_++];
    if (arg.find('=') != std::string_view::npos) {
      return fail("option " + quoted(arg.substr(0, arg.find('='))) + " takes no value");
    }
    return {};
  }
  std::string_view take() { return args_[i_++]; }
  std::string unknown() const {
    return "unknown option " + quoted(name()) + " for " + quoted(command_);
  }

 private:
  std::string_view command_;
  std::span<const std::string_view> args_;
  std::size_t i_ = 0;
};

Result<Command> parse_probe(Options& o) {
  ProbeCommand c;
  while (!o.done()) {
    if (!o.is_option()) return fail("unexpected argument " + quoted(o.peek()) + " for `probe`");
    if (o.name() != "--ms") return fail(o.unknown());
    auto value = o.take_value();
    if (!value) return std::unexpected(value.error());
    auto ms = parse_ms(*value);
    if (!ms) return std::unexpected(ms.error());
    // When the option is repeated, the last value wins.
    c.ms = *ms;
  }
  return c;
}

Result<Command> parse_record(Options& o) {
  RecordCommand c;
  bool have_out = false;
  while (!o.done()) {
    // OUT may stand before, between or after the options, but only once.
    if (o.peek() == "-" || !o.is_option()) {
      if (have_out) return fail("unexpected argument " + quoted(o.peek()) + " for `record`");
      c.out = std::string(o.take());
      have_out = true;
      continue;
    }
    // Read before `take_value()` moves the cursor, since `name()` describes whichever argument is
    // current.
    const std::string_view name = o.name();
    if (name == "--target") {
      auto value = o.take_value();
      if (!value) return std::unexpected(value.error());
      c.target = std::string(*value);
    } else if (name == "--seconds") {
      auto value = o.take_value();
      if (!value) return std::unexpected(value.error());
      auto seconds = parse_seconds(*value);
      if (!seconds) return std::unexpected(seconds.error());
      c.seconds = *seconds;
    } else if (name == "--frames") {
      if (auto flag = o.take_flag(); !flag) return std::unexpected(flag.error());
      c.frames = true;
    } else {
      return fail(o.unknown());
    }
  }
  if (!have_out) return fail("`record` needs an output file (OUT, or - for standard output)");
  return c;
}

// Returns true when the backend cannot be used, after printing the reason; the callers then leave
// with the failure code.
bool report_unavailable(Backend& backend, std::ostream& err) {
  if (auto why = backend.unavailable()) {
    err << "quorvane-capture: " << *why << "\n";
    return true;
  }
  return false;
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// Where a recording goes: a file of its own, or standard output (never closed here).
class Output {
 public:
  static Result<Output> open(const std::string& path) {
    // With no owner set, neither `finish()` nor the destructor closes standard output.
    if (path == "-") return Output(stdout, nullptr, "standard output");
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return fail("cannot open " + path + ": " + std::strerror(errno));
    return Output(f, std::unique_ptr<std::FILE, FileCloser>(f), path);
  }

  bool write(const void* data, std::size_t size) {
    if (std::fwrite(data, 1, size, file_) != size) error_ = errno;
    return ok();
  }
  bool ok() const { return error_ == 0; }
  std::string failure() const { return "cannot write " + name_ + ": " + std::strerror(error_); }
  std::FILE* file() const { return file_; }
  // Flushes and, for a file of its own, closes; false (with failure()) when that fails.
  bool finish() {
    // An error from an earlier write is kept, so `failure()` names the first cause and not a later
    // one from flushing or closing.
    if (std::fflush(file_) != 0 && ok()) error_ = errno;
    if (owned_) {
      // Ownership is released before closing, so the deleter cannot close the file a second time
      // and the result of fclose can still be checked.
      std::FILE* f = owned_.release();
      if (std::fclose(f) != 0 && ok()) error_ = errno;
    }
    return ok();
  }

 private:
  Output(std::FILE* file, std::unique_ptr<std::FILE, FileCloser> owned, std::string name)
      : file_(file), owned_(std::move(owned)), name_(std::move(name)) {}

  std::FILE* file_;
  std::unique_ptr<std::FILE, FileCloser> owned_;
  std::string name_;
  int error_ = 0;
};

void put_u32(unsigned char* p, std::uint32_t v) {
  // Shifting gives little-endian order on any host: 0x12345678 is stored as 78 56 34 12.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
void put_u16(unsigned char* p, std::uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}

// The 44-byte header of a 16 kHz mono 16-bit PCM WAV file holding `data_bytes` of samples.
std::array<unsigned char, 44> wav_header(std::uint32_t data_bytes) {
  std::array<unsigned char, 44> h{};
  std::memcpy(h.data(), "RIFF", 4);
  // The RIFF size leaves out the first 8 bytes, so it is the other 36 header bytes plus the
  // samples: 32000 data bytes give 32036. A sum that would overflow stays at the largest value.
  put_u32(h.data() + 4, data_bytes > 0xFFFFFFFFu - 36 ? 0xFFFFFFFFu : 36 + data_bytes);
  std::memcpy(h.data() + 8, "WAVEfmt ", 8);
  put_u32(h.data() + 16, 16);     // format chunk size
  put_u16(h.data() + 20, 1);      // PCM
  put_u16(h.data() + 22, 1);      // mono
  put_u32(h.data() + 24, 16000);  // samples per second
  put_u32(h.data() + 28, 32000);  // bytes per second
  put_u16(h.data() + 32, 2);      // bytes per frame
  put_u16(h.data() + 34, 16);     // bits per sample
  std::memcpy(h.data() + 36, "data", 4);
  put_u32(h.data() + 40, data_bytes);
  return h;
}

}  // namespace

std::string_view usage() {
  return kUsage;
}

Result<Command> parse_args(std::span<const std::string_view> args) {
  if (args.empty()) return fail("missing command");
  const std::string_view command = args[0];
  Options options(command, args.subspan(1));
  // Any arguments after a help command are ignored.
  if (command == "help" || command == "--help" || command == "-h") return HelpCommand{};
  if (command == "list") {
    if (!options.done()) return fail("`list` takes no arguments");
    return ListCommand{};
  }
  if (command == "probe") return parse_probe(options);
  if (command == "record") return parse_record(options);
  return fail("unknown command " + quoted(command));
}

int run_list(Backend& backend, std::ostream& out, std::ostream& err) {
  if (report_unavailable(backend, err)) return kExitFailure;
  out << targets_json(list_endpoints(backend)).dump(2) << "\n";
  return kExitOk;
}

int run_probe(const ProbeCommand& command, Backend& backend, std::ostream& out, std::ostream& err) {
  if (report_unavailable(backend, err)) return kExitFailure;
  out << levels_json(probe_levels(backend, probe_length(command.ms))).dump(2) << "\n";
  return kExitOk;
}

int run_record(const RecordCommand& command, Backend& backend, std::ostream& err,
               const RecordEnv& env) {
  if (report_unavailable(backend, err)) return kExitFailure;
  // Shared with the capture; the frame cycles below drain it.
  auto buffer = std::make_shared<SampleBuffer>();
  auto capture = LoopbackCapture::start(backend, command.target, buffer);
  if (!capture) {
    err << "quorvane-capture: capture failed: " << capture.error() << "\n";
    return kExitFailure;
  }
  // Opened once the capture runs, so that a capture that fails leaves no file behind.
  auto output = Output::open(command.out);
  if (!output) {
    err << "quorvane-capture: " << output.error() << "\n";
    return kExitFailure;
  }
  // The header is rewritten with the real sizes at the end where the output can seek; a
  // stream keeps the "unknown length" sizes.
  if (!command.frames) {
    // The largest value ends up in both size fields and marks the length as unknown.
    const auto header = wav_header(0xFFFFFFFFu);
    output->write(header.data(), header.size());
  }

  using Clock = std::chrono::steady_clock;
  const auto begin = Clock::now();
  const auto limit = command.seconds
                         ? std::optional(std::chrono::duration<double>(*command.seconds))
                         : std::nullopt;
  std::uint64_t samples = 0;
  std::vector<unsigned char> bytes;
  // Runs once per frame cycle, so it also redraws the progress line. The time limit is only
  // noticed here, and the cycle that notices it still drains and writes its samples, so a
  // recording can run slightly past S seconds.
  const auto stop_requested = [&] {
    const std::chrono::duration<double> elapsed = Clock::now() - begin;
    if (env.progress) {
      char line[96];
      std::snprintf(line, sizeof line, "\rrecording %.1f s, %llu samples at 16 kHz (source %g Hz)",
                    elapsed.count(), static_cast<unsigned long long>(samples),
                    capture->sample_rate());
      err << line << std::flush;
    }
    return !output->ok() || (env.interrupted && *env.interrupted) || (limit && elapsed >= *limit);
  };
  // `pcm` is only valid during the call, so it is written out at once. The running count later
  // gives the data size in the header.
  const auto on_frame = [&](std::span<const std::int16_t> pcm) {
    samples += pcm.size();
    if (command.frames) {
      std::string line = encode_frame(pcm);
      line += '\n';
      output->write(line.data(), line.size());
      return;
    }
    bytes.resize(pcm.size() * 2);
    for (std::size_t i = 0; i < pcm.size(); ++i) {
      // The cast keeps the two's complement bits: -2 becomes 0xFFFE and is stored as FE FF.
      put_u16(bytes.data() + 2 * i, static_cast<std::uint16_t>(pcm[i]));
    }
    output->write(bytes.data(), bytes.size());
  };
  run_frame_cycles(stop_requested, *buffer, capture->sample_rate(), on_frame);
  // The last drain has already happened inside the frame cycles, so stopping here does not cut off
  // the end.
  capture->stop();
  if (env.progress) err << "\n";

  // Seeking fails on a pipe, which leaves the first header in place. Otherwise the new header
  // covers exactly the same 44 bytes.
  if (!command.frames && output->ok() && std::fseek(output->file(), 0, SEEK_SET) == 0) {
    // Counted in 64 bits because the WAV field is narrower: at 32000 bytes per second it fills
    // after about 37 hours, and the size is then held at its maximum.
    const std::uint64_t data = samples * 2;
    const auto header =
        wav_header(data > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(data));
    output->write(header.data(), header.size());
  }
  // Buffered data may only fail to reach the disk at this point, so success is not reported before
  // it.
  if (!output->finish()) {
    err << "quorvane-capture: " << output->failure() << "\n";
    return kExitFailure;
  }
  return kExitOk;
}

}  // namespace capture::cli
