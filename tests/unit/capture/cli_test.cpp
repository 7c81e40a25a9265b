/*
 * Tests the command line from its arguments to the bytes a recording leaves on disk. The CliArgs
 * tests give argument lists to parse_args and look at the error text or at the command that comes
 * back. The CliRun and CliRecord tests skip the parser: they fill in the command structs
 * themselves, pass them with a fake backend and string streams to the run functions, and compare
 * exit codes, messages and files. Recordings go to a directory that is made before each CliRecord
 * test and removed after it.
 */
#include "cli.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "capture/frame.h"
#include "qvtest/fake_backend.h"

namespace capture::cli {
namespace {

using qvtest::FakeBackend;

// Lets a test write the arguments as a braced list. The vector lasts only for the call, but its
// views point at string literals, which outlive it.
Result<Command> parse(std::initializer_list<std::string_view> args) {
  const std::vector<std::string_view> v(args);
  return parse_args(v);
}

TEST(CliArgs, Errors) {
  struct Case {
    std::vector<std::string_view> args;
    const char* want;
  };
  // Some rows fix which complaint wins: `record --target` lacks both a value and an output file,
  // and the missing value is reported. Numbers must fill the whole value, so `12x` fails, and nan
  // and inf are refused although common float parsers accept them.
  const Case cases[] = {
      {{}, "missing command"},
      {{"lsit"}, "unknown command `lsit`"},
      {{"list", "--ms", "5"}, "`list` takes no arguments"},
      {{"probe", "--ms"}, "option `--ms` needs a value"},
      {{"probe", "--ms", "abc"},
       "invalid value `abc` for --ms: expected a whole number of milliseconds"},
      {{"probe", "--ms=-5"},
       "invalid value `-5` for --ms: expected a whole number of milliseconds"},
      {{"probe", "--ms", "12x"},
       "invalid value `12x` for --ms: expected a whole number of milliseconds"},
      {{"probe", "--seconds", "1"}, "unknown option `--seconds` for `probe`"},
      {{"probe", "500"}, "unexpected argument `500` for `probe`"},
      {{"record"}, "`record` needs an output file (OUT, or - for standard output)"},
      {{"record", "--frames"}, "`record` needs an output file (OUT, or - for standard output)"},
      {{"record", "a.wav", "b.wav"}, "unexpected argument `b.wav` for `record`"},
      {{"record", "--target"}, "option `--target` needs a value"},
      {{"record", "--seconds", "0", "a.wav"},
       "invalid value `0` for --seconds: expected a positive number of seconds"},
      {{"record", "--seconds", "-1", "a.wav"},
       "invalid value `-1` for --seconds: expected a positive number of seconds"},
      {{"record", "--seconds", "nan", "a.wav"},
       "invalid value `nan` for --seconds: expected a positive number of seconds"},
      {{"record", "--seconds", "inf", "a.wav"},
       "invalid value `inf` for --seconds: expected a positive number of seconds"},
      {{"record", "--frames=yes", "a.wav"}, "option `--frames` takes no value"},
      {{"record", "--verbose", "a.wav"}, "unknown option `--verbose` for `record`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    const auto got = parse_args(c.args);
    // Stops here when parsing succeeded, since there is then no error to compare.
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.want);
  }
}

TEST(CliArgs, Commands) {
  EXPECT_TRUE(std::holds_alternative<ListCommand>(*parse({"list"})));
  EXPECT_TRUE(std::holds_alternative<HelpCommand>(*parse({"--help"})));
  // An absent --ms stays nullopt and is distinct from an explicit 0, which the parser hands on as
  // it is.
  EXPECT_EQ(std::get<ProbeCommand>(*parse({"probe"})).ms, std::nullopt);
  EXPECT_EQ(std::get<ProbeCommand>(*parse({"probe", "--ms", "250"})).ms, 250u);
  EXPECT_EQ(std::get<ProbeCommand>(*parse({"probe", "--ms=0"})).ms, 0u);

  const auto record = std::get<RecordCommand>(
      *parse({"record", "--target", "sink.monitor", "--seconds", "2.5", "--frames", "-"}));
  EXPECT_EQ(record.target, "sink.monitor");
  EXPECT_EQ(record.seconds, 2.5);
  EXPECT_TRUE(record.frames);
  // A lone - is taken as the output, not as an unknown option.
  EXPECT_EQ(record.out, "-");

  const auto plain = std::get<RecordCommand>(*parse({"record", "out.wav", "--target="}));
  EXPECT_EQ(plain.target, "");  // an empty id is passed on; the backend falls back
  EXPECT_EQ(plain.seconds, std::nullopt);
  EXPECT_FALSE(plain.frames);
  EXPECT_EQ(plain.out, "out.wav");
}

// Reports a reason for being unavailable; the commands are expected to print that text and fail
// without opening a stream.
class NoBackend : public FakeBackend {
 public:
  std::optional<std::string> unavailable() const override { return "no sound here"; }
};

TEST(CliRun, ListAndProbePrintJsonInKeyOrder) {
  FakeBackend backend;
  backend.targets = {{"alsa.out", "Speakers", true}, {"hdmi", "System output", false}};
  backend.levels = {{"alsa.out", 0.5f}};
  std::ostringstream out, err;
  EXPECT_EQ(run_list(backend, out, err), kExitOk);
  // ordered_json keeps the keys as they were printed. The plain json type sorts them, which would
  // hide a wrong order.
  const auto listed = nlohmann::ordered_json::parse(out.str());
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].dump(), R"({"id":"alsa.out","name":"Speakers","is_default":true})");
  // Empties the stream, because the probe's output would otherwise follow the list's and the two
  // would not parse as one document.
  out.str("");
  EXPECT_EQ(run_probe({.ms = 0}, backend, out, err), kExitOk);
  EXPECT_EQ(nlohmann::ordered_json::parse(out.str()).dump(), R"([{"id":"alsa.out","peak":0.5}])");
  // The 0 ms asked for reaches the backend as 100 ms, so the lower limit is applied in run_probe
  // and not in the parser.
  EXPECT_EQ(backend.probed_length, std::chrono::milliseconds(100));
  EXPECT_EQ(err.str(), "");
}

