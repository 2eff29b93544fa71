/*
 * Checks a registry that maps ids to model services and remembers one id as the default. Each test
 * fills a registry of its own with services that differ only in the number their context window
 * returns, so reading that number back shows which registration a lookup found. The last test
 * registers from several threads at once.
 */
#include "runtime/provider_registry.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/fiber.hpp"

namespace vey {
namespace {

namespace PR = Provider_registry;

// A service that tells itself apart by its context window.
Engine::llm_service service(std::int64_t tag) {
  Engine::llm_service s;
  s.context_window = [tag] { return tag; };
  return s;
}

std::int64_t tag_of(const PR::result<Engine::llm_service>& s) { return s.value().context_window(); }

TEST(Provider_registry, FirstRegistrationIsTheDefaultAndDuplicatesAreRefused) {
  PR::t reg;
  // An empty registry has no default: the lookup answers an error and default_id is empty.
  EXPECT_EQ(PR::get_default(reg).error(), PR::registry_error(PR::registry_error::No_default{}));
  EXPECT_FALSE(PR::default_id(reg));

  ASSERT_TRUE(PR::register_(reg, "default", service(1)));
  ASSERT_TRUE(PR::register_(reg, "backup", service(2)));
  EXPECT_EQ(PR::default_id(reg), "default");
  EXPECT_EQ(tag_of(PR::get_default(reg)), 1);

  // The refused service carries tag 3, so reading tag 1 afterwards shows that the first
  // registration was not overwritten.
  EXPECT_EQ(PR::register_(reg, "default", service(3)).error(),
            PR::registry_error(PR::registry_error::Duplicate{"default"}));
  EXPECT_EQ(tag_of(PR::get(reg, "default")), 1);
  EXPECT_EQ(tag_of(PR::get(reg, "backup")), 2);
  EXPECT_EQ(PR::get(reg, "nope").error(), PR::registry_error(PR::registry_error::Unknown{"nope"}));
}

TEST(Provider_registry, SetDefault) {
  PR::t reg;
  EXPECT_EQ(PR::set_default(reg, "ghost").error(), PR::registry_error(PR::registry_error::Unknown{"ghost"}));
  ASSERT_TRUE(PR::register_(reg, "a", service(1)));
  ASSERT_TRUE(PR::register_(reg, "b", service(2)));
  // A failed change must leave the default as it was, here "a" from the first registration.
  EXPECT_EQ(PR::set_default(reg, "ghost").error(), PR::registry_error(PR::registry_error::Unknown{"ghost"}));
  EXPECT_EQ(PR::default_id(reg), "a");
  ASSERT_TRUE(PR::set_default(reg, "b"));
  EXPECT_EQ(PR::default_id(reg), "b");
  EXPECT_EQ(tag_of(PR::get_default(reg)), 2);
}

TEST(Provider_registry, ListIdsInByteOrder) {
  PR::t reg;
  EXPECT_TRUE(PR::list_ids(reg).empty());
  for (const char* id : {"b", "a", "C"}) ASSERT_TRUE(PR::register_(reg, id, service(0)));
  // Byte order puts upper case before lower case, so "C" comes ahead of "a" whatever the order of
  // registration.
  EXPECT_EQ(PR::list_ids(reg), (std::vector<std::string>{"C", "a", "b"}));
}

TEST(Provider_registry, ConcurrentRegistrationsOfOneIdSucceedOnce) {
  constexpr int kThreads = 8;
  PR::t reg;
  std::atomic<int> wins{0};
  Scope::run([&](Scope& scope) {
    for (int i = 0; i < kThreads; ++i)
      scope.fork([&, i] {
        // All threads compete for "shared", while each also registers an id of its own, which must
        // succeed whatever happens to the shared one.
        if (PR::register_(reg, "shared", service(i))) ++wins;
        ASSERT_TRUE(PR::register_(reg, "own-" + std::to_string(i), service(i)));
      });
  });
  // Scope::run has joined the threads by now, so the totals are final: 8 own ids and one shared id
  // make 9.
  EXPECT_EQ(wins.load(), 1);
  EXPECT_EQ(PR::list_ids(reg).size(), static_cast<std::size_t>(kThreads + 1));
  // Exactly one registration became the default, and it is registered.
  auto id = PR::default_id(reg);
  ASSERT_TRUE(id);
  EXPECT_TRUE(PR::get(reg, *id));
}

}  // namespace
}  // namespace vey
