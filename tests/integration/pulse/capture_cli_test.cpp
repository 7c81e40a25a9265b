// quorvane-capture against the real sound server of scripts/test-env.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pulse_fixture.h"

namespace {

using namespace std::chrono_literals;
using qvtest::Player;

const std::string kCli = QV_CAPTURE_CLI;

struct Run {
  // Stays -1 unless the command exits normally.
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the tool through the shell with `args`, capturing both streams.
Run cli(const std::string& args, const std::string& env = "") {
  // popen() gives a pipe for standard output only, so standard error goes through a file that is
  // read after the exit.
  qvtest::TempFile err_file;
  Run r;
  // `env` becomes a shell assignment that holds for this one command. `args` is inserted unquoted,
  // so callers quote paths themselves.
  const std::string command = env + " '" + kCli + "' " + args + " 2>'" + err_file.path() + "'";
  std::unique_ptr<FILE, decltype(&pclose)> pipe(popen(command.c_str(), "r"), &pclose);
  char chunk[4096];
  while (std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe.get())) r.out.append(chunk, n);
  // release() gives up ownership, so the stream is closed once, here, where its exit status can be
  // read.
  const int status = pclose(pipe.release());
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream err(err_file.path());
  r.err.assign(std::istreambuf_iterator<char>(err), {});
  return r;
}

// The samples of frame messages, one JSON array of little-endian bytes per line.
std::vector<float> decode_frames(const std::string& lines, std::size_t* frames) {
  std::vector<float> samples;
  std::istringstream in(lines);
  *frames = 0;
  for (std::string line; std::getline(in, line);) {
    // One line is one frame, and an empty array still counts as one. Text that is not JSON throws
    // and fails the test.
    const auto bytes = nlohmann::json::parse(line).get<std::vector<int>>();
    ++*frames;
    // Writing the bound as i + 1 avoids unsigned underflow on an empty frame and skips an odd last
    // byte.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
      // Low byte first: [0, 64] gives 16384, about 0.5, and [255, 255] gives 65535, which the cast
      // turns into -1.
      const auto v = static_cast<std::int16_t>(bytes[i] | (bytes[i + 1] << 8));
      samples.push_back(float(v) / 32767.0f);
    }
  }
  return samples;
}

TEST(CaptureCli, ListsAndProbesTheServersSinks) {
  Player tone("qv_headset", 44100, qvtest::sine(440.0, 0.5, 44100), 50ms);
  ASSERT_TRUE(tone.ok());
  const auto list = cli("list");
  ASSERT_EQ(list.status, 0) << list.err;
  // ordered_json keeps the keys as the tool wrote them, so the comparison also checks their order.
  const auto targets = nlohmann::ordered_json::parse(list.out);
  EXPECT_EQ(targets.dump(), R"([{"id":"qv_speakers","name":"Speakers","is_default":true},)"
                            R"({"id":"qv_headset","name":"Headset","is_default":false}])");

  // The idle sink may take a while to start rendering: probe until the tone shows.
  nlohmann::json levels;
  ASSERT_TRUE(qvtest::wait_until(
      [&] {
        const auto probe = cli("probe --ms 200");
        if (probe.status != 0) return false;
        levels = nlohmann::json::parse(probe.out);
        // The threshold lies below the tone's amplitude of 0.5 but well above silence; index 1 is
        // the headset, as in the list.
        return levels.size() == 2 && levels[1]["peak"].get<double>() > 0.4;
      },
      6000ms))
      << levels.dump();
  EXPECT_EQ(levels[0]["id"], "qv_speakers");
  // Exactly zero: the tone on the headset must not leak into the other sink.
  EXPECT_EQ(levels[0]["peak"].get<double>(), 0.0);
  EXPECT_EQ(levels[1]["id"], "qv_headset");
}

TEST(CaptureCli, RecordsTheChosenSinkAsFrames) {
  qvtest::HeadsetTone playing(0.5);
  ASSERT_TRUE(playing.ok());
  const auto run = cli("record --target qv_headset --seconds 4 --frames -");
  ASSERT_EQ(run.status, 0) << run.err;
  std::size_t frames = 0;
  const auto samples = decode_frames(run.out, &frames);
  // About one frame every 100 ms; the first ones may be empty while the sink starts.
  EXPECT_GE(frames, 20u);
  // Four seconds at 100 ms are 40 frames, plus one for a partial frame at the end.
  EXPECT_LE(frames, 41u);
  ASSERT_GT(samples.size(), 16000u);
  // The last 16000 samples are one second at 16 kHz, far enough from the start to miss the sink's
  // warm-up.
  const std::vector<float> tail(samples.end() - 16000, samples.end());
  const auto got = qvtest::read_tone(tail, 16000.0);
  EXPECT_NEAR(got.hz, 1000.0, 3.0);
  EXPECT_NEAR(got.amplitude, 0.5, 0.02);

  // The default sink plays silence.
  const auto quiet_run = cli("record --seconds 1 --frames -");
  ASSERT_EQ(quiet_run.status, 0) << quiet_run.err;
  EXPECT_EQ(qvtest::peak_of(decode_frames(quiet_run.out, &frames)), 0.0f);
}

TEST(CaptureCli, RecordsAWaveFile) {
  Player tone("qv_speakers", 48000, qvtest::sine(440.0, 0.5, 48000));
  ASSERT_TRUE(tone.ok());
  qvtest::TempFile wav;
  const auto run = cli("record --seconds 4 '" + wav.path() + "'");
  ASSERT_EQ(run.status, 0) << run.err;
  std::ifstream in(wav.path(), std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  // A plain PCM header takes 44 bytes, with the data size at offset 40. This check protects the
  // read there and the unsigned subtraction below.
  ASSERT_GT(bytes.size(), 44u);
  EXPECT_EQ(bytes.substr(0, 4), "RIFF");
  std::uint32_t data_size = 0;
  std::memcpy(&data_size, bytes.data() + 40, 4);
  // Fails if the header's size field does not match the samples actually written.
  EXPECT_EQ(data_size, bytes.size() - 44);
  std::vector<float> samples;
  for (std::size_t i = 44; i + 1 < bytes.size(); i += 2) {
    std::int16_t v;
    std::memcpy(&v, bytes.data() + i, 2);
    samples.push_back(float(v) / 32767.0f);
  }
  ASSERT_GT(samples.size(), 4000u);
  // A quarter of a second at 16 kHz, again taken from the end.
  const std::vector<float> tail(samples.end() - 4000, samples.end());
  EXPECT_NEAR(qvtest::read_tone(tail, 16000.0).hz, 440.0, 3.0);
}

TEST(CaptureCli, SaysPlainlyWhenNoServerIsThere) {
  for (const char* args : {"list", "probe", "record --seconds 1 -"}) {
    SCOPED_TRACE(args);
    // No socket exists at this path, so the connection fails whatever server the test environment
    // runs.
    const auto run = cli(args, "PULSE_SERVER=unix:/nonexistent/qv/native");
    EXPECT_NE(run.status, 0);
    // The failure may appear on standard error only, so a reader of the output gets no partial
    // data.
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("pa_context_connect failed: Connection refused"), std::string::npos)
        << run.err;
  }
}

}  // namespace
