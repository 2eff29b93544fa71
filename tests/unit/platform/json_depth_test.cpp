// Deeply nested values on a thread with a small stack: every operation must
// keep its work off the machine stack.
#include <pthread.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/json.hpp"

namespace vey {
namespace {

constexpr std::size_t kSmallStack = 256 * 1024;

void run_on_small_stack(const std::function<void()>& body) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, kSmallStack), 0);
  pthread_t thread;
  auto entry = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, entry, const_cast<std::function<void()>*>(&body)), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::string nested_objects(int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += R"({"k":)";
  text += "\"leaf\"";
  text += std::string(depth, '}');
  return text;
}

TEST(Json, DepthCapOnSmallStack) {
  run_on_small_stack([] {
    for (const std::string& text : {nested_arrays(Json::kMaxDepth), nested_objects(Json::kMaxDepth)}) {
      auto parsed = Json::parse(text);
      ASSERT_TRUE(parsed.has_value()) << parsed.error();
      Json copy = *parsed;
      EXPECT_TRUE(copy == *parsed);
      EXPECT_EQ(copy.dump(), text);
      Json assigned;
      assigned = copy;
      EXPECT_TRUE(assigned == copy);
    }
    // The indented text grows with the square of the depth: check it lower.
    Json shallower = Json::parse(nested_arrays(1000)).value();
    EXPECT_EQ(Json::parse(shallower.write_indented()).value(), shallower);
  });
}

TEST(Json, DepthBeyondCapRefused) {
  run_on_small_stack([] {
    auto arrays = Json::parse(nested_arrays(Json::kMaxDepth + 1));
    ASSERT_FALSE(arrays.has_value());
    EXPECT_EQ(arrays.error(), "JSON parse error at line 1, column 10001: nesting deeper than 10000 levels");
    auto objects = Json::parse(nested_objects(Json::kMaxDepth + 1));
    ASSERT_FALSE(objects.has_value());
    EXPECT_EQ(objects.error(), "JSON parse error at line 1, column 50001: nesting deeper than 10000 levels");
    // Far deeper input is refused just as cheaply.
    EXPECT_FALSE(Json::parse(std::string(1'000'000, '[')).has_value());
  });
}

// A reader given a deeper limit admits up to it, and refuses past it as the
// default reader does past its own.
TEST(Json, ReaderWithItsOwnDepthLimit) {
  run_on_small_stack([] {
    constexpr int kDeeper = Json::kMaxDepth + 3;
    auto admitted = Json::parse(nested_objects(kDeeper), kDeeper);
    ASSERT_TRUE(admitted.has_value()) << admitted.error();
    EXPECT_EQ(admitted->dump(), nested_objects(kDeeper));
    auto refused = Json::parse(nested_arrays(kDeeper + 1), kDeeper);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "JSON parse error at line 1, column 10004: nesting deeper than 10003 levels");
    EXPECT_FALSE(Json::parse("[]", 0).has_value());
    EXPECT_TRUE(Json::parse("1", 0).has_value());
  });
}

// Values built in code are not bound by the reader's cap; the operations
// still do not recurse.
TEST(Json, ValuesDeeperThanCapOnSmallStack) {
  run_on_small_stack([] {
    constexpr int kDepth = 200'000;
    Json v = "leaf";
    for (int i = 0; i < kDepth; ++i) {
      Json outer = (i % 2) ? Json::array() : Json::object();
      if (i % 2) outer.push_back(std::move(v)); else outer.push_back("k", std::move(v));
      v = std::move(outer);
    }
    Json copy = v;
    EXPECT_TRUE(copy == v);
    copy.push_back(1);
    EXPECT_FALSE(copy == v);
    std::string text = v.dump();
    EXPECT_EQ(text.size(), 2 * kDepth + kDepth / 2 * 4 + 6);
    EXPECT_EQ(v.non_finite_at(), std::nullopt);
    EXPECT_EQ(v.non_utf8_at(), std::nullopt);
    EXPECT_EQ(v.shape().depth, kDepth);
  });
}

}  // namespace
}  // namespace vey
