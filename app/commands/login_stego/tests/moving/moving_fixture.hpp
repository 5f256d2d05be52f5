// One machine of the recovery and moving tests: a software TPM, the real network helper started
// through the launcher, the stand-in maker server and a login picture created through the
// dispatcher (left open as after a sign-in).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/rigs/auth_fixture.hpp"
#include "login_stego/login_creation.hpp"
#include "services/recovery/recovery.hpp"
#include "vk/app/login_carrier.hpp"
#include "vk/auth/login_payload.hpp"
#include "vk/auth/login_picture.hpp"
#include "vk/auth/seal_envelope.hpp"
#include "vk/codec/base64.hpp"
#include "vk/crypto/recovery_words.hpp"
#include "vk/hardware/carrier_capability.hpp"
#include "vk/hardware/position_keys.hpp"
#include "vk/hardware/tpm_context.hpp"
#include "vk/stego/picture.hpp"
#include "vk/test/login_picture_rig.hpp"
#include "vk/test/temp_dir.hpp"

namespace vk::app::test {

using vk::test::kRigPassword;
using vk::test::kRigPin;

// Twelve valid words that belong to no picture of these tests.
inline const std::string kOtherPhrase = [] {
  // The phrase is encoded from a fixed seed, so it is the same in every run and its checksum
  // holds; a refusal then comes from the wrong seed, not from unreadable words.
  crypto::BackupMasterSeed seed;
  seed.seed.fill(0x5a);
  return std::string(crypto::encode_recovery_words(seed).view());
}();

// The same words with the last one moved by one place in its list: the seed bits stay, the
// checksum no longer matches.
inline std::string with_wrong_checksum(const std::string& words) {
  // The words are joined by '-'. Without a dash, cut is npos and cut + 1 wraps to 0, so the whole
  // text counts as the last word.
  const auto cut = words.rfind('-');
  std::string last = words.substr(cut + 1);
  const auto decoded = crypto::decode_recovery_words(words);
  const auto language = decoded ? decoded->language : crypto::WordlistLanguage::English;
  std::string lower = last;
  // The list is searched in lower case. The cast matters because tolower is undefined for negative
  // char values.
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto index = crypto::find_recovery_word(language, lower);
  // A last word outside the list cannot be moved, so an extra part is appended and the result
  // still differs from the input.
  if (!index) return words + "-x";
  // Flipping the lowest bit swaps neighbours: index 6 becomes 7 and 7 becomes 6. Unlike adding
  // one, this cannot run past the end of a list of even length.
  const auto other = crypto::recovery_wordlist(language)[*index ^ 1u];
  std::string out = words.substr(0, cut + 1) + crypto::capitalize_first_letter(other);
  EXPECT_FALSE(crypto::decode_recovery_words(out)) << out;
  return out;
}

// The record model's codec with an embedding that can be made to fail.
class FailingEmbedCodec : public LoginCarrierCodec {
 public:
  // Shares ownership of the wrapped codec. Each call is forwarded to it unchanged, except an
  // embedding while the fail flag is set.
  explicit FailingEmbedCodec(std::shared_ptr<LoginCarrierCodec> inner) : inner_(std::move(inner)) {}
  std::atomic<bool> fail{false};

  std::expected<vk::memory::SecretBuffer, std::string> encode_decoy_payload(
      const vk::auth::StegoEntryList& entries) override {
    return inner_->encode_decoy_payload(entries);
  }
  std::expected<std::vector<std::uint8_t>, std::string> seal_sealed_entries(
      const vk::auth::StegoEntryList& entries, ByteView seal_secret) override {
    return inner_->seal_sealed_entries(entries, seal_secret);
  }
  std::expected<vk::memory::SecretBuffer, std::string> extract_login_envelope(
      CarrierKind kind, const std::filesystem::path& picture, ByteView key, int region) override {
    return inner_->extract_login_envelope(kind, picture, key, region);
  }
  std::expected<std::pair<vk::auth::StegoSealHeaderV2, std::size_t>, std::string>
  parse_login_seal_envelope(ByteView envelope) override {
    return inner_->parse_login_seal_envelope(envelope);
  }
  std::expected<std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>, std::string>
  seal_login_envelope_pair(ByteView real_payload, ByteView decoy_payload, ByteView capability,
                           ByteView share, const vk::auth::StegoSealHeaderV2& header,
                           std::size_t padded_size) override {
    return inner_->seal_login_envelope_pair(real_payload, decoy_payload, capability, share, header,
                                            padded_size);
  }
  std::expected<void, std::string> embed_login_envelopes_into_png(
      CarrierKind kind, const std::filesystem::path& picture, const std::filesystem::path& staging,
      ByteView real_envelope, ByteView decoy_envelope, ByteView key_region0,
      ByteView key_region1) override {
    // Returns before the inner codec is reached, so the injected failure leaves both the picture
    // and the staging path untouched by this call.
    if (fail) return std::unexpected(std::string("injected embedding failure"));
    return inner_->embed_login_envelopes_into_png(kind, picture, staging, real_envelope,
                                                  decoy_envelope, key_region0, key_region1);
  }
  void hold_decoded_picture() override { inner_->hold_decoded_picture(); }
  void release_decoded_picture() override { inner_->release_decoded_picture(); }

