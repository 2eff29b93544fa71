// Options of the declaration tables that the module's own types exercise
// little: a field left out when absent, a JSON key that differs from the C++
// name, self-nesting through lists and optional boxes, and a closed set of
// names standing as a constructor argument.
#include <gtest/gtest.h>

#include "cases.hpp"
#include "core/types/json_form.hpp"

namespace vey::Types {
namespace {

#define VEY_NAMES_probe_mode(N) N(Fast) N(Slow)
VEY_NAMES(probe_mode)
VEY_FORM_LINK(probe_mode)

#define VEY_CTORS_probe(C0, C, R, F)                                                   \
  C0(Leaf)                                                                             \
  R(Ask, F(std::string, prompt) F(std::optional<Json>, schema, json_form::omit_when_absent)) \
  C(List, F(std::vector<probe>, items))                                                \
  R(Branch, F(Box<probe>, then_) F(std::optional<Box<probe>>, else_, json_form::key("else"))) \
  C(Tuned, F(probe_mode, mode) F(std::int64_t, level))
VEY_VARIANT(probe)
VEY_CONVERTERS(probe)

VEY_JSON_NAMES_SET(probe_mode)
VEY_JSON_VARIANT(probe)

using testing::Bad;
using testing::Good;

const Good kGoodMechanisms[] = {
    {VEY_RW(probe), R"(["Ask",{"prompt":"p"}])"},
    {VEY_RW(probe), R"(["Ask",{"prompt":"p","schema":null}])", R"(["Ask",{"prompt":"p"}])"},
    {VEY_RW(probe), R"(["Ask",{"schema":{"type":"object"},"prompt":"p"}])",
     R"(["Ask",{"prompt":"p","schema":{"type":"object"}}])"},
    {VEY_RW(probe), R"(["Ask",{"prompt":"p","schema":5}])"},
    {VEY_RW(probe), R"(["Ask",{"prompt":"p","schema":5,"schema":null}])", R"(["Ask",{"prompt":"p"}])"},
    {VEY_RW(probe), R"(["List",[]])"},
    {VEY_RW(probe), R"(["List",[["Leaf"],["List",[["Leaf"]]]]])"},
    {VEY_RW(probe), R"(["Branch",{"then_":["Leaf"],"else":null}])"},
    {VEY_RW(probe), R"(["Branch",{"then_":["Branch",{"then_":["Leaf"],"else":["Leaf"]}],"else":["List",[]]}])"},
    {VEY_RW(probe), R"(["Tuned",["Slow"],3])"},
};

const Bad kBadMechanisms[] = {
    {VEY_RW(probe), R"(["Ask",{}])", "Types.probe.prompt"},
    {VEY_RW(probe), R"(["Ask",{"prompt":"p","extra":1}])", "Types.probe"},
    {VEY_RW(probe), R"(["Branch",{"then_":["Leaf"]}])", "Types.probe.else"},
    {VEY_RW(probe), R"(["Branch",{"then_":["Leaf"],"else_":null}])", "Types.probe"},
    {VEY_RW(probe), R"(["Branch",{"then_":["Nope"],"else":null}])", "Types.probe"},
    {VEY_RW(probe), R"(["List",[["Leaf"],["Fail_fast"]]])", "Types.probe"},
    {VEY_RW(probe), R"(["List",{}])", "Types.probe"},
    // A set as a constructor argument carries the variant's text; the last
    // argument is read first.
    {VEY_RW(probe), R"(["Tuned",["slow"],3])", "Types.probe"},
    {VEY_RW(probe), R"(["Tuned",["Slow"],3.5])", "Types.probe"},
};

TEST(Types_mechanism, DeclarationOptions) {
  for (const Good& c : kGoodMechanisms) check(c);
  for (const Bad& c : kBadMechanisms) check(c);
}

TEST(Types_mechanism, ConstructorsConvertToTheVariant) {
  // A constructor reaches a Box through the variant: one conversion at a time.
  probe p = probe::Branch{probe(probe::Leaf{}), probe(probe::List{{probe::Leaf{}}})};
  ASSERT_TRUE(std::holds_alternative<probe::Branch>(p));
  const auto& b = std::get<probe::Branch>(p);
  EXPECT_EQ(*b.then_, probe(probe::Leaf{}));
  ASSERT_TRUE(b.else_);
  EXPECT_EQ(std::get<probe::List>(**b.else_).items.size(), 1u);
  EXPECT_EQ(probe_to_json(p).dump(), R"(["Branch",{"then_":["Leaf"],"else":["List",[["Leaf"]]]}])");
  probe copy = p;
  EXPECT_EQ(copy, p);
  EXPECT_NE(copy, probe(probe::Leaf{}));
}

}  // namespace
}  // namespace vey::Types
