// The interface's vector store of a runtime: made by the first document add,
// shared with later ones, and released when the runtime shuts down.
#include <gtest/gtest.h>

#include "ffi/vey_capi_retrieval.hpp"
#include "ffi_test_util.hpp"
#include "ffi/vey_capi_start.hpp"
#include "ffi/vey_capi_surface.hpp"
#include "ffi/vey_capi_vec.hpp"
#include "providers/mock_provider.hpp"

namespace vey::Vey_capi {
namespace {

// Points the runtime's vector store at the extension in the source tree for the length of one
// test.
class Retrieval_store : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(set_vec_extension_path_override(std::string(VEY_SOURCE_DIR) +
                                              "/node_modules/sqlite-vec-linux-x64/vec0.so"),
              0);
  }
  // Undoes the override so that later tests do not inherit this path.
  void TearDown() override { reset_vec_extension_override_for_tests(); }

  // A runtime with the mock embedding service; its id.
  int start() {
    auto config = Types::runtime_config_of_json(*Json::parse(testing::kRuntimeConfig));
    EXPECT_TRUE(config) << config.error();
    auto id = locked([&] {
      ensure_started();
      // The options are made by a callback handed to the launch; the embedding service is the
      // first part of the mock's result.
      return launch_runtime(*config, []() -> std::expected<Runtime::create_options, std::string> {
        Runtime::create_options options;
        options.embed = Mock_provider::mock_embed_service().first;
        return options;
      });
    });
    EXPECT_TRUE(id) << id.error();
    return *id;
  }
};

TEST_F(Retrieval_store, MadeByTheFirstAddAndReleasedAtShutdown) {
  const int id = start();
  vey_runtime* handle = make_runtime_handle(id);
  EXPECT_EQ(interface_vector_store(id), nullptr);
  EXPECT_EQ(vey_add_documents(handle, "[]"), 0);
  EXPECT_EQ(interface_vector_store(id), nullptr) << "no documents, no store";
  ASSERT_EQ(vey_add_documents(handle, R"(["one", {"id": "x", "content": "two"}])"), 0);
  // A weak pointer, because a shared one held here would keep the store alive and the final check
  // for its release would fail.
  std::weak_ptr<Vector_store::t> store = interface_vector_store(id);
  ASSERT_FALSE(store.expired());
  ASSERT_EQ(vey_add_documents(handle, R"(["three"])"), 0);
  EXPECT_EQ(interface_vector_store(id), store.lock()) << "later documents go to the same store";
  // Text that is not JSON is reported through the return code.
  EXPECT_EQ(vey_add_documents(handle, "not json"), -5);
  vey_shutdown(handle);
  // Looked up by the plain id, since the handle is not used after shutdown. An empty lookup shows
  // only that the entry is gone; the expired pointer shows that nothing else still owns the store.
  EXPECT_EQ(interface_vector_store(id), nullptr);
  EXPECT_TRUE(store.expired());
}

}  // namespace
}  // namespace vey::Vey_capi