 private:
  std::shared_ptr<LoginCarrierCodec> inner_;
};

// Runs the rig with a codec whose embedding a test can make fail. Tests drive the program through
// its commands, and the helpers below read or change the program's state directly, so they need a
// running program. The codec is swapped in before the rig is set up and put back after the program
// has stopped.
class MovingFixture : public vk::test::LoginPictureRig {
 protected:
  using Bytes = std::vector<std::uint8_t>;

  MovingFixture()
      : LoginPictureRig({.home = vk::test::AppHome::empty,
                         .creation_kdf = vk::test::kCheapCreationKdf,
                         .move_key_cost = vk::test::kCheapMoveKey}) {}

  void SetUp() override {
    // The installed services outlive a single test, so the ones in force are kept here for
    // TearDown to put back.
    original_services_ = carrier_services();
    CarrierServices services = original_services_;
    codec_ = std::make_shared<FailingEmbedCodec>(original_services_.codec);
    services.codec = codec_;
    install_carrier_services(services);
    // TearDown also runs when a derived SetUp skips before calling this one, as MachineB does. The
    // flag then stays false, and the still empty original_services_ is not installed.
    services_installed_ = true;
    // Comes after the swap, so that whatever the rig sets up already finds the wrapping codec.
    LoginPictureRig::SetUp();
  }

  void TearDown() override {
    // The program stops first, so no command is still using the codec when the services change
    // back.
    stop_program();
    if (services_installed_) install_carrier_services(original_services_);
    LoginPictureRig::TearDown();
  }

  // Sets up the PIN and creates the login picture from a fresh photo; the vault is then open.
  void create_picture() {
    // Overwriting lets a second call in the same test start again from the plain photo.
    std::filesystem::copy_file(vk::test::cover_photo(), photo_,
                               std::filesystem::copy_options::overwrite_existing);
    ASSERT_NO_FATAL_FAILURE(set_up_pin());
    // Both paths are photo_, so from here on photo_ names the login picture, which is where
    // picture_header reads it.
    const Answer made = create_login_picture(photo_, photo_);
    ASSERT_TRUE(made.ok) << made.wire;
  }

  vk::auth::LoginStegoPayloadV1 held_payload() {
    vk::auth::LoginStegoPayloadV1 out;
    (void)program_->state->login_stego_payload.with([&](auto& held) {
      EXPECT_TRUE(held);
      // The clone is independent of the held payload, so it stays valid after the state changes.
      // With nothing held, the test fails and an empty payload is returned.
      if (held) out = clone_login_stego_payload(*held);
    });
    return out;
  }
  // Changes the payload held in memory (not the picture; the next save writes it).
  void set_payload(const std::function<void(vk::auth::LoginStegoPayloadV1&)>& change) {
    (void)program_->state->login_stego_payload.with([&](auto& held) {
      // This assertion leaves only the lambda: without a payload the change is not applied, but
      // the calling test runs on with the failure recorded.
      ASSERT_TRUE(held);
      change(*held);
    });
  }

  // The clear header of the picture's real envelope, read with the position key of a QR text.
  vk::auth::StegoSealHeaderV2 picture_header(const std::string& qr) {
    // A QR text decodes to 65 bytes: the format byte at 0, the position key at 1 to 32 and the QR
    // factor at 33 to 64.
    const auto raw = codec::base64_decode_strict(qr);
    EXPECT_TRUE(raw && raw->size() == 65);
    if (!raw || raw->size() != 65) return {};
    const Bytes key(raw->begin() + 1, raw->begin() + 33);
    auto envelope = auth::extract_login_envelope_from_png(false, photo_, key, 0);
    EXPECT_TRUE(envelope);
    if (!envelope) return {};
    auto parsed = carrier_services().codec->parse_login_seal_envelope(envelope->bytes());
    EXPECT_TRUE(parsed);
    if (!parsed) return {};
    return parsed->first;
  }

