#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/entries.hpp"
#include "vk/app/login_carrier.hpp"
#include "vk/app/session_guards.hpp"
#include "vk/auth/seal_envelope.hpp"
#include "vk/crypto/crypto.hpp"
#include "vk/stego/picture.hpp"
#include "vk/test/login_session.hpp"
#include "vk/test/temp_dir.hpp"

namespace vk::app {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using vk::auth::LoginStegoPayloadV1;
using vk::auth::StegoEntryList;

const Bytes& kArk = vk::test::kLoginArk;
const Bytes& kKey = vk::test::kLoginCarrierKey;
const Bytes& kCapability = vk::test::kLoginCapability;
const Bytes& kShare = vk::test::kLoginShare;
using vk::test::noise_png;
using vk::test::real_rename;
using vk::test::real_sync_folder;
inline CarrierServices test_services() {
  return vk::test::test_carrier_services();
}
StegoEntryList base_entries() {
  StegoEntryList list;
  list.push_back(test::make_entry("a", "pw-a"));
  list.push_back(test::make_entry("b", "pw-b", false));
  return list;
}

StegoEntryList decoy_list() {
  StegoEntryList list;
  list.push_back(test::make_entry("decoy", "decoy-pw"));
  return list;
}

std::vector<std::string> ids_of(const StegoEntryList& entries) {
  std::vector<std::string> ids;
  for (const auto& e : entries) ids.emplace_back(e.id.view());
  return ids;
}

PayloadChange add_entry(std::string id, bool backup = false) {
  return [id = std::move(id), backup](LoginStegoPayloadV1& p) -> std::expected<void, AppError> {
    p.entries.push_back(test::make_entry(id, "pw-" + id));
    if (backup) p.backup_enabled = true;
    return {};
  };
}

using DiskState = vk::test::LoginDiskState;

class LoginCarrierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_carrier_services(test_services());
    folder_ = dir_.path() / "pictures";
    fs::create_directories(folder_);
    picture_ = folder_ / "login.png";
    create_picture(picture_, 16384);
    state_ = std::make_unique<AppState>();
    open_session(*state_, picture_);
  }
  void TearDown() override { install_carrier_services(test_services()); }

  static vk::auth::StegoSealHeaderV2 header() { return vk::test::login_seal_header(); }

  // A login picture made with the codec: base entries in the real envelope, the decoy list in
  // the decoy one.
  void create_picture(const fs::path& path, std::size_t padded, std::uint32_t side = 512) {
    vk::test::create_login_picture(path, base_entries(), decoy_list(), padded, side);
  }

  // An unlocked session as the login leaves it: entries only in the store.
  static void open_session(AppState& state, const fs::path& path) {
    vk::test::open_login_session(state, path, base_entries(), decoy_list());
  }

  std::expected<DiskState, std::string> read_disk(const fs::path& path) {
    return vk::test::read_login_disk(path);
  }

  StegoEntryList store_entries(AppState& state) { return vk::test::open_store_entries(state); }

  LoginStegoPayloadV1 memory_payload(AppState& state) {
    return vk::test::copy_memory_payload(state);
  }

  std::vector<std::string> leftovers(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(folder)) {
      const auto name = item.path().filename().string();
      if (name != "login.png") names.push_back(name);
    }
    return names;
  }

  vk::test::TempDir dir_;
  fs::path folder_;
  fs::path picture_;
  std::unique_ptr<AppState> state_;
};

