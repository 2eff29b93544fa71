// Looks into /proc for the members of a process group.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace vey::testing {

// Whether any process of the group is alive (zombies left to a parent that
// never reaps them do not count).
inline bool group_alive(pid_t pgid) {
  DIR* d = opendir("/proc");
  if (!d) return false;
  bool alive = false;
  while (dirent* e = readdir(d)) {
    std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    if (!f || !std::getline(f, line)) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    long ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp == pgid && state != 'Z') alive = true;
  }
  closedir(d);
  return alive;
}

// Whether the group is gone within `ceiling`: a killed process ends a moment
// after its signal, later on a machine busy with other work.
inline bool group_ends(pid_t pgid, std::chrono::milliseconds ceiling = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + ceiling;
  while (group_alive(pgid)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace vey::testing
