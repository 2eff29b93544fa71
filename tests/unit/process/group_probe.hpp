// Looks into /proc for the members of a process group.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <fstream>
#include <sstream>
#include <string>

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

}  // namespace vey::testing
