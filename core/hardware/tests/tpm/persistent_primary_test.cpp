// The owner's persistent storage key at 0x81000001 stands in for the primary key when it is the
// key CreatePrimary would derive, and only then. The keys are put in place with tpm2-tools, the
// way an administrator or a provisioning tool would.
#include <string>
#include <vector>

#include "tpm_fixture.hpp"
#include "vk/hardware/sealed_blob.hpp"
#include "vk/test/temp_dir.hpp"

namespace vk::hardware {
namespace {

constexpr const char* kHandle = "0x81000001";
constexpr const char* kOurAlgorithm = "rsa2048:null:aes128cfb";
constexpr const char* kOurAttributes =
    "fixedtpm|fixedparent|sensitivedataorigin|userwithauth|restricted|decrypt";

class PersistentPrimaryTest : public TpmTest {
 public:
  vk::test::TpmRig& rig() { return *rig_; }
  std::string file(const char* name) const { return (files_.path() / name).string(); }

  // A primary of `hierarchy` made from the given template, kept at 0x81000001.
  void persist_primary(const char* hierarchy, const char* algorithm, const char* attributes) {
    ASSERT_EQ(rig_->run_tool({"tpm2_createprimary", "-C", hierarchy, "-g", "sha256", "-G",
                              algorithm, "-a", attributes, "-c", file("primary.ctx")}),
              0);
    ASSERT_EQ(rig_->run_tool({"tpm2_evictcontrol", "-C", "o", "-c", file("primary.ctx"), kHandle}),
              0);
    ASSERT_EQ(rig_->run_tool({"tpm2_flushcontext", "-t"}), 0);
  }

  void evict() { ASSERT_EQ(rig_->run_tool({"tpm2_evictcontrol", "-C", "o", "-c", kHandle}), 0); }

  std::vector<std::uint8_t> seal(const std::vector<std::uint8_t>& data) {
    TpmContextHandle handle = open();
    auto sealed = seal_vkse_envelope(handle, data);
    EXPECT_TRUE(sealed) << sealed.error().message();
    return sealed ? *sealed : std::vector<std::uint8_t>{};
  }

  std::vector<std::uint8_t> unseal(const std::vector<std::uint8_t>& blob) {
    TpmContextHandle handle = open();
    auto opened = open_vkse_envelope(handle, blob);
    EXPECT_TRUE(opened) << opened.error().message();
    if (!opened) return {};
    return {opened->bytes().begin(), opened->bytes().end()};
  }

  vk::test::TempDir files_;
};

TEST_F(PersistentPrimaryTest, OurTemplateAtTheStorageHandleIsUsedWithoutCreatingAKey) {
  const std::vector<std::uint8_t> data = {7, 1, 4};
  // Sealed under the key this program derived itself.
  const auto sealed_before = seal(data);
  ASSERT_FALSE(sealed_before.empty());
  discard_cached_tpm_context();

  persist_primary("o", kOurAlgorithm, kOurAttributes);
  const auto sent = testing::create_primary_commands_sent();
  const auto sealed_under_persistent = seal(data);
  EXPECT_EQ(unseal(sealed_before), data);
  EXPECT_EQ(testing::create_primary_commands_sent(), sent) << "CreatePrimary was sent";
  // Closing the reused context leaves the key where the owner put it.
  discard_cached_tpm_context();
  EXPECT_EQ(rig_->run_tool({"tpm2_readpublic", "-c", kHandle}), 0);

  // Without the persistent key the derived key opens what was sealed under it: the same key.
  evict();
  EXPECT_EQ(unseal(sealed_under_persistent), data);
  EXPECT_EQ(testing::create_primary_commands_sent(), sent + 1);
}

TEST_F(PersistentPrimaryTest, KeysThatAreNotOurPrimaryAreIgnored) {
  struct Case {
    const char* name;
    std::function<void(PersistentPrimaryTest&)> place;
  };
  const std::vector<Case> cases = {
      {"another template (AES-256)",
       [](PersistentPrimaryTest& t) {
         t.persist_primary("o", "rsa2048:null:aes256cfb", kOurAttributes);
       }},
      {"another template (noda)",
       [](PersistentPrimaryTest& t) {
         t.persist_primary("o", kOurAlgorithm, (std::string(kOurAttributes) + "|noda").c_str());
       }},
      {"our template in the endorsement hierarchy",
       [](PersistentPrimaryTest& t) { t.persist_primary("e", kOurAlgorithm, kOurAttributes); }},
      {"our template as a child of an owner key",
       [](PersistentPrimaryTest& t) {
         ASSERT_EQ(t.rig().run_tool({"tpm2_createprimary", "-C", "o", "-c", t.file("parent.ctx")}),
                   0);
         ASSERT_EQ(t.rig().run_tool({"tpm2_create", "-C", t.file("parent.ctx"), "-g", "sha256",
                                     "-G", kOurAlgorithm, "-a", kOurAttributes, "-u",
                                     t.file("child.pub"), "-r", t.file("child.priv")}),
                   0);
         ASSERT_EQ(
             t.rig().run_tool({"tpm2_load", "-C", t.file("parent.ctx"), "-u", t.file("child.pub"),
                               "-r", t.file("child.priv"), "-c", t.file("child.ctx")}),
             0);
         ASSERT_EQ(
             t.rig().run_tool({"tpm2_evictcontrol", "-C", "o", "-c", t.file("child.ctx"), kHandle}),
             0);
         ASSERT_EQ(t.rig().run_tool({"tpm2_flushcontext", "-t"}), 0);
       }},
  };
  const std::vector<std::uint8_t> data = {3, 3, 9};
  const auto sealed_before = seal(data);
  ASSERT_FALSE(sealed_before.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    discard_cached_tpm_context();
    c.place(*this);
    const auto sent = testing::create_primary_commands_sent();
    EXPECT_EQ(unseal(sealed_before), data);
    EXPECT_EQ(testing::create_primary_commands_sent(), sent + 1);
    discard_cached_tpm_context();
    evict();
  }
}

}  // namespace
}  // namespace vk::hardware
