#pragma once
// Small helpers the benchmarks share for their figures.

#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace bench {

// The middle value (the upper one of an even count); the samples are taken by value.
inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Resident set of a process in KiB, or 0.
inline double rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6));
  }
  return 0;
}

// The memory that a group of processes holds, in KiB: their proportional set (PSS) apart from
// shared memory, plus every memory file (memfd) they hold open or mapped, counted once each with
// all of its pages. PSS alone misses a memory file that is open but not mapped, and counts one
// that two processes map half in each.
inline double memory_kib(const std::vector<pid_t>& pids) {
  namespace fs = std::filesystem;
  double kib = 0;
  std::set<ino_t> seen;
  auto count_file = [&](const fs::path& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && seen.insert(st.st_ino).second) kib += static_cast<double>(st.st_blocks) / 2;
  };
  for (const pid_t pid : pids) {
    const fs::path proc = "/proc/" + std::to_string(pid);
    std::ifstream rollup(proc / "smaps_rollup");
    std::string line;
    while (std::getline(rollup, line)) {
      if (line.rfind("Pss_Anon:", 0) == 0 || line.rfind("Pss_File:", 0) == 0) {
        kib += std::stod(line.substr(line.find(':') + 1));
      }
    }
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator(proc / "fd", ec)) {
      if (fs::read_symlink(fd.path(), ec).string().rfind("/memfd:", 0) == 0) count_file(fd.path());
    }
    std::ifstream maps(proc / "maps");
    while (std::getline(maps, line)) {
      if (line.find("/memfd:") == std::string::npos) continue;
      count_file(proc / "map_files" / line.substr(0, line.find(' ')));
    }
  }
  return kib;
}

}  // namespace bench
