#pragma once
// Shared by the benchmarks in the program's real window: CPU time and wake-ups of this process's
// threads and of the processes it started (the web engine's), read from /proc.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace qvbench {

inline std::vector<long> list_pids(const std::string& dir) {
  std::vector<long> out;
  std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
  if (!d) return out;
  while (dirent* e = readdir(d.get())) {
    char* end = nullptr;
    const long v = std::strtol(e->d_name, &end, 10);
    if (end != e->d_name && *end == '\0') out.push_back(v);
  }
  return out;
}

// The fields after the command name of a /proc stat file, or empty.
inline std::vector<std::string> stat_fields(const std::string& path, std::string* comm = nullptr) {
  std::ifstream f(path);
  std::string text((std::istreambuf_iterator<char>(f)), {});
  const auto open = text.find('(');
  const auto close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return {};
  if (comm) *comm = text.substr(open + 1, close - open - 1);
  std::istringstream rest(text.substr(close + 2));
  std::vector<std::string> out;
  for (std::string s; rest >> s;) out.push_back(s);
  return out;
}

// utime + stime from stat_fields, in seconds.
inline double ticks_to_s(const std::vector<std::string>& f) {
  // state is field 3; utime and stime are fields 14 and 15.
  if (f.size() < 13) return 0.0;
  return double(std::stoul(f[11]) + std::stoul(f[12])) / double(sysconf(_SC_CLK_TCK));
}

// The time a thread has run, in seconds, counted by the scheduler to the nanosecond (the stat
// files' ticks are 10 ms: too coarse for a process at rest, and biased towards threads that wake
// on the tick).
inline double run_s(const std::string& task_dir) {
  std::ifstream f(task_dir + "/schedstat");
  unsigned long long ns = 0;
  f >> ns;
  return double(ns) / 1e9;
}

// The times a thread went to sleep of its own accord: each is a wake-up later.
inline long voluntary_switches(const std::string& task_dir) {
  std::ifstream status(task_dir + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("voluntary_ctxt_switches:")) return std::atol(line.c_str() + 24);
  }
  return 0;
}

// A figure over rounds: its median and range.
struct Spread {
  double median = 0, low = 0, high = 0;
};

inline Spread spread(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}

// The value under `key`, or zero when there is none.
template <class T>
T value_in(const std::map<std::string, T>& m, const std::string& key) {
  const auto it = m.find(key);
  return it == m.end() ? T{} : it->second;
}

// VmRSS of a process, in KiB (0 when it is gone).
inline long resident_kib(long pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// The children of this process (the web engine's processes; the tests' web server is left out:
// it is not the program's).
inline std::map<long, std::string> children() {
  std::map<long, std::string> out;
  const long self = getpid();
  for (long pid : list_pids("/proc")) {
    std::string comm;
    const auto f = stat_fields("/proc/" + std::to_string(pid) + "/stat", &comm);
    if (f.size() < 13 || std::stol(f[1]) != self || comm.starts_with("python")) continue;
    out[pid] = comm;
  }
  return out;
}

}  // namespace qvbench
