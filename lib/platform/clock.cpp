/*
 * Reads the system and steady clocks, turning each one's count since its epoch into fractional
 * seconds.
 */
#include "platform/clock.hpp"

#include <chrono>

namespace vey::Clock {

double now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

double monotonic() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace vey::Clock