TEST_F(LoginCarrierTest, SaveReSealsTheChangeIntoANewPictureAndBothEnvelopesOpen) {
  auto before = read_disk(picture_);
  ASSERT_TRUE(before) << before.error();
  EXPECT_EQ(before->envelope_size, 20623u);

  auto saved = save_login_payload(*state_, add_entry("c", true));
  ASSERT_TRUE(saved) << saved.error().debug();
  EXPECT_FALSE(saved->folder_flush_failure);

  auto after = read_disk(picture_);
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(after->payload.state_generation, before->payload.state_generation + 1);
  EXPECT_TRUE(after->payload.backup_enabled);
  EXPECT_EQ(ids_of(after->payload.entries), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(after->payload.entries[0], test::make_entry("a", "pw-a"));
  EXPECT_EQ(after->envelope_size, 20623u);
  // The decoy envelope carries the decoy session's entries.
  auto expected_decoy = make_login_carrier_codec()->encode_decoy_payload(decoy_list());
  ASSERT_TRUE(expected_decoy);
  EXPECT_EQ(after->decoy_plain,
            Bytes(expected_decoy->bytes().begin(), expected_decoy->bytes().end()));

  // Memory: settings changed, no plain entries in the payload, the store holds all three.
  const auto payload = memory_payload(*state_);
  EXPECT_TRUE(payload.entries.empty());
  EXPECT_TRUE(payload.backup_enabled);
  EXPECT_EQ(payload.state_generation, after->payload.state_generation);
  auto stored = store_entries(*state_);
  EXPECT_EQ(stored, after->payload.entries);
  state_->carrier_pin.with_even_if_poisoned([](auto& pin) { EXPECT_FALSE(pin.has_value()); });
  EXPECT_TRUE(get_cached_login_stego_key(*state_).has_value());
  EXPECT_TRUE(leftovers(folder_).empty());
}

TEST_F(LoginCarrierTest, SealedLoginCarriesTheEntriesOnlySealed) {
  const Bytes seal_secret(32, 0x33);
  (void)state_->login_stego_seal_secret.with(
      [&](auto& s) { s = vk::memory::copy_secret_from_slice(seal_secret); });
  (void)state_->login_stego_payload.with([](auto& p) { p->login_stego_sealed = true; });

  ASSERT_TRUE(save_login_payload(*state_, add_entry("c")));
  auto disk = read_disk(picture_);
  ASSERT_TRUE(disk) << disk.error();
  EXPECT_TRUE(disk->payload.entries.empty());
  ASSERT_TRUE(disk->payload.sealed_entries.has_value());

  auto key = vk::crypto::hkdf_sha512_32(seal_secret, std::nullopt,
                                        vk::crypto::as_bytes("vornakite.fido2-seal.entries.v1"));
  ASSERT_TRUE(key);
  auto plain = vk::crypto::chacha20poly1305_open(
      key->bytes(), *disk->payload.sealed_entries,
      vk::crypto::as_bytes("vornakite.login-stego.sealed-entries.v1"));
  ASSERT_TRUE(plain);
  vk::codec::Reader reader(plain->bytes());
  auto entries = vk::auth::read_stego_entries(reader);
  ASSERT_TRUE(entries);
  EXPECT_EQ(ids_of(*entries), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_FALSE(memory_payload(*state_).sealed_entries.has_value());
}

TEST_F(LoginCarrierTest, ArmingTheHardwareSealKeepsOnlySealedKeysAndSealsTheEntries) {
  const auto credential = [](std::uint8_t id, bool sealed) {
    vk::auth::StoredCredential c;
    c.credential_id = {id, id};
    c.sealed = sealed;
    return c;
  };
  (void)state_->login_stego_payload.with([&](auto& p) {
    p->fido2_credentials = {credential(1, false), credential(2, true)};
  });
  (void)state_->login_stego_seal_secret.with(
      [](auto& s) { s = vk::memory::alloc_secret_buffer(32); });

  // A key registered already is refused and nothing changes.
  auto refused = save_login_payload(*state_, arm_hardware_seal_change(credential(2, true), {}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "This hardware key is already registered for this login.");
  EXPECT_EQ(memory_payload(*state_).fido2_credentials.size(), 2u);
  EXPECT_FALSE(memory_payload(*state_).login_stego_sealed);

  const std::vector<std::uint8_t> recovery = {9, 9, 9};
  ASSERT_TRUE(save_login_payload(
      *state_,
      arm_hardware_seal_change(credential(3, true), std::optional(std::optional(recovery)))));
  auto disk = read_disk(picture_);
  ASSERT_TRUE(disk) << disk.error();
  ASSERT_EQ(disk->payload.fido2_credentials.size(), 2u);
  EXPECT_EQ(disk->payload.fido2_credentials[0].credential_id, (Bytes{2, 2}));
  EXPECT_EQ(disk->payload.fido2_credentials[1].credential_id, (Bytes{3, 3}));
  EXPECT_TRUE(disk->payload.require_hardware_key_for_login);
  EXPECT_TRUE(disk->payload.login_stego_sealed);
  EXPECT_EQ(disk->payload.recovery_wrapped_seal_secret, recovery);
  EXPECT_TRUE(disk->payload.entries.empty());
  EXPECT_TRUE(disk->payload.sealed_entries.has_value());
}

struct FailureCase {
  std::string name;
  std::function<void(LoginCarrierTest&, AppState&, const fs::path&)> arrange;
  PayloadChange change;
  std::string error;  // start of the error text
  std::function<void()> undo = [] {};
};

class FaultyCodec final : public LoginCarrierCodec {
 public:
  explicit FaultyCodec(std::string embed_error) : embed_error_(std::move(embed_error)) {}
  std::expected<SecretBuffer, std::string> encode_decoy_payload(
      const StegoEntryList& entries) override {
    return inner_->encode_decoy_payload(entries);
  }
  std::expected<Bytes, std::string> seal_sealed_entries(const StegoEntryList& entries,
                                                        ByteView secret) override {
    return inner_->seal_sealed_entries(entries, secret);
  }
  std::expected<SecretBuffer, std::string> extract_login_envelope(CarrierKind kind,
                                                                  const fs::path& picture,
                                                                  ByteView key,
                                                                  int region) override {
    return inner_->extract_login_envelope(kind, picture, key, region);
  }
  std::expected<std::pair<vk::auth::StegoSealHeaderV2, std::size_t>, std::string>
  parse_login_seal_envelope(ByteView envelope) override {
    return inner_->parse_login_seal_envelope(envelope);
  }
  std::expected<std::pair<Bytes, Bytes>, std::string> seal_login_envelope_pair(
      ByteView real, ByteView decoy, ByteView capability, ByteView share,
      const vk::auth::StegoSealHeaderV2& header, std::size_t padded) override {
    return inner_->seal_login_envelope_pair(real, decoy, capability, share, header, padded);
  }
  std::expected<void, std::string> embed_login_envelopes_into_png(
      CarrierKind kind, const fs::path& picture, const fs::path& staging, ByteView real,
      ByteView decoy, ByteView key0, ByteView key1) override {
    staging_seen = staging;
    if (!embed_error_.empty()) {
      vk::test::write_file(staging, Bytes(100, 1));  // a partly written staging copy
      return std::unexpected(embed_error_);
    }
    return inner_->embed_login_envelopes_into_png(kind, picture, staging, real, decoy, key0, key1);
  }
  fs::path staging_seen;

 private:
  std::shared_ptr<LoginCarrierCodec> inner_ = make_login_carrier_codec();
  std::string embed_error_;
};

TEST_F(LoginCarrierTest, FailedSavesLeaveThePictureAndTheMemoryAsTheyWere) {
  const auto noop = [](LoginStegoPayloadV1&) -> std::expected<void, AppError> { return {}; };
  const std::vector<FailureCase> cases = {
      {"picture vanished", [](auto&, auto&, const fs::path& p) { fs::remove(p); }, add_entry("c"),
       "Internal error: Extract current StegoSeal v2 envelope failed"},
      {"disk full while writing the copy",
       [](auto&, auto&, const fs::path&) {
         ::signal(SIGXFSZ, SIG_IGN);
         rlimit limit{4096, RLIM_INFINITY};
         ::setrlimit(RLIMIT_FSIZE, &limit);
       },
       add_entry("c"), "Internal error: Re-embed failed: ",
       [] {
         rlimit limit{RLIM_INFINITY, RLIM_INFINITY};
         ::setrlimit(RLIMIT_FSIZE, &limit);
       }},
      {"embedding fails",
       [](auto&, auto&, const fs::path&) {
         auto services = test_services();
         services.codec = std::make_shared<FaultyCodec>("No space left on device");
         install_carrier_services(services);
       },
       add_entry("c"), "Internal error: Re-embed failed: No space left on device"},
      {"rename refused",
       [](auto&, auto&, const fs::path&) {
         auto services = test_services();
         services.rename_file = [](const fs::path&, const fs::path&) { return EACCES; };
         install_carrier_services(services);
       },
       add_entry("c"), "Internal error: Atomic rename failed: Permission denied"},
      {"no hardware-binding seed",
       [](auto&, auto&, const fs::path&) {
         auto services = test_services();
         services.hardware_seed = []() -> std::expected<SecretBuffer, std::string> {
           return std::unexpected(std::string("SecurityModuleError(\"no chip\")"));
         };
         install_carrier_services(services);
       },
       add_entry("c"),
       "Internal error: Hardware key derivation failed: SecurityModuleError(\"no chip\")"},
      {"change refused", [](auto&, auto&, const fs::path&) {},
       [](LoginStegoPayloadV1& p) -> std::expected<void, AppError> {
         p.entries.clear();
         p.backup_enabled = true;
         return std::unexpected(AppError::validation("NAME_REQUIRED"));
       },
       "Validation error: NAME_REQUIRED"},
      {"no StegoSeal session",
       [](auto&, AppState& s, const fs::path&) {
         (void)s.login_stego_v2_session.with([](auto& v) { v.reset(); });
       },
       add_entry("c"), "Internal error: StegoSeal v2 session unavailable"},
      {"share of the wrong length",
       [](auto&, AppState& s, const fs::path&) {
         (void)s.login_stego_v2_session.with(
             [](auto& v) { v->server_share = vk::memory::alloc_secret_buffer(31); });
       },
       add_entry("c"), "Internal error: StegoSeal share length invalid"},
      {"decoy session",
       [](auto&, AppState& s, const fs::path&) {
         (void)s.is_decoy_session.with([](bool& v) { v = true; });
       },
       noop, "Validation error: Operation unavailable."},
      {"not a PNG path",
       [](auto&, AppState& s, const fs::path& p) {
         (void)s.session.with(
             [&](auto& v) { v->path = vk::memory::SecretString(p.string() + ".bak"); });
       },
       noop, "Validation error: Unsupported Login-Stego carrier type: bak. Use PNG."},
      {"sealing on without a seal secret",
       [](auto&, AppState& s, const fs::path&) {
         (void)s.login_stego_payload.with([](auto& p) { p->login_stego_sealed = true; });
       },
       add_entry("c"), "Internal error: Login-stego sealing active but seal secret unavailable"},
      {"no session store",
       [](auto&, AppState& s, const fs::path&) {
         (void)s.session_entry_store.with([](auto& v) { v.reset(); });
       },
       add_entry("c"),
       "Internal error: Session store missing during write; refusing to persist an empty vault"},
      {"upgrade pending on the open hidden vault",
       [](auto&, AppState& s, const fs::path&) {
         (void)s.hidden_vault_session.with([](auto& v) { v.emplace(); });
         s.container_writes_blocked = true;
       },
       add_entry("c"), "Validation error: CONTAINER_UPGRADE_PENDING"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    install_carrier_services(test_services());
    AppState state;
    open_session(state, picture_);
    const bool existed = fs::exists(picture_);
    const Bytes disk_before = existed ? vk::test::read_file(picture_) : Bytes{};
    const auto payload_before = memory_payload(state);
    const bool had_store =
        state.session_entry_store.with_even_if_poisoned([](auto& s) { return s.has_value(); });

    c.arrange(*this, state, picture_);
    const bool exists_before_save = fs::exists(picture_);
    auto saved = save_login_payload(state, c.change);
    c.undo();
    install_carrier_services(test_services());

    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().display().rfind(c.error, 0), 0u) << saved.error().display();
    EXPECT_EQ(fs::exists(picture_), exists_before_save);
    if (exists_before_save) {
      EXPECT_EQ(vk::test::read_file(picture_), disk_before);
    }
    EXPECT_TRUE(leftovers(folder_).empty()) << leftovers(folder_).front();
    auto payload_after = memory_payload(state);
    payload_after.login_stego_sealed = payload_before.login_stego_sealed;
    EXPECT_TRUE(payload_after == payload_before);
    if (had_store &&
        state.session_entry_store.with_even_if_poisoned([](auto& s) { return s.has_value(); })) {
      EXPECT_EQ(ids_of(store_entries(state)), (std::vector<std::string>{"a", "b"}));
    }
    if (!fs::exists(picture_)) create_picture(picture_, 16384);
  }
}

// A decoy list the session cannot use is no reason to empty the decoy vault: the decoy half stays.
TEST_F(LoginCarrierTest, PoisonedDecoyListKeepsTheDecoyHalf) {
  const Bytes half_before = vk::test::login_half_channels(picture_, 1);
  try {
    (void)state_->decoy_entries.with([](auto&) -> int { throw std::runtime_error("x"); });
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(save_login_payload(*state_, add_entry("c")));
  EXPECT_EQ(vk::test::login_half_channels(picture_, 1), half_before);
  auto disk = read_disk(picture_);
  ASSERT_TRUE(disk) << disk.error();
  auto decoy = make_login_carrier_codec()->encode_decoy_payload(decoy_list());
  ASSERT_TRUE(decoy);
  EXPECT_EQ(disk->decoy_plain, Bytes(decoy->bytes().begin(), decoy->bytes().end()));
  EXPECT_EQ(ids_of(disk->payload.entries), (std::vector<std::string>{"a", "b", "c"}));
}

// The real payload of the picture on disk, read without its decoy half.
std::expected<LoginStegoPayloadV1, std::string> read_real_half(const fs::path& path) {
  auto envelope = make_login_carrier_codec()->extract_login_envelope(CarrierKind::Png, path, kKey, 0);
  if (!envelope) return std::unexpected("region 0: " + envelope.error());
  auto opened = vk::auth::open_stego_seal_v2(vk::auth::SealSecret(kCapability.data(), 32),
                                             vk::auth::SealSecret(kShare.data(), 32), 0,
                                             envelope->bytes());
  if (!opened) return std::unexpected("real envelope does not open");
  auto payload = vk::auth::read_login_stego_payload(opened->bytes());
  if (!payload) return std::unexpected("payload does not decode");
  return std::move(*payload);
}

// A login that could not read the decoy half leaves no decoy list; the saves of that session keep
// the half as it lies in the picture (whatever broke it), and the real half carries every change.
TEST_F(LoginCarrierTest, ADecoyHalfTheLoginCouldNotReadIsKeptByteForByte) {
  StegoEntryList decoys;
  for (const char* id : {"d1", "d2", "d3"}) decoys.push_back(test::make_entry(id, "pw-" + std::string(id)));
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> damage;
  };
  const std::vector<Case> cases = {
      {"no frame in the half", [](const fs::path& p) { vk::test::damage_login_half(p, 1); }},
      {"an envelope that does not open",
       [](const fs::path& p) {
         auto codec = make_login_carrier_codec();
         auto real = codec->extract_login_envelope(CarrierKind::Png, p, kKey, 0);
         auto decoy = codec->extract_login_envelope(CarrierKind::Png, p, kKey, 1);
         ASSERT_TRUE(real && decoy);
         Bytes broken(decoy->bytes().begin(), decoy->bytes().end());
         broken[broken.size() - 20] ^= 0x40;
         const fs::path copy = p.parent_path() / "copy.png";
         fs::copy_file(p, copy);
         ASSERT_TRUE(codec->embed_login_envelopes_into_png(
             CarrierKind::Png, copy, p, Bytes(real->bytes().begin(), real->bytes().end()), broken,
             kKey, kKey));
         fs::remove(copy);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vk::test::create_login_picture(picture_, base_entries(), decoys);
    ASSERT_NO_FATAL_FAILURE(c.damage(picture_));
    ASSERT_FALSE(read_disk(picture_));
    const Bytes half_before = vk::test::login_half_channels(picture_, 1);
    AppState state;
    vk::test::open_login_session(state, picture_, base_entries(), {});
    (void)state.decoy_entries.with([](auto& d) { d.reset(); });

    ASSERT_TRUE(save_login_payload(state, add_entry("c")));
    ASSERT_TRUE(save_login_payload(state, add_entry("d")));
    EXPECT_EQ(vk::test::login_half_channels(picture_, 1), half_before);
    auto real = read_real_half(picture_);
    ASSERT_TRUE(real) << real.error();
    EXPECT_EQ(ids_of(real->entries), (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(real->entries, [] {
      auto all = base_entries();
      all.push_back(test::make_entry("c", "pw-c"));
      all.push_back(test::make_entry("d", "pw-d"));
      return all;
    }());
  }
}

TEST_F(LoginCarrierTest, SaveAfterLockDownWritesNothing) {
  const Bytes disk_before = vk::test::read_file(picture_);
  {
    auto operation = lock_login_stego_carrier_operation(*state_);
    ASSERT_TRUE(operation);
    lock_and_wipe(*state_);
  }
  auto saved = save_login_payload(*state_, add_entry("late"));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text(), "No login-stego payload in session");
  EXPECT_EQ(vk::test::read_file(picture_), disk_before);
  EXPECT_TRUE(leftovers(folder_).empty());
}

TEST_F(LoginCarrierTest, ReadOnlyFolderFailsTheSaveAndKeepsThePicture) {
  const Bytes disk_before = vk::test::read_file(picture_);
  ::chmod(dir_.path().c_str(), 0755);
  ::chmod(folder_.c_str(), 0555);
  // Root writes into any folder: the save then runs in a child without privileges.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    auto saved = save_login_payload(*state_, add_entry("c"));
    if (saved) ::_exit(1);
    if (saved.error().text().rfind("Create temp file failed: ", 0) != 0) ::_exit(2);
    auto payload = memory_payload(*state_);
    ::_exit(payload.entries.empty() && payload.state_generation == 0 ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::chmod(folder_.c_str(), 0755);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(vk::test::read_file(picture_), disk_before);
  EXPECT_TRUE(leftovers(folder_).empty());
}

TEST_F(LoginCarrierTest, FolderFlushFailureAfterTheRenameKeepsTheNewState) {
  auto services = test_services();
  services.sync_folder = [](const fs::path&) { return EIO; };
  install_carrier_services(services);
  auto saved = save_login_payload(*state_, add_entry("c", true));
  ASSERT_TRUE(saved) << saved.error().debug();
  ASSERT_TRUE(saved->folder_flush_failure.has_value());
  EXPECT_EQ(*saved->folder_flush_failure, "fsync carrier directory: Input/output error");

  // Memory matches the picture that was committed.
  auto disk = read_disk(picture_);
  ASSERT_TRUE(disk) << disk.error();
  EXPECT_EQ(memory_payload(*state_).state_generation, disk->payload.state_generation);
  EXPECT_TRUE(memory_payload(*state_).backup_enabled);
  EXPECT_EQ(store_entries(*state_), disk->payload.entries);
}

// A process that can write into the picture's folder puts a link (or another file) in place of
// the flushed staging file before the rename: the save fails, the link's target keeps its mode
// and bytes, the picture and the session stay as they were. What was put there is not the save's
// to remove (it cannot tell another file from a picture): a file goes at the next save's sweep, a
// link stays.
TEST_F(LoginCarrierTest, AFileSwappedInBeforeTheRenameFailsTheSave) {
  const fs::path victim = dir_.path() / "victim.txt";
  for (const bool as_link : {true, false}) {
    SCOPED_TRACE(as_link ? "link" : "other file");
    vk::test::write_file(victim, std::vector<std::uint8_t>{'k', 'e', 'e', 'p'});
    ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
    const auto picture_before = vk::test::read_file(picture_);
    const auto generation_before = memory_payload(*state_).state_generation;
    auto services = test_services();
    services.before_rename = [&](const fs::path& staging) {
      fs::remove(staging);
      if (as_link) {
        fs::create_symlink(victim, staging);
      } else {
        vk::test::write_file(staging, std::vector<std::uint8_t>{'x'});
      }
    };
    install_carrier_services(services);
    auto saved = save_login_payload(*state_, add_entry(as_link ? "swap1" : "swap2"));
    install_carrier_services(test_services());
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().debug().find("staging file was replaced") != std::string::npos, true)
        << saved.error().debug();
    EXPECT_EQ(vk::test::read_file(picture_), picture_before);
    EXPECT_EQ(vk::test::read_file(victim), (std::vector<std::uint8_t>{'k', 'e', 'e', 'p'}));
    struct stat st {};
    ASSERT_EQ(::stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(memory_payload(*state_).state_generation, generation_before);
    const auto left = leftovers(folder_);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(fs::is_symlink(folder_ / left[0]), as_link);
    // The next save, undisturbed, goes through and sweeps a stray file away.
    EXPECT_TRUE(save_login_payload(*state_, add_entry(as_link ? "after1" : "after2")));
    EXPECT_EQ(leftovers(folder_).size(), as_link ? 1u : 0u);
    for (const auto& name : leftovers(folder_)) fs::remove(folder_ / name);
  }
}

// The picture itself replaced by a link between the save's look at it and the rename: the save
// fails and renames nothing over the link.
TEST_F(LoginCarrierTest, APictureSwappedForALinkBeforeTheRenameFailsTheSave) {
  const fs::path victim = dir_.path() / "victim.txt";
  vk::test::write_file(victim, std::vector<std::uint8_t>{'k', 'e', 'e', 'p'});
  const fs::path aside = dir_.path() / "aside.png";
  auto services = test_services();
  services.before_rename = [&](const fs::path&) {
    fs::rename(picture_, aside);
    fs::create_symlink(victim, picture_);
  };
  install_carrier_services(services);
  auto saved = save_login_payload(*state_, add_entry("swapped"));
  install_carrier_services(test_services());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().debug().find("carrier was replaced") != std::string::npos, true)
      << saved.error().debug();
  EXPECT_TRUE(fs::is_symlink(picture_));
  EXPECT_EQ(vk::test::read_file(victim), (std::vector<std::uint8_t>{'k', 'e', 'e', 'p'}));
  EXPECT_EQ(memory_payload(*state_).state_generation, 0u);
  EXPECT_EQ(leftovers(folder_), std::vector<std::string>{});
}

// Staging copies a crashed save left beside the picture go at the next save; names that only look
// alike, folders, links and the copy of a save still running in another session stay.
TEST_F(LoginCarrierTest, TheNextSaveRemovesStaleStagingCopies) {
  const std::string stale = ".0123456789abcdef01234567";
  const std::vector<std::string> kept = {
      ".0123456789ABCDEF01234567",           // upper case
      ".0123456789abcdef0123456",            // 23 digits
      ".0123456789abcdef012345678",          // 25 digits
      "x0123456789abcdef01234567",           // no dot
      ".0123456789abcdef01234567.png",       // more after the digits
      "..0123456789abcdef01234567.vktmp-0011223344556677",  // the codec's own temporary
      "holiday.png",
  };
  for (const auto& name : kept) vk::test::write_file(folder_ / name, Bytes{1});
  vk::test::write_file(folder_ / stale, Bytes{1});
  fs::create_directory(folder_ / ".aaaaaaaaaaaaaaaaaaaaaaaa");
  fs::create_symlink(dir_.path() / "victim", folder_ / ".bbbbbbbbbbbbbbbbbbbbbbbb");
  ASSERT_TRUE(save_login_payload(*state_, add_entry("c")));
  EXPECT_FALSE(fs::exists(folder_ / stale));
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(folder_ / name)) << name;
  EXPECT_TRUE(fs::is_directory(folder_ / ".aaaaaaaaaaaaaaaaaaaaaaaa"));
  EXPECT_TRUE(fs::is_symlink(folder_ / ".bbbbbbbbbbbbbbbbbbbbbbbb"));

  // A save of a second picture in the same folder, held just before its rename: its staging copy
  // is not stale, and the save of this picture meanwhile leaves it (and a crashed copy, which the
  // folder's next save without a running one removes).
  const fs::path second = folder_ / "second.png";
  create_picture(second, 16384);
  AppState other;
  open_session(other, second);
  std::promise<fs::path> held;
  std::promise<void> go_on;
  std::atomic<int> calls{0};
  auto services = test_services();
  services.before_rename = [&, proceed = go_on.get_future().share()](const fs::path& staging) {
    if (calls++ != 0) return;
    held.set_value(staging);
    proceed.wait();
  };
  install_carrier_services(services);
  std::expected<CarrierWriteOutcome, AppError> other_saved =
      std::unexpected(AppError::internal(""));
  std::thread saver([&] { other_saved = save_login_payload(other, add_entry("o")); });
  const fs::path running = held.get_future().get();
  vk::test::write_file(folder_ / stale, Bytes{1});
  auto saved = save_login_payload(*state_, add_entry("d"));
  const bool running_kept = fs::exists(running);
  const bool crashed_kept = fs::exists(folder_ / stale);
  go_on.set_value();
  saver.join();
  install_carrier_services(test_services());
  ASSERT_TRUE(saved) << saved.error().debug();
  ASSERT_TRUE(other_saved) << other_saved.error().debug();
  EXPECT_TRUE(running_kept);
  EXPECT_TRUE(crashed_kept);
  EXPECT_FALSE(fs::exists(running));
  auto other_disk = read_disk(second);
  ASSERT_TRUE(other_disk) << other_disk.error();
  EXPECT_EQ(ids_of(other_disk->payload.entries), (std::vector<std::string>{"a", "b", "o"}));
  ASSERT_TRUE(save_login_payload(*state_, add_entry("e")));
  EXPECT_FALSE(fs::exists(folder_ / stale));
  auto disk = read_disk(picture_);
  ASSERT_TRUE(disk) << disk.error();
  EXPECT_EQ(ids_of(disk->payload.entries), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
}

// A codec that stands in for the picture codec where only the rename is under test: the envelope
// is read from a fixed copy, and the "picture" written is a short text naming the write.
class CountingCodec final : public LoginCarrierCodec {
 public:
  explicit CountingCodec(Bytes envelope) : envelope_(std::move(envelope)) {}
  std::expected<SecretBuffer, std::string> encode_decoy_payload(
      const StegoEntryList& entries) override {
    return inner_->encode_decoy_payload(entries);
  }
  std::expected<Bytes, std::string> seal_sealed_entries(const StegoEntryList& entries,
                                                        ByteView secret) override {
    return inner_->seal_sealed_entries(entries, secret);
  }
  std::expected<SecretBuffer, std::string> extract_login_envelope(CarrierKind, const fs::path&,
                                                                  ByteView, int) override {
    return vk::memory::copy_secret_from_slice(envelope_);
  }
  std::expected<std::pair<vk::auth::StegoSealHeaderV2, std::size_t>, std::string>
  parse_login_seal_envelope(ByteView envelope) override {
    return inner_->parse_login_seal_envelope(envelope);
  }
  std::expected<std::pair<Bytes, Bytes>, std::string> seal_login_envelope_pair(
      ByteView, ByteView, ByteView, ByteView, const vk::auth::StegoSealHeaderV2&,
      std::size_t) override {
    return std::pair{Bytes{1}, Bytes{2}};
  }
  std::expected<void, std::string> embed_login_envelopes_into_png(CarrierKind, const fs::path&,
                                                                  const fs::path& staging,
                                                                  ByteView, ByteView, ByteView,
                                                                  ByteView) override {
    const std::string text = "write " + std::to_string(++writes_);
    const int fd = ::open(staging.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(std::string("open"));
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (!ok) return std::unexpected(std::string("write"));
    return {};
  }

 private:
  std::shared_ptr<LoginCarrierCodec> inner_ = make_login_carrier_codec();
  Bytes envelope_;
  int writes_ = 0;
};

// A second process swaps the picture with a link of its own, back and forth, for as long as 500
// saves run. Whatever the interleaving, no save renames anything over the link (a save that did
// would report success for a target it never checked) or writes through it: when the swapper
// stops, the link is still there, once, and its target unchanged.
TEST_F(LoginCarrierTest, SavesRacingALinkSwappedForThePictureNeverReplaceIt) {
  auto envelope = make_login_carrier_codec()->extract_login_envelope(CarrierKind::Png, picture_,
                                                                     kKey, 0);
  ASSERT_TRUE(envelope);
  auto codec = std::make_shared<CountingCodec>(
      Bytes(envelope->bytes().begin(), envelope->bytes().end()));
  auto services = test_services();
  services.codec = codec;
  services.sync_folder = [](const fs::path&) { return 0; };
  install_carrier_services(services);

  const fs::path link = folder_ / "swap-link";
  const fs::path victim = dir_.path() / "victim";
  vk::test::write_file(victim, Bytes{'k', 'e', 'e', 'p'});
  fs::create_symlink(victim, link);
  struct stat link_stat {};
  ASSERT_EQ(::lstat(link.c_str(), &link_stat), 0);
  int stop[2];
  ASSERT_EQ(::pipe2(stop, O_CLOEXEC), 0);
  const int folder_fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder_fd, 0);
  const pid_t swapper = ::fork();
  ASSERT_GE(swapper, 0);
  if (swapper == 0) {
    // Only system calls here: the parent has threads.
    ::close(stop[1]);
    ::fcntl(stop[0], F_SETFL, O_NONBLOCK);
    for (long pairs = 0; pairs < 20'000'000; ++pairs) {
      for (int i = 0; i < 2; ++i) {
        ::renameat2(folder_fd, "login.png", folder_fd, "swap-link", RENAME_EXCHANGE);
      }
      char byte;
      if (::read(stop[0], &byte, 1) == 0) ::_exit(0);
    }
    ::_exit(0);
  }
  ::close(stop[0]);

  const Bytes first_picture = vk::test::read_file(picture_);
  int successes = 0;
  for (int i = 0; i < 500; ++i) {
    auto saved = save_login_payload(*state_, [i](LoginStegoPayloadV1& p) -> std::expected<void, AppError> {
      p.auto_lock_minutes = static_cast<std::uint32_t>(i);
      return {};
    });
    if (saved) ++successes;
  }
  ::close(stop[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(swapper, &status, 0), swapper);
  ::close(folder_fd);
  install_carrier_services(test_services());

  EXPECT_EQ(vk::test::read_file(victim), (Bytes{'k', 'e', 'e', 'p'}));
  int links = 0;
  for (const auto& item : fs::directory_iterator(folder_)) {
    struct stat st {};
    if (::lstat(item.path().c_str(), &st) == 0 && S_ISLNK(st.st_mode) &&
        st.st_ino == link_stat.st_ino) {
      ++links;
    }
  }
  EXPECT_EQ(links, 1) << successes << " saves succeeded";
  // The two names the swapper exchanges hold its link and a file: the first picture or one a save
  // wrote (a save undoing its exchange may have put the link back under either name).
  int files = 0;
  for (const fs::path& name : {picture_, link}) {
    struct stat st {};
    ASSERT_EQ(::lstat(name.c_str(), &st), 0);
    if (S_ISLNK(st.st_mode)) continue;
    ASSERT_TRUE(S_ISREG(st.st_mode));
    ++files;
    const Bytes now = vk::test::read_file(name);
    const std::string text(now.begin(), now.end());
    EXPECT_TRUE(now == first_picture || text.starts_with("write ")) << text.substr(0, 20);
  }
  EXPECT_GE(files, 1);
}

bool looks_like_staging_name(const std::string& name) {
  return name.size() == 25 && name[0] == '.' &&
         name.find_first_not_of("0123456789abcdef", 1) == std::string::npos;
}

// A second writer in the picture's folder swaps the staging name for a link at each step of the
// commit: before the two names are exchanged (the name then holds this save's copy), right after
// the exchange and after the checks (it then holds the replaced picture). Whatever the step, the
// picture's name afterwards holds a login picture that matches what the save answered (the old
// one after a refusal, the new one after a success), no picture is left under a staging name, and
// the next save goes through with the picture where it was.
TEST_F(LoginCarrierTest, AStagingNameSwappedForALinkAtAnyStepOfTheCommitNeverTakesThePicture) {
  struct Case {
    const char* name;
    CommitPoint point;
    bool saved;
  };
  const Case cases[] = {
      {"before the exchange", CommitPoint::BeforeExchange, false},
      {"between the exchange and the checks", CommitPoint::AfterExchange, true},
      {"after the checks", CommitPoint::AfterChecks, true},
  };
  const fs::path victim = dir_.path() / "victim";
  vk::test::write_file(victim, Bytes{'k', 'e', 'e', 'p'});
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes picture_before = vk::test::read_file(picture_);
    const auto generation_before = memory_payload(*state_).state_generation;
    const fs::path aside = dir_.path() / ("aside-" + std::to_string(round));
    auto services = test_services();
    int swaps = 0;
    services.at_commit_point = [&](CommitPoint point, const fs::path& staging) {
      if (point != c.point || swaps++ != 0) return;
      fs::rename(staging, aside);
      fs::create_symlink(victim, staging);
    };
    install_carrier_services(services);
    const std::string id = "swap-" + std::to_string(round++);
    auto saved = save_login_payload(*state_, add_entry(id));
    install_carrier_services(test_services());
    ASSERT_EQ(swaps, 1);
    ASSERT_EQ(saved.has_value(), c.saved) << (saved ? "" : saved.error().debug());
    if (!saved) {
      EXPECT_NE(saved.error().debug().find("staging file was replaced"), std::string::npos)
          << saved.error().debug();
    }

    // The picture's name names a regular file holding the state the save answered.
    struct stat st {};
    ASSERT_EQ(::lstat(picture_.c_str(), &st), 0);
    ASSERT_TRUE(S_ISREG(st.st_mode));
    auto disk = read_disk(picture_);
    ASSERT_TRUE(disk) << disk.error();
    EXPECT_EQ(disk->payload.state_generation, memory_payload(*state_).state_generation);
    if (c.saved) {
      EXPECT_EQ(disk->payload.state_generation, generation_before + 1);
    } else {
      EXPECT_EQ(vk::test::read_file(picture_), picture_before);
    }
    EXPECT_EQ(vk::test::read_file(victim), (Bytes{'k', 'e', 'e', 'p'}));
    // Under staging names at most the writer's link is left, never a file.
    for (const auto& name : leftovers(folder_)) {
      if (!looks_like_staging_name(name)) continue;
      EXPECT_TRUE(fs::is_symlink(folder_ / name)) << name;
      fs::remove(folder_ / name);
    }

    // The next save, undisturbed, sweeps the folder and replaces the picture.
    auto next = save_login_payload(*state_, add_entry(id + "-next"));
    ASSERT_TRUE(next) << next.error().debug();
    auto after = read_disk(picture_);
    ASSERT_TRUE(after) << after.error();
    EXPECT_EQ(after->payload.state_generation, memory_payload(*state_).state_generation);
    EXPECT_EQ(store_entries(*state_), after->payload.entries);
  }
}

// Under a staging name the sweep removes only what is not a login picture: a copy of the picture
// left there (by a disturbed or crashed save) and a second name of the picture itself stay.
TEST_F(LoginCarrierTest, TheSweepLeavesAPictureUnderAStagingName) {
  const std::string copy = ".aaaaaaaaaaaaaaaaaaaaaaa1";
  const std::string second_name = ".aaaaaaaaaaaaaaaaaaaaaaa2";
  const std::string stale = ".aaaaaaaaaaaaaaaaaaaaaaa3";
  const Bytes picture_bytes = vk::test::read_file(picture_);
  vk::test::write_file(folder_ / copy, picture_bytes);
  ASSERT_EQ(::link(picture_.c_str(), (folder_ / second_name).c_str()), 0);
  vk::test::write_file(folder_ / stale, Bytes(picture_bytes.begin(), picture_bytes.begin() + 64));
  ASSERT_TRUE(save_login_payload(*state_, add_entry("c")));
  EXPECT_EQ(vk::test::read_file(folder_ / copy), picture_bytes);
  EXPECT_EQ(vk::test::read_file(folder_ / second_name), picture_bytes);
  EXPECT_FALSE(fs::exists(folder_ / stale));
  auto disk = read_disk(picture_);
  ASSERT_TRUE(disk) << disk.error();
  EXPECT_EQ(ids_of(disk->payload.entries), (std::vector<std::string>{"a", "b", "c"}));
}

// Forwards to the real codec; on the first look at a file other than the picture (the sweep's)
// a second writer puts a pipe under each of the given names first.
class PipePlantingCodec final : public LoginCarrierCodec {
 public:
  PipePlantingCodec(fs::path picture, std::vector<fs::path> names)
      : picture_(std::move(picture)), names_(std::move(names)) {}
  std::expected<SecretBuffer, std::string> encode_decoy_payload(
      const StegoEntryList& entries) override {
    return inner_->encode_decoy_payload(entries);
  }
  std::expected<Bytes, std::string> seal_sealed_entries(const StegoEntryList& entries,
                                                        ByteView secret) override {
    return inner_->seal_sealed_entries(entries, secret);
  }
  std::expected<SecretBuffer, std::string> extract_login_envelope(CarrierKind kind,
                                                                  const fs::path& picture,
                                                                  ByteView key,
                                                                  int region) override {
    if (picture != picture_ && !planted.exchange(true)) {
      for (const auto& name : names_) {
        const fs::path pipe = name.string() + "-pipe";
        if (::mkfifo(pipe.c_str(), 0600) != 0 || ::rename(pipe.c_str(), name.c_str()) != 0) {
          ADD_FAILURE() << "planting a pipe at " << name << ": " << std::strerror(errno);
        }
      }
    }
    return inner_->extract_login_envelope(kind, picture, key, region);
  }
  std::expected<std::pair<vk::auth::StegoSealHeaderV2, std::size_t>, std::string>
  parse_login_seal_envelope(ByteView envelope) override {
    return inner_->parse_login_seal_envelope(envelope);
  }
  std::expected<std::pair<Bytes, Bytes>, std::string> seal_login_envelope_pair(
      ByteView real, ByteView decoy, ByteView capability, ByteView share,
      const vk::auth::StegoSealHeaderV2& header, std::size_t padded) override {
    return inner_->seal_login_envelope_pair(real, decoy, capability, share, header, padded);
  }
  std::expected<void, std::string> embed_login_envelopes_into_png(
      CarrierKind kind, const fs::path& picture, const fs::path& staging, ByteView real,
      ByteView decoy, ByteView key0, ByteView key1) override {
    return inner_->embed_login_envelopes_into_png(kind, picture, staging, real, decoy, key0, key1);
  }
  std::atomic<bool> planted{false};

 private:
  std::shared_ptr<LoginCarrierCodec> inner_ = make_login_carrier_codec();
  fs::path picture_;
  std::vector<fs::path> names_;
};

// Files under staging names that a second writer turns into pipes while the sweep looks at them
// (the one being looked at and the next) are never opened for reading: such an open waits for a
// writer that need never come, with the folder held. A watcher opens each pipe's writing end
// whenever a reader waits on it, which both shows the fault and lets the save end.
TEST_F(LoginCarrierTest, TheSweepNeverOpensAPipeSwappedInUnderAStagingName) {
  const std::vector<fs::path> names = {folder_ / ".bbbbbbbbbbbbbbbbbbbbbbb1",
                                       folder_ / ".bbbbbbbbbbbbbbbbbbbbbbb2"};
  const Bytes picture_bytes = vk::test::read_file(picture_);
  for (const auto& name : names) {
    vk::test::write_file(name, Bytes(picture_bytes.begin(), picture_bytes.begin() + 64));
  }
  auto codec = std::make_shared<PipePlantingCodec>(picture_, names);
  auto services = test_services();
  services.codec = codec;
  install_carrier_services(services);

  std::atomic<bool> done{false};
  std::atomic<int> readers_seen{0};
  std::thread watcher([&] {
    while (!done.load()) {
      for (const auto& name : names) {
        const int fd = ::open(name.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        // On a pipe, only a waiting reader lets this open succeed.
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) ++readers_seen;
        ::close(fd);
      }
      std::this_thread::yield();
    }
  });
  auto saved = save_login_payload(*state_, add_entry("c"));
  done = true;
  watcher.join();
  install_carrier_services(test_services());

  EXPECT_TRUE(codec->planted.load());
  EXPECT_EQ(readers_seen.load(), 0);
  ASSERT_TRUE(saved) << saved.error().debug();
  auto disk = read_disk(picture_);
  ASSERT_TRUE(disk) << disk.error();
  EXPECT_EQ(ids_of(disk->payload.entries), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(LoginCarrierTest, PermissionBitsOfThePictureAreKept) {
  for (const mode_t mode : {0600, 0640, 0644}) {
    ::chmod(picture_.c_str(), mode);
    ASSERT_TRUE(save_login_payload(*state_, add_entry("m" + std::to_string(mode))));
    struct stat st {};
    ASSERT_EQ(::stat(picture_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
  }
}

TEST_F(LoginCarrierTest, PaddedSizeNeverFalls) {
  EXPECT_EQ(login_padded_size(16381, 100, 16384), 18432u);
  EXPECT_EQ(login_padded_size(16380, 100, 16384), 16384u);
  EXPECT_EQ(login_padded_size(100, 16381, 0), 18432u);
  EXPECT_EQ(login_padded_size(10, 10, 20480), 20480u);
  EXPECT_EQ(login_padded_size(0, 0, 0), 16384u);

  // A picture padded to 18,432 keeps that size after a save that removes every entry.
  create_picture(picture_, 18432, 560);
  const auto remove_all = [](LoginStegoPayloadV1& p) -> std::expected<void, AppError> {
    vk::auth::zeroize_stego_entries(p.entries);
    return {};
  };
  ASSERT_TRUE(save_login_payload(*state_, remove_all));
  auto disk = read_disk(picture_);
  ASSERT_TRUE(disk) << disk.error();
  EXPECT_TRUE(disk->payload.entries.empty());
  EXPECT_EQ(disk->envelope_size, 18432u + kLoginEnvelopeOverhead);
}

TEST_F(LoginCarrierTest, TwoConcurrentSavesRunOneAfterTheOther) {
  std::expected<CarrierWriteOutcome, AppError> first = CarrierWriteOutcome{};
  std::expected<CarrierWriteOutcome, AppError> second = CarrierWriteOutcome{};
  std::thread a([&] { first = save_login_payload(*state_, add_entry("x")); });
  std::thread b([&] { second = save_login_payload(*state_, add_entry("y")); });
  a.join();
  b.join();
  ASSERT_TRUE(first) << first.error().debug();
  ASSERT_TRUE(second) << second.error().debug();
  auto disk = read_disk(picture_);
  ASSERT_TRUE(disk) << disk.error();
  EXPECT_EQ(disk->payload.state_generation, 2u);
  auto ids = ids_of(disk->payload.entries);
  ASSERT_EQ(ids.size(), 4u);
  EXPECT_NE(std::find(ids.begin(), ids.end(), "x"), ids.end());
  EXPECT_NE(std::find(ids.begin(), ids.end(), "y"), ids.end());
  EXPECT_EQ(store_entries(*state_), disk->payload.entries);
}

// A lock-down that arrives while a save is between its sealing and its rename waits for the save,
// and then wipes the state the save has just written.
TEST_F(LoginCarrierTest, LockDownWaitsForARunningSaveAndThenWipesWhatItSaved) {
  std::promise<void> renaming;
  std::promise<void> go_on;
  auto services = test_services();
  services.rename_file = [&renaming, proceed = go_on.get_future().share()](const fs::path& from,
                                                                           const fs::path& to) {
    renaming.set_value();
    proceed.wait();
    return real_rename(from, to);
  };
  install_carrier_services(services);

  std::expected<CarrierWriteOutcome, AppError> saved = std::unexpected(AppError::internal(""));
  std::thread saver([&] { saved = save_login_payload(*state_, add_entry("c")); });
  renaming.get_future().wait();
  std::atomic<bool> wiped{false};
  std::thread locker([&] {
    auto operation = lock_login_stego_carrier_operation(*state_);
    ASSERT_TRUE(operation);
    lock_and_wipe(*state_);
    wiped = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(wiped.load()) << "the lock-down cut into the save";
  go_on.set_value();
  saver.join();
  locker.join();

  ASSERT_TRUE(saved) << saved.error().debug();
  EXPECT_TRUE(wiped.load());
  auto disk = read_disk(picture_);
  ASSERT_TRUE(disk) << disk.error();
  EXPECT_EQ(ids_of(disk->payload.entries), (std::vector<std::string>{"a", "b", "c"}));
  state_->login_stego_payload.with_even_if_poisoned([](auto& p) { EXPECT_FALSE(p.has_value()); });
  state_->session_entry_store.with_even_if_poisoned([](auto& s) { EXPECT_FALSE(s.has_value()); });
  EXPECT_FALSE(get_cached_login_stego_key(*state_).has_value());
}

TEST_F(LoginCarrierTest, CloudSyncedPictureIsStagedInTheDataFolder) {
  const fs::path cloud = dir_.path() / "Dropbox" / "vault";
  fs::create_directories(cloud);
  const fs::path picture = cloud / "login.png";
  create_picture(picture, 16384);
  AppState state;
  open_session(state, picture);

  const fs::path data_home = dir_.path() / "data";
  ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
  auto codec = std::make_shared<FaultyCodec>("");
  auto services = test_services();
  services.codec = codec;
  // The staging folder shares the device, yet the rename out of it crosses a mount point.
  services.rename_file = [staging = data_home / "vornakite" / "staging"](const fs::path& from,
                                                                         const fs::path& to) {
    if (from.parent_path() == staging) return EXDEV;
    return real_rename(from, to);
  };
  install_carrier_services(services);
  ::chmod(picture.c_str(), 0600);
  auto saved = save_login_payload(state, add_entry("c"));
  ::unsetenv("XDG_DATA_HOME");
  ASSERT_TRUE(saved) << saved.error().debug();

  EXPECT_EQ(codec->staging_seen.parent_path(), data_home / "vornakite" / "staging");
  const auto name = codec->staging_seen.filename().string();
  EXPECT_EQ(name.size(), 25u);
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 1), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((data_home / "vornakite" / "staging").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(picture.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  auto disk = read_disk(picture);
  ASSERT_TRUE(disk) << disk.error();
  EXPECT_EQ(ids_of(disk->payload.entries), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(fs::is_empty(data_home / "vornakite" / "staging"));
  EXPECT_TRUE(leftovers(cloud).empty());
}

TEST_F(LoginCarrierTest, CloudSyncedPictureIsStagedBesideItselfWhenTheDataFolderIsElsewhere) {
  const fs::path cloud = dir_.path() / "OneDrive";
  fs::create_directories(cloud);
  const fs::path picture = cloud / "login.png";
  create_picture(picture, 16384);
  AppState state;
  open_session(state, picture);

  // /dev/shm is a memory file system: another device than the temporary folder.
  struct stat shm {};
  struct stat tmp {};
  if (::stat("/dev/shm", &shm) != 0 || ::stat(dir_.path().c_str(), &tmp) != 0 ||
      shm.st_dev == tmp.st_dev) {
    GTEST_SKIP() << "no second file system at hand";
  }
  char pattern[] = "/dev/shm/vk-state-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path data_home = pattern;
  ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
  auto codec = std::make_shared<FaultyCodec>("");
  auto services = test_services();
  services.codec = codec;
  install_carrier_services(services);
  auto saved = save_login_payload(state, add_entry("c"));
  ::unsetenv("XDG_DATA_HOME");
  fs::remove_all(data_home);
  ASSERT_TRUE(saved) << saved.error().debug();
  EXPECT_EQ(codec->staging_seen.parent_path(), cloud);
  auto disk = read_disk(picture);
  ASSERT_TRUE(disk) << disk.error();
  EXPECT_EQ(ids_of(disk->payload.entries), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(LoginCarrierPathTest, CarrierTypeComesFromTheLastExtension) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/home/u/login.PNG", ""}, {"/home/u/login.png", ""}, {"/home/u/login.png.bak", "bak"},
      {"/home/u/.png", ""},      {"/home/u/login", ""},     {"/home/u/a.JPG", "jpg"},
      {"/home/u/..", ""},
  };
  for (const auto& [path, extension] : cases) {
    SCOPED_TRACE(path);
    auto kind = require_png_carrier_path(path);
    const bool accepted = path.ends_with(".png") || path.ends_with(".PNG");
    if (accepted && path != "/home/u/.png") {
      EXPECT_TRUE(kind);
    } else {
      ASSERT_FALSE(kind);
      EXPECT_EQ(kind.error().text(),
                "Unsupported Login-Stego carrier type: " + extension + ". Use PNG.");
    }
  }
}

TEST(LoginCarrierPathTest, DataFolderFollowsTheXdgRule) {
  const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  struct Case {
    const char* xdg;  // nullptr: unset
    const char* home;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"/x/data", "/h", "/x/data/vornakite"},
      {"", "/h", "/h/.local/share/vornakite"},
      {"relative/data", "/h", "/h/.local/share/vornakite"},
      {nullptr, "/h", "/h/.local/share/vornakite"},
      {nullptr, "relative-home", std::nullopt},
      {"", "", std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.xdg) {
      ::setenv("XDG_DATA_HOME", c.xdg, 1);
    } else {
      ::unsetenv("XDG_DATA_HOME");
    }
    ::setenv("HOME", c.home, 1);
    auto folder = app_data_folder();
    EXPECT_EQ(folder ? std::optional<std::string>(folder->string()) : std::nullopt, c.expected)
        << (c.xdg ? c.xdg : "(unset)") << " / " << c.home;
  }
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("XDG_DATA_HOME");
}

// A child process is killed at a random point of a save, fifty times over. Whenever it dies, the
// picture on disk opens and holds either the state before that save or the state after it.
TEST_F(LoginCarrierTest, KilledSavesLeaveEitherTheOldOrTheNewPicture) {
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(save_login_payload(*state_, add_entry("warm-up")));
  const auto save_time = std::chrono::steady_clock::now() - started;
  const auto base = read_disk(picture_);
  ASSERT_TRUE(base) << base.error();
  const auto base_ids = ids_of(base->payload.entries);
  const Bytes base_bytes = vk::test::read_file(picture_);

  std::mt19937_64 random(std::random_device{}());
  const auto window =
      std::chrono::duration_cast<std::chrono::microseconds>(save_time * 3 / 2).count();
  int finished = 0;
  int killed = 0;
  for (int i = 0; i < 50; ++i) {
    const std::string id = "crash-" + std::to_string(i);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto saved = save_login_payload(*state_, add_entry(id));
      ::_exit(saved ? 0 : 1);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(random() % (window + 1)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (WIFEXITED(status)) {
      ASSERT_EQ(WEXITSTATUS(status), 0);
      ++finished;
    } else {
      ++killed;
    }

    auto disk = read_disk(picture_);
    ASSERT_TRUE(disk) << "after kill " << i << ": " << disk.error();
    auto ids = ids_of(disk->payload.entries);
    auto with_new = base_ids;
    with_new.push_back(id);
    const bool old_state =
        ids == base_ids && disk->payload.state_generation == base->payload.state_generation;
    const bool new_state =
        ids == with_new && disk->payload.state_generation == base->payload.state_generation + 1;
    ASSERT_TRUE(old_state || new_state) << "after kill " << i;
    if (new_state) {
      // Put the picture back, so that every round starts from the parent's state.
      const fs::path back = folder_ / "restore.tmp";
      vk::test::write_file(back, base_bytes);
      fs::rename(back, picture_);
    }
  }
  RecordProperty("finished", finished);
  RecordProperty("killed", killed);
  EXPECT_GT(killed, 0);
}

}  // namespace
}  // namespace vk::app

namespace vk::app {
namespace {

// A write reads the current envelope and rewrites the picture from one decoding: the held picture
// gives exactly the file a fresh decoding gives, and a file changed in between is decoded again.
TEST_F(LoginCarrierTest, HeldPictureWritesWhatAFreshDecodingWrites) {
  auto codec = make_login_carrier_codec();
  const Bytes real(20623, 0x31), decoy(20623, 0x32);
  const auto write_held = [&](const fs::path& out, const std::function<void()>& between) {
    codec->hold_decoded_picture();
    auto current = codec->extract_login_envelope(CarrierKind::Png, picture_, kKey, 0);
    EXPECT_TRUE(current.has_value());
    between();
    auto written = codec->embed_login_envelopes_into_png(CarrierKind::Png, picture_, out, real,
                                                         decoy, kKey, kKey);
    codec->release_decoded_picture();
    EXPECT_TRUE(written.has_value()) << written.error();
  };
  const auto write_fresh = [&](const fs::path& out) {
    auto written = make_login_carrier_codec()->embed_login_envelopes_into_png(
        CarrierKind::Png, picture_, out, real, decoy, kKey, kKey);
    EXPECT_TRUE(written.has_value()) << written.error();
  };

  write_held(folder_ / "held.png", [] {});
  write_fresh(folder_ / "fresh.png");
  EXPECT_EQ(vk::test::read_file(folder_ / "held.png"), vk::test::read_file(folder_ / "fresh.png"));

  // The picture is replaced between the read and the write: the write follows the new file.
  const fs::path other = folder_ / "other.png";
  create_picture(other, 16384, 600);
  write_held(folder_ / "held2.png", [&] { fs::rename(other, picture_); });
  write_fresh(folder_ / "fresh2.png");
  EXPECT_EQ(vk::test::read_file(folder_ / "held2.png"),
            vk::test::read_file(folder_ / "fresh2.png"));
  auto decoded = vk::stego::decode_png(vk::test::read_file(folder_ / "held2.png"));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->width, 600u);
}

}  // namespace
}  // namespace vk::app
