// Play -> frame-in-page latency of a remote tap: the program's real window, a product page that
// starts a tap with a Channel and notes, on the page's wall clock, when a frame holding a click
// arrives; clicks played into the default sink through a 200 ms media-player buffer.
//
// Runs inside scripts/test-env:  page_latency [--seconds S]
#include <cmath>
#include <cstdio>
#include <string>

#include "click_player.h"
#include "fixture.h"
#include "product_page.h"

namespace {

using namespace std::chrono_literals;
const std::string kHost = std::string("meet.") + QV_APP_BASE;

constexpr const char* kPage = R"(<!doctype html><title>meeting</title><script>
  window.onsets_ = [];
  let high = false;
  window.openChannel = () => new window.__QUORVANE__.Channel((m) => {
    const t = performance.timeOrigin + performance.now();
    for (let i = 0; i + 1 < m.length; i += 2) {
      let v = m[i] | (m[i + 1] << 8);
      if (v >= 32768) v -= 65536;
      const loud = v > 16000;
      if (loud && !high) window.onsets_.push(t);
      high = loud;
    }
  });
</script>)";

}  // namespace

int main(int argc, char** argv) {
  double seconds = 30;
  if (argc == 3 && std::string(argv[1]) == "--seconds") seconds = std::atof(argv[2]);
  auto page = qvbench::open_product_page(QV_APP_BASE, kHost, kPage);
  if (!page) return 1;
  auto& driver = page->driver;

  qvbench::ClickPlayer player("qv_speakers");
  if (!player.ok()) return 1;
  auto start = driver->eval(
      "return await window.__QUORVANE__.invoke('start_remote_tap', {onFrames: openChannel()});");
  if (!start.resolved()) return std::fprintf(stderr, "start_remote_tap failed\n"), 1;
  qvtest::run_loop_for(3s);  // the idle sink settles into the new latency
  driver->eval("window.onsets_ = [];");
  player.take();
  player.clicking(true);
  qvtest::run_loop_for(std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::duration<double>(seconds)));
  player.clicking(false);
  driver->eval("return await window.__QUORVANE__.invoke('stop_remote_tap');");
  qvtest::run_loop_for(300ms);
  auto got = driver->eval("return window.onsets_;", 30s);
  if (!got.resolved()) return std::fprintf(stderr, "no onsets\n"), 1;

  // The page's wall clock against this process's steady clock, taken at one moment.
  const auto steady_now = qvbench::Clock::now();
  const double wall_now_ms =
      std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  std::vector<qvbench::Clock::time_point> onsets;
  for (double t : got.value.get<std::vector<double>>()) {
    onsets.push_back(steady_now + std::chrono::duration_cast<qvbench::Clock::duration>(
                                      std::chrono::duration<double, std::milli>(t - wall_now_ms)));
  }
  const auto played = player.take();
  const auto latencies = qvbench::latencies_ms(played, onsets);
  const auto late =
      std::count_if(latencies.begin(), latencies.end(), [](double ms) { return ms > 130; });
  std::printf(
      "play -> frame in page, %.0f s, %zu of %zu clicks found: p50 %.1f ms, p95 %.1f ms, "
      "max %.1f ms, %td over 130 ms\n",
      seconds, latencies.size(), played.size(), qvbench::percentile(latencies, 0.5),
      qvbench::percentile(latencies, 0.95),
      latencies.empty() ? 0.0 : *std::max_element(latencies.begin(), latencies.end()), late);
  return 0;
}