TEST(CliRun, NoBackendSaysSoAndFails) {
  NoBackend backend;
  std::ostringstream out, err;
  EXPECT_EQ(run_list(backend, out, err), kExitFailure);
  EXPECT_EQ(run_probe({}, backend, out, err), kExitFailure);
  // The path cannot be opened either, so the message expected below also shows that the backend is
  // checked before the file.
  EXPECT_EQ(run_record({.out = "/nonexistent/x.wav"}, backend, err), kExitFailure);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(),
            "quorvane-capture: no sound here\n"
            "quorvane-capture: no sound here\n"
            "quorvane-capture: no sound here\n");
  EXPECT_EQ(backend.opens, 0);
}

class CliRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep tests that run at the same time out of each other's
    // files.
    dir_ = std::filesystem::temp_directory_path() /
           ("qv-cli-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string path(const char* name) const { return (dir_ / name).string(); }
  static std::string read(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    // The empty braces make the end-of-stream iterator. A file that cannot be opened reads as an
    // empty string, so callers check the size before they index.
    return {std::istreambuf_iterator<char>(f), {}};
  }
  static std::uint32_t u32(const std::string& s, std::size_t at) {
    std::uint32_t v = 0;
    // Goes from the highest byte down to read little-endian: 80 3E 00 00 gives 0x3E80 = 16000. The
    // cast keeps bytes above 0x7F from being sign-extended. The caller makes sure that four bytes
    // exist at `at`.
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(s[at + i]);
    return v;
  }

  std::filesystem::path dir_;
  FakeBackend backend;
};

