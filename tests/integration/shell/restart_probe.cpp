// A small shell application for the restart test. Each start counts itself in DIR/count; the
// first start's page asks for a restart, the second's ends the process with 5. Every start
// writes the code its loop ended with to DIR/exit<N> and the file it runs from to DIR/exe<N>.
// With --replace-self, the first start replaces its own file first, as a package upgrade does.
//   restart_probe DIR [--replace-self]
#include <filesystem>
#include <fstream>
#include <string>

#include "shell/shell.h"

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) return 2;
  const std::filesystem::path dir = argv[1];
  const bool replace_self = argc == 3 && std::string(argv[2]) == "--replace-self";
  int count = 0;
  std::ifstream(dir / "count") >> count;
  ++count;
  std::ofstream(dir / "count", std::ios::trunc) << count;
  std::ofstream(dir / ("exe" + std::to_string(count)))
      << std::filesystem::read_symlink("/proc/self/exe").string();
  if (replace_self && count == 1) {
    // A new file renamed over the running one: the kernel now names this image "(deleted)".
    const auto self = std::filesystem::read_symlink("/proc/self/exe");
    const auto fresh = self.string() + ".new";
    std::filesystem::copy_file(self, fresh);
    std::filesystem::rename(fresh, self);
  }

  const std::string call =
      count == 1 ? "invoke('process.restart')" : "invoke('process.exit', {code: 5})";
  const std::string page = "<!doctype html><script>window.__SHELL__." + call + ";</script>";
  shell::Builder builder;
  builder.facility(shell::process_facility());
  shell::Config config;
  config.info = {"Probe", "1.0.0", "com.quorvane.probe", "unknown"};
  config.windows.push_back({.label = "main", .title = "probe", .url = "index.html"});
  config.assets = [page](std::string_view) {
    return std::optional(shell::Asset{page, "text/html"});
  };
  config.access = [](std::string_view, std::string_view label, std::string_view origin) {
    return label == "main" && origin == "shell://app";
  };
  config.data_dir = dir / ("data" + std::to_string(count));
  config.cache_dir = dir / ("cache" + std::to_string(count));
  auto app = std::move(builder).build(std::move(config));
  if (!app) return 3;
  auto code = (*app)->run();
  if (!code) return 4;
  std::ofstream(dir / ("exit" + std::to_string(count))) << *code;
  return *code;
}
