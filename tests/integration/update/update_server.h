#pragma once
// The local update service (update_server.py) as a test fixture: started in the constructor,
// stopped in the destructor. Under wine the service runs as a native process beside the test
// (see support.h) and is told to stop through a file in its folder.
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "../../unit/update/support.h"

#ifndef _WIN32
extern char** environ;
#endif

namespace update_test {

class UpdateServer {
 public:
#ifdef _WIN32
  UpdateServer() {
    // QV_UPDATE_SERVER is a host path already.
    std::string line = std::string("Z:\\usr\\bin\\python3 \"") + QV_UPDATE_SERVER + "\" \"" +
                       tool_path(dir.path) + "\" --stop-file";
    std::wstring wide(line.begin(), line.end());  // ASCII: the tests' own paths
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, wide.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                        nullptr, &startup, &process)) {
      throw std::runtime_error("cannot start the update server: " + line);
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    wait_ready();
  }
  ~UpdateServer() {
    write_file(dir.path / "stop", "");
    // The service sees the file within a tenth of a second; the folder goes with TempDir.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
#else
  UpdateServer() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    stdin_ = fds[1];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    const std::string script = QV_UPDATE_SERVER;
    const std::string dir_arg = dir.path.string();
    char* argv[] = {const_cast<char*>("python3"), const_cast<char*>(script.c_str()),
                    const_cast<char*>(dir_arg.c_str()), nullptr};
    const int rc = ::posix_spawnp(&pid_, "python3", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[0]);
    if (rc != 0) throw std::runtime_error("cannot start the update server");
    wait_ready();
  }
  ~UpdateServer() {
    ::close(stdin_);  // the server ends when its input closes
    int status = 0;
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
#endif
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  std::string https(const std::string& path) const {
    return "https://localhost:" + std::to_string(https_port) + path;
  }
  std::string http(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(http_port) + path;
  }
  // Replaces the routes table (see update_server.py).
  void routes(const nlohmann::json& table) const {
    write_file(dir.path / "routes.json.tmp", table.dump());
    fs::rename(dir.path / "routes.json.tmp", dir.path / "routes.json");
  }
  // Puts a file the routes may serve.
  void put(const std::string& name, std::string_view data) const {
    write_file(dir.path / name, data);
  }
  // The requests seen so far.
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    std::istringstream in(read_text(dir.path / "requests.jsonl"));
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  TempDir dir;
  int https_port = 0;
  int https_port2 = 0;  // the same service as another origin
  int http_port = 0;
  fs::path ca;

 private:
  void wait_ready() {
    const auto ready = dir.path / "ready.json";
    for (int i = 0; i < 300 && !fs::exists(ready); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!fs::exists(ready)) throw std::runtime_error("the update server did not start");
    const auto info = nlohmann::json::parse(read_text(ready));
    https_port = info["https_port"];
    https_port2 = info["https_port2"];
    http_port = info["http_port"];
    ca = dir.path / "ca.pem";  // the service names it by its own (host) path
  }

#ifndef _WIN32
  pid_t pid_ = 0;
  int stdin_ = -1;
#endif
};

}  // namespace update_test
