#pragma once
// A tiny Debian package built by the tests, installed and purged again.
#include <cstdlib>

#include "../../unit/update/support.h"
#include "update/deb_install.h"

namespace update_test {

// Runs a command line of the test's own making (a Linux shell line); fails the test when it fails.
inline void run(const std::string& command) {
  const int rc = std::system((command + " >/dev/null 2>&1").c_str());
  ASSERT_EQ(rc, 0) << command;
}

inline std::string quoted(const fs::path& p) {
  return "'" + p.string() + "'";
}

inline constexpr const char* kProbe = "qv-update-probe";

// "install ok installed <version>", or empty when not installed.
inline std::string probe_status() {
  auto runner = update::make_process_runner();
  auto r = runner->run({"/usr/bin/dpkg-query", "-W", "-f=${Status} ${Version}", kProbe});
  return r && r->exit_code == 0 && r->output.starts_with("install ok") ? r->output : "";
}

inline void purge_probe() {
  auto runner = update::make_process_runner();
  (void)runner->run({"/usr/bin/dpkg", "--purge", kProbe});
}

// Builds qv-update-probe_<version>.deb in `dir` and answers its path.
inline fs::path build_probe_file(const fs::path& dir, const std::string& version,
                                 const std::string& depends = "") {
  const auto root = dir / ("root-" + version);
  fs::create_directories(root / "DEBIAN");
  fs::create_directories(root / "usr/share" / kProbe);
  write_file(root / "DEBIAN/control",
             std::string("Package: ") + kProbe + "\nVersion: " + version +
                 "\nArchitecture: all\nMaintainer: Tests <t@example.com>\n" +
                 (depends.empty() ? "" : "Depends: " + depends + "\n") +
                 "Description: updater test package\n");
  write_file(root / "usr/share" / kProbe / "version", version);
  const auto deb = dir / (std::string(kProbe) + "_" + version + ".deb");
  run("dpkg-deb --build --root-owner-group " + quoted(root) + " " + quoted(deb));
  return deb;
}

// The same, answering the package's bytes.
inline std::vector<std::uint8_t> build_probe(const fs::path& dir, const std::string& version,
                                             const std::string& depends = "") {
  return read_file(build_probe_file(dir, version, depends));
}

}  // namespace update_test