  // Whether the move package opens with the words and the QR factor to the session's secrets.
  bool package_opens(const Bytes& package, const std::array<std::uint8_t, 32>& handle,
                     const std::string& words, const std::string& qr) {
    // Bad input gives false instead of a test failure, so a test can also expect that a package
    // does not open.
    auto seed = crypto::decode_recovery_words(words);
    const auto raw = codec::base64_decode_strict(qr);
    if (!seed || !raw || raw->size() != 65) return false;
    std::array<std::uint8_t, 32> factor{};
    std::copy(raw->begin() + 33, raw->end(), factor.begin());
    // The handle is used twice, for deriving the key and for opening the package, so both steps
    // must get the same one.
    auto key = derive_move_key(seed->seed, factor, handle);
    if (!key) return false;
    auto opened = hardware::cascade_open(handle, package, key->bytes());
    if (!opened) return false;
    bool same = false;
    (void)program_->state->login_stego_v2_session.with([&](auto& s) {
      if (!s) return;
      // Opening is not enough: both secrets must match the session's, so a package made for other
      // secrets gives false. Without a session the answer is false too.
      same = std::equal(opened->capability_secret.begin(), opened->capability_secret.end(),
                        s->capability_secret.bytes().begin()) &&
             std::equal(opened->x25519_secret.begin(), opened->x25519_secret.end(),
                        s->x25519_secret.bytes().begin());
    });
    return same;
  }

  std::optional<Bytes> session_package() {
    std::optional<Bytes> out;
    (void)program_->state->login_stego_v2_session.with([&](auto& s) {
      if (s) out = s->phrase_wrapped_capability;
    });
    return out;
  }
  static std::vector<Bytes> stored_keys() {
    std::vector<Bytes> out;
    // A failed load gives an empty list, just as a load without keys does.
    if (auto keys = hardware::load_carrier_position_keys()) {
      for (const auto& k : *keys) out.emplace_back(k.bytes().begin(), k.bytes().end());
    }
    return out;
  }
  static void forget_stored_keys() {
    if (auto paths = hardware::carrier_position_key_slot_paths()) {
      // Removing a file that does not exist is no error here, so this also works when one slot or
      // both are already gone.
      std::filesystem::remove(paths->first);
      std::filesystem::remove(paths->second);
    }
  }
  // Acts on the codec object that SetUp installed, so it takes effect from the next embedding and
  // lasts until it is called with false.
  void fail_embedding(bool fail) { codec_->fail = fail; }

  void set_seal_secret(const Bytes& secret) {
    (void)program_->state->login_stego_seal_secret.with(
        [&](auto& held) { held = vk::memory::copy_secret_from_slice(secret); });
  }
  void clear_seal_state() {
    (void)program_->state->login_stego_seal_secret.with([](auto& held) { held.reset(); });
    (void)program_->state->hardware_login_confirmed.with([](bool& v) { v = false; });
  }
  std::optional<Bytes> held_seal_secret() {
    std::optional<Bytes> out;
    (void)program_->state->login_stego_seal_secret.with([&](auto& held) {
      // An absent secret gives nullopt, which differs from a secret that is present but has no
      // bytes.
      if (held) out = Bytes(held->bytes().begin(), held->bytes().end());
    });
    return out;
  }
  bool factor_confirmed() {
    bool out = false;
    (void)program_->state->hardware_login_confirmed.with([&](bool& v) { out = v; });
    return out;
  }
  void start_lockout() {
    AppState& state = *program_->state;
    (void)state.lockout.with([&](LockoutState& l) {
      // Both deadlines are counted from the program's own clock and lie 120 seconds ahead, so the
      // wall and boot times agree on how long the lockout lasts.
      l.until = state.clock.wall() + std::chrono::seconds(120);
      l.boot_until = state.clock.boot() + std::chrono::seconds(120);
      l.failures = 5;
    });
  }

  bool services_installed_ = false;
  CarrierServices original_services_;
  // The same object as in the installed services, kept here under its own type so that
  // fail_embedding can reach the flag.
  std::shared_ptr<FailingEmbedCodec> codec_;
};

}  // namespace vk::app::test
