// Wall and monotonic time in seconds.
#pragma once

namespace vey::Clock {

// Wall-clock time, seconds since the Unix epoch (with sub-second part). May
// jump when the system clock is set. Thread-safe.
double now();

// Seconds on a steady clock with an unspecified origin: only differences mean
// anything. Never goes backwards. Thread-safe.
double monotonic();

}  // namespace vey::Clock
