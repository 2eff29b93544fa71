// Levelled logging front end.
//
// No output is attached by default: a message goes nowhere and costs one
// relaxed atomic load. Tests attach a sink to see what was logged. All
// functions may be called from any thread; a sink is called with the log's
// lock held, one message at a time, and must not log itself.
#pragma once

#include <functional>
#include <string_view>

namespace vey::Log {

enum class Level { Error, Warning, Info, Debug };

void error(std::string_view message);
void warn(std::string_view message);
void info(std::string_view message);
void debug(std::string_view message);

// Attaches `sink` to receive every later message (replacing any earlier one);
// an empty function detaches it. Returns once no call to the old sink runs.
void set_sink_for_tests(std::function<void(Level, std::string_view)> sink);

}  // namespace vey::Log
