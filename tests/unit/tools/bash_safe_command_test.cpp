/*
 * Pins down which argv vectors and timeouts are accepted, how the resulting commands are rated for
 * risk, and how they print as text and JSON. Commands come from make_exec or make_pipeline with a
 * path admitted by a temporary workspace, then go to the rating and printing functions, so the
 * expected JSON contains that workspace's root. The deprecation test also changes the shared log
 * sink and warning state, and puts both back.
 */
#include "tools/bash_safe_command.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/types/deprecation.hpp"
#include "platform/log.hpp"
#include "unit/tools/bash_test_support.hpp"

namespace vey {
namespace {

using namespace Bash_safe_command;
using Types::error_category;

TEST(Bash_safe_command, ValidatesArgv) {
  EXPECT_EQ(validate_argv({}).error(), error_category{error_category::Invalid_input{"empty argv"}});
  EXPECT_TRUE(validate_argv({""}).has_value());
  // The explicit length 3 keeps the NUL inside the string; built from the literal alone it would
  // end at "b".
  EXPECT_EQ(validate_argv({"a", std::string("b\0c", 3)}).error(),
            error_category{error_category::Invalid_input{"NUL byte in argv"}});
  EXPECT_TRUE(validate_argv(std::vector<std::string>(4096, "x")).has_value());
  EXPECT_EQ(validate_argv(std::vector<std::string>(4097, "x")).error(),
            error_category{error_category::Invalid_input{"argv too long"}});
  // NUL is checked before length.
  auto long_nul = std::vector<std::string>(4097, "x");
  long_nul.back() = std::string(1, '\0');
  EXPECT_EQ(validate_argv(long_nul).error(), error_category{error_category::Invalid_input{"NUL byte in argv"}});
}

TEST(Bash_safe_command, ExecTimeoutBounds) {
  testing::Temp_workspace tmp;
  EXPECT_NO_THROW(make_exec({"ls"}, tmp.admit(), {}, 600.0));
  // NaN compares false with everything, so a plain "timeout <= 0" test would let it through; it
  // must fail like 0 and -1.
  for (double bad : {0.0, -1.0, std::nan("")}) {
    try {
      make_exec({"ls"}, tmp.admit(), {}, bad);
      ADD_FAILURE() << bad;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "timeout must be > 0");
    }
  }
  try {
    make_exec({"ls"}, tmp.admit(), {}, 600.5);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "timeout exceeds 600s cap");
  }
}

// Ratings turn on exact limits and on how argv is split: 120.0 seconds stays Low while 120.5 is
// Medium, and "su -" as one element is Medium while the same text in two elements is Low. A
// directory before rm does not hide it, but rm behind sudo rates Medium, not High.
TEST(Bash_safe_command, RiskRatings) {
  testing::Temp_workspace tmp;
  struct Case {
    std::vector<std::string> argv;
    double timeout;
    risk expected;
  } cases[] = {
      {{"ls"}, 30, risk::Low},
      {{"ls"}, 120.0, risk::Low},
      {{"ls"}, 120.5, risk::Medium},
      {{"/usr/bin/rm", "x"}, 30, risk::High},
      {{"sudo", "rm", "-rf", "x"}, 30, risk::Medium},
      {{"su -"}, 30, risk::Medium},
      {{"su", "-"}, 30, risk::Low},
      {{"umount", "/m"}, 30, risk::High},
      {{"rmdir", "x"}, 30, risk::Low},
  };
  for (const auto& c : cases)
    EXPECT_EQ(risk_to_string(assess_risk(make_exec(c.argv, tmp.admit(), {}, c.timeout))),
              risk_to_string(c.expected))
        << c.argv[0] << " " << c.timeout;
  EXPECT_EQ(assess_risk(command{No_op{}}), risk::Low);
  // A pipeline is Medium even with no stages, which is why the two Low stages in TextAndJsonForms
  // also give Medium.
  EXPECT_EQ(assess_risk(make_pipeline({})), risk::Medium);
  EXPECT_EQ(classify_argv({}), risk::Low);
  EXPECT_EQ(risk_to_string(risk::Critical), "Critical");
}

TEST(Bash_safe_command, TextAndJsonForms) {
  testing::Temp_workspace tmp;
  auto ls = make_exec({"ls", "-l"}, tmp.admit(), {{"A", "1"}}, 2.5);
  auto p = make_pipeline({ls, command{No_op{}}});
  EXPECT_EQ(command_to_string(command{No_op{}}), "<no_op>");
  EXPECT_EQ(command_to_string(ls), "ls -l");
  EXPECT_EQ(command_to_string(p), "ls -l | <no_op>");
  const std::string root = Workspace::root(tmp.ws());
  const std::string exec_json = R"({"kind":"exec","argv":["ls","-l"],"cwd":")" + root +
                                R"(","env":[{"key":"A","value":"1"}],"timeout":2.5,"risk":"Low"})";
  EXPECT_EQ(command_to_json(ls).dump(), exec_json);
  EXPECT_EQ(command_to_json(command{No_op{}}).dump(), R"({"kind":"no_op","argv":[],"env":[],"risk":"Low"})");
  EXPECT_EQ(command_to_json(p).dump(), R"({"kind":"pipeline","commands":[)" + exec_json +
                                           R"(,{"kind":"no_op","argv":[],"env":[],"risk":"Low"}],"risk":"Medium"})");
  // A pipeline reports an empty argv instead of joining those of its stages.
  EXPECT_EQ(argv_of_command(p), std::vector<std::string>{});
  EXPECT_EQ(env_of_command(ls), (env_list{{"A", "1"}}));
}

TEST(Bash_safe_command, DeprecatedPathTextWarnsOnce) {
  testing::Temp_workspace tmp;
  // The warning is given once per process, so one already given by an earlier test would leave the
  // count at 0.
  Deprecation::reset_for_tests();
  int warnings = 0;
  Log::set_sink_for_tests([&](Log::Level, std::string_view m) {
    if (m.find("Bash_safe_command.sandboxed_path_to_string is deprecated since v0.6.5") != std::string_view::npos)
      ++warnings;
  });
  EXPECT_EQ(sandboxed_path_to_string(tmp.admit("a")), Workspace::root(tmp.ws()) + "/a");
  sandboxed_path_to_string(tmp.admit());
  // The sink holds a reference to the local counter and must be gone before the test returns.
  Log::set_sink_for_tests({});
  EXPECT_EQ(warnings, 1);
  Deprecation::reset_for_tests();
}

}  // namespace
}  // namespace vey