TEST_F(CliRecord, WritesWavAsAPageWouldReceiveIt) {
  backend.rate = 48000.0;
  backend.packet = {0.25f, 0.75f, 0.25f, 0.75f, 0.25f, 0.75f};  // stereo, mean 0.5
  std::ostringstream err;
  RecordCommand c{.target = "sink-2", .seconds = 0.3, .frames = false, .out = path("a.wav")};
  ASSERT_EQ(run_record(c, backend, err), kExitOk) << err.str();
  EXPECT_EQ(err.str(), "");  // no progress line off a terminal
  EXPECT_EQ(backend.last_target(), "sink-2");
  EXPECT_EQ(backend.streams_alive, 0);
  const std::string wav = read(c.out);
  ASSERT_GT(wav.size(), 44u);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  // The RIFF size leaves out its own 8 bytes, and the data size further down leaves out the
  // 44-byte header. Both must match the finished file.
  EXPECT_EQ(u32(wav, 4), wav.size() - 8);
  EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(u32(wav, 24), 16000u);
  // Bytes per second: 16000 samples of 2 bytes on one channel.
  EXPECT_EQ(u32(wav, 28), 32000u);
  EXPECT_EQ(wav.substr(36, 4), "data");
  EXPECT_EQ(u32(wav, 40), wav.size() - 44);
  EXPECT_EQ(wav.size() % 2, 0u);
  for (std::size_t i = 44; i < wav.size(); i += 2) {
    // 16383 = 0x3FFF, little-endian
    ASSERT_EQ(static_cast<unsigned char>(wav[i]), 0xFF) << i;
    ASSERT_EQ(static_cast<unsigned char>(wav[i + 1]), 0x3F) << i;
  }
}

TEST_F(CliRecord, FramesOnePerLine) {
  // Mono at the output rate needs neither mixing nor resampling, so the packet's pattern can be
  // followed sample by sample.
  backend.rate = 16000.0;
  backend.channels = 1;
  backend.packet = {1.0f, -1.0f, 0.0f};
  std::ostringstream err;
  RecordCommand c{.seconds = 0.25, .frames = true, .out = path("frames.txt")};
  ASSERT_EQ(run_record(c, backend, err), kExitOk) << err.str();
  std::istringstream lines(read(c.out));
  std::vector<std::int16_t> samples;
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    const auto bytes = nlohmann::json::parse(line);
    ASSERT_TRUE(bytes.is_array());
    ASSERT_EQ(bytes.size() % 2, 0u);
    EXPECT_EQ(line.find(' '), std::string::npos);
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
      // Joins the low byte and then the high byte: 1 and 128 give 0x8001, which is -32767 as a
      // signed value.
      samples.push_back(
          static_cast<std::int16_t>(bytes[i].get<unsigned>() | bytes[i + 1].get<unsigned>() << 8));
    }
  }
  EXPECT_GE(count, 1);
  ASSERT_FALSE(samples.empty());
  const std::int16_t pattern[] = {32767, -32767, 0};
  // The pattern runs on across line ends, so a sample lost or doubled between two frames would
  // shift everything after it.
  for (std::size_t i = 0; i < samples.size(); ++i) ASSERT_EQ(samples[i], pattern[i % 3]) << i;
}

TEST_F(CliRecord, FailuresAreReportedPlainly) {
  backend.fail_text = "expected 32-bit float mix format, got 16-bit";
  std::ostringstream err;
  EXPECT_EQ(run_record({.seconds = 1, .out = path("x.wav")}, backend, err), kExitFailure);
  EXPECT_EQ(err.str(),
            "quorvane-capture: capture failed: expected 32-bit float mix format, got 16-bit\n");
  // A capture that could not start leaves no file behind, not even an empty one.
  EXPECT_FALSE(std::filesystem::exists(path("x.wav")));

  // Lets the backend work again, so that the output path is the only thing left to fail.
  backend.fail_text.reset();
  err.str("");
  EXPECT_EQ(run_record({.seconds = 1, .out = path("missing/dir/x.wav")}, backend, err),
            kExitFailure);
  EXPECT_EQ(err.str(), "quorvane-capture: cannot open " + path("missing/dir/x.wav") +
                           ": No such file or directory\n");
  EXPECT_EQ(backend.streams_alive, 0);
}

TEST_F(CliRecord, InterruptEndsTheRecordingWithACompleteFile) {
  // The flag is set before the start and no length is given, so the flag is what ends the
  // recording. The file may hold no samples, yet its header must be whole and state the right data
  // size.
  volatile std::sig_atomic_t interrupted = 1;
  std::ostringstream err;
  RecordEnv env;
  env.interrupted = &interrupted;
  EXPECT_EQ(run_record({.out = path("i.wav")}, backend, err, env), kExitOk);
  const std::string wav = read(path("i.wav"));
  ASSERT_GE(wav.size(), 44u);
  EXPECT_EQ(u32(wav, 40), wav.size() - 44);
}

}  // namespace
}  // namespace capture::cli
