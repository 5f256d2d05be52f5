// Hidden-vault rescues in the backups, through the command table on a real login picture session
// with a plain backup location: a rescue already proven writes nothing again, containers that
// share a password keep their own entries, a full set of slots in use is refused without any
// change, and the rescue refresh after an automatic backup survives a lock-down.
#include <atomic>
#include <bit>
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "backup_fixture.hpp"
#include "services/rescue_entries/rescue_slots.hpp"
#include "services/backup_writing/file_backup_run.hpp"
#include "services/backup_writing/recovery_bundle_file.hpp"
#include "vk/crypto/crypto.hpp"
#include "vk/hidden_vault/open.hpp"
#include "vk/hidden_vault/rescue.hpp"
#include "vk/hidden_vault/testing.hpp"
#include "vk/test/crash_io.hpp"

namespace vk::app::test {
namespace {

namespace hv = vk::hidden_vault;

constexpr std::string_view kSharedPassword = "one password for two";

class VaultRescueTest : public BackupSessionTest {
 protected:
  void SetUp() override {
    BackupSessionTest::SetUp();
    if (HasFatalFailure()) return;
    state_->v14_flags_received.store(true);
    phrase_ = enrol();
    backup_dir_ = dir_ / "backups";
    fs::create_directories(backup_dir_);
  }

  void set_plain_location() {
    vk::auth::BackupLocationV1 l;
    l.carrierPath = backup_file().string();
    ASSERT_TRUE(save_login_payload(*state_, [&](vk::auth::LoginStegoPayloadV1& p)
                                                -> std::expected<void, AppError> {
      p.backup_locations = {l};
      p.backup_location.reset();
      return {};
    }));
  }

  void set_committed_mask(std::uint16_t mask) {
    ASSERT_TRUE(save_login_payload(*state_, [mask](vk::auth::LoginStegoPayloadV1& p)
                                                -> std::expected<void, AppError> {
      p.vault_rescue_slots_committed = mask;
      return {};
    }));
  }

  fs::path backup_file() const { return backup_dir_ / "vault.vornakite-backup"; }

  // A container bound to the session's App Root Key.
  std::string make_container(const std::string& name, std::string_view password) {
    const std::string p = (dir_ / name).string();
    hv::ContainerCreateOptions o;
    o.path = p;
    o.size = 8 * hv::kMiB;
    o.v14 = true;
    o.with_outer_password(password);
    o.with_ark(vk::memory::copy_secret_from_slice(vk::test::kLoginArk));
    auto created = hv::create_container_v14(std::move(o));
    EXPECT_TRUE(created) << (created ? "" : created.error().diagnostic());
    return p;
  }

  Answer open_vault(const std::string& path, std::string_view password) {
    return run_awaited(state_, "open_hidden_vault",
                       {{"request", {{"path", path}, {"password", std::string(password)}}}});
  }

  void close_vault() { ASSERT_TRUE(run_awaited(state_, "close_hidden_vault").ok); }

  hv::OpenContainer open_direct(const std::string& path, std::string_view password) {
    auto opened = hv::open_container(path, vk::crypto::as_bytes(password), vk::test::kLoginArk);
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().diagnostic());
    return opened ? std::move(*opened) : hv::OpenContainer{};
  }

  // The rescue entries of `password` among the slots the backup file carries.
  std::vector<vk::crypto::VaultRescueEntry> backup_entries(std::string_view password) {
    auto words = vk::crypto::decode_recovery_words(phrase_);
    EXPECT_TRUE(words);
    const std::span<const std::uint8_t> entropy(words->seed);
    auto slots = read_vault_rescue_slots_from_backup(read_bytes(backup_file()), entropy);
    EXPECT_TRUE(slots) << "the backup carries no rescue slots";
    auto key = derive_vault_rescue_entry_key(password);
    EXPECT_TRUE(key);
    std::vector<vk::crypto::VaultRescueEntry> out;
    if (!slots || !key) return out;
    for (std::size_t i = 0; i < vk::crypto::kRescueSlotCount; ++i) {
      const std::span<const std::uint8_t> slot(slots->data() + i * vk::crypto::kRescueSlotSize,
                                               vk::crypto::kRescueSlotSize);
      if (auto entry = vk::crypto::open_vault_rescue_entry(slot, key->bytes())) {
        out.push_back(std::move(*entry));
      }
    }
    return out;
  }

  // How many of `entries` open the container's rescue.
  std::size_t entries_rescuing(const std::string& path, std::string_view password,
                               const std::vector<vk::crypto::VaultRescueEntry>& entries) {
    auto c = open_direct(path, password);
    std::size_t n = 0;
    for (const auto& entry : entries) {
      auto credential = hv::copy_key_into_secret_buffer(entry);
      if (!credential) continue;
      auto ok = hv::verify_rescue_slot(c, entry.packet, *credential);
      if (ok && *ok) ++n;
    }
    hv::drop_container(std::move(c));
    return n;
  }

  // Whether the container carries a rescue wrap at all: only a container without one refuses a
  // probe that can never be a rescue with RecoveryFailed.
  bool carries_rescue_wrap(const std::string& path, std::string_view password) {
    auto c = open_direct(path, password);
    const std::array<std::uint8_t, 1> blob{0};
    const std::array<std::uint8_t, 1> secret{'x'};
    const auto credential = vk::crypto::VaultRecoveryCredential::from_password(secret);
    auto probed = hv::verify_rescue_slot(c, blob, credential);
    hv::drop_container(std::move(c));
    return probed || probed.error().kind != hv::HiddenVaultErrorKind::RecoveryFailed;
  }

  // Another installation gives the container a rescue of its own: the container now carries a
  // rescue wrap that no slot of this login opens.
  void replace_rescue_elsewhere(const std::string& path, std::string_view password,
                                std::uint8_t seed, vk::crypto::VaultRescueEntry* made = nullptr) {
    auto c = open_direct(path, password);
    std::array<std::uint8_t, 32> raw{};
    raw.fill(seed);
    raw[0] = 0x5a;
    auto key = vk::crypto::validate_recovery_entropy(vk::memory::copy_secret_from_slice(raw));
    ASSERT_TRUE(key);
    const auto credential = vk::crypto::VaultRecoveryCredential::from_embedded_key(std::move(*key));
    vk::crypto::Argon2idParams params;
    params.output_length = 32;
    params.memory_kib = 8192;
    params.iterations = 1;
    params.parallelism = 1;
    auto material = hv::build_rescue_material(c, credential, params);
    ASSERT_TRUE(material) << material.error().message();
    if (made) {
      made->secret = raw;
      made->packet = material->rescue_packet;
    }
    ASSERT_TRUE(hv::commit_rescue_slot(c, std::move(*material)));
    hv::drop_container(std::move(c));
  }

  // Opens each container once, in this order; each open proves the container's rescue.
  void open_each_proving_its_rescue(std::initializer_list<std::string> containers) {
    for (const auto& c : containers) {
      auto a = open_vault(c, kSharedPassword);
      ASSERT_TRUE(a.ok) << a.wire;
      ASSERT_EQ(a.value["rescueProven"], true) << a.wire;
      close_vault();
    }
  }

  // The backup payload's slot mask.
  std::optional<std::uint16_t> backup_mask() {
    auto words = vk::crypto::decode_recovery_words(phrase_);
    EXPECT_TRUE(words);
    auto bytes = read_bytes(backup_file());
    if (bytes.size() >= 4 && std::equal(bytes.begin(), bytes.begin() + 4, "VKRB")) {
      auto file = read_recovery_bundle_file(bytes);
      EXPECT_TRUE(file);
      if (file) bytes = file->bundle;
    }
    auto payload = vk::auth::open_backup_payload_with_master_phrase(bytes, words->seed);
    EXPECT_TRUE(payload);
    return payload ? payload->vault_rescues_committed : std::nullopt;
  }

  // The login's slots (bit i: slot i) whose entries under `password` open the container's rescue.
  std::uint16_t login_slots_rescuing(const std::string& path, std::string_view password) {
    auto slots = load_vault_rescue_slots(*state_);
    EXPECT_TRUE(slots);
    auto key = derive_vault_rescue_entry_key(password);
    EXPECT_TRUE(key);
    if (!slots || !key) return 0;
    auto c = open_direct(path, password);
    std::uint16_t out = 0;
    for (std::size_t i = 0; i < vk::crypto::kRescueSlotCount; ++i) {
      const std::span<const std::uint8_t> slot(slots->data() + i * vk::crypto::kRescueSlotSize,
                                               vk::crypto::kRescueSlotSize);
      auto entry = vk::crypto::open_vault_rescue_entry(slot, key->bytes());
      if (!entry) continue;
      auto credential = hv::copy_key_into_secret_buffer(*entry);
      if (!credential) continue;
      auto ok = hv::verify_rescue_slot(c, entry->packet, *credential);
      if (ok && *ok) out = static_cast<std::uint16_t>(out | (1U << i));
    }
    hv::drop_container(std::move(c));
    return out;
  }

  std::string phrase_;
  fs::path backup_dir_;
  hv::testing::CheapArgon2 cheap_;
};

TEST_F(VaultRescueTest, ProvenRescueIsProvenAgainWithoutAnyWrite) {
  set_plain_location();
  const auto c = make_container("films.iso", kSharedPassword);
  auto first = open_vault(c, kSharedPassword);
  ASSERT_TRUE(first.ok) << first.wire;
  EXPECT_EQ(first.value["rescueProven"], true) << first.wire;
  EXPECT_EQ(first.value["rescueBlockedReason"], nullptr) << first.wire;
  EXPECT_EQ(first.value["migratedFromPassword"], false) << first.wire;
  const auto mask = disk_payload().vault_rescue_slots_committed.value_or(0);
  EXPECT_EQ(std::popcount(mask), 1) << mask;
  close_vault();

  const auto picture_before = read_bytes(picture_);
  const auto backup_before = read_bytes(backup_file());
  const auto counter_before = disk_payload().changes_since_backup;
  auto again = open_vault(c, kSharedPassword);
  ASSERT_TRUE(again.ok) << again.wire;
  EXPECT_EQ(again.value["rescueProven"], true) << again.wire;
  EXPECT_EQ(again.value["rescueBlockedReason"], nullptr) << again.wire;
  EXPECT_EQ(again.value["migratedFromPassword"], false) << again.wire;
  EXPECT_EQ(read_bytes(picture_), picture_before);
  EXPECT_EQ(read_bytes(backup_file()), backup_before);
  EXPECT_EQ(disk_payload().changes_since_backup, counter_before);
  EXPECT_EQ(payload().changes_since_backup, counter_before);
}

TEST_F(VaultRescueTest, ContainersSharingAPasswordKeepTheirOwnEntries) {
  set_plain_location();
  const auto films = make_container("films.iso", kSharedPassword);
  const auto music = make_container("music.iso", kSharedPassword);
  for (const auto& c : {films, music}) {
    auto a = open_vault(c, kSharedPassword);
    ASSERT_TRUE(a.ok) << c << ": " << a.wire;
    EXPECT_EQ(a.value["rescueProven"], true) << c << ": " << a.wire;
    close_vault();
  }
  // The backup holds two entries of the one password, one for each container.
  const auto entries = backup_entries(kSharedPassword);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries_rescuing(films, kSharedPassword, entries), 1u);
  EXPECT_EQ(entries_rescuing(music, kSharedPassword, entries), 1u);
  EXPECT_EQ(std::popcount(disk_payload().vault_rescue_slots_committed.value_or(0)), 2);

  // The first container's rescue survived the second store: it is proven as it stands.
  const auto picture_before = read_bytes(picture_);
  auto again = open_vault(films, kSharedPassword);
  ASSERT_TRUE(again.ok) << again.wire;
  EXPECT_EQ(again.value["rescueProven"], true) << again.wire;
  EXPECT_EQ(again.value["migratedFromPassword"], false) << again.wire;
  EXPECT_EQ(read_bytes(picture_), picture_before);
}

TEST_F(VaultRescueTest, StoreWithEverySlotInUseIsRefusedAndChangesNothing) {
  set_plain_location();
  const auto films = make_container("films.iso", kSharedPassword);
  ASSERT_TRUE(open_vault(films, kSharedPassword).ok);
  close_vault();
  set_committed_mask(0xffff);

  const auto music = make_container("music.iso", "another password");
  const auto picture_before = read_bytes(picture_);
  const auto backup_before = read_bytes(backup_file());
  const auto on_disk = disk_payload();
  auto a = open_vault(music, "another password");
  ASSERT_TRUE(a.ok) << a.wire;  // the rescue outcome never fails the open
  EXPECT_EQ(a.value["rescueProven"], false) << a.wire;
  EXPECT_EQ(a.value["rescueBlockedReason"], "rescue_slots_full") << a.wire;
  EXPECT_EQ(read_bytes(picture_), picture_before);
  EXPECT_EQ(read_bytes(backup_file()), backup_before);
  EXPECT_EQ(disk_payload().changes_since_backup, on_disk.changes_since_backup);
  EXPECT_EQ(disk_payload().vault_rescue_slots_wrapped, on_disk.vault_rescue_slots_wrapped);
  EXPECT_FALSE(carries_rescue_wrap(music, "another password"));
  // The entry already there is still the first container's.
  EXPECT_EQ(entries_rescuing(films, kSharedPassword, backup_entries(kSharedPassword)), 1u);
}

// Vaults made, opened, closed and deleted one after the other keep their slots: the program
// cannot tell a deleted vault from one on a drive that is not plugged in. The user sees which
// vaults hold the slots, frees the slot of one that is gone, and the next vault gets its rescue.
TEST_F(VaultRescueTest, SlotsOfDeletedVaultsComeBackWhenTheUserRemovesThem) {
  set_plain_location();
  std::vector<std::string> deleted;
  for (int round = 0; round < 16; ++round) {
    const std::string password = "password " + std::to_string(round);
    const auto path = make_container("v" + std::to_string(round) + ".iso", password);
    auto a = open_vault(path, password);
    ASSERT_TRUE(a.ok) << round << ": " << a.wire;
    ASSERT_EQ(a.value["rescueProven"], true) << round << ": " << a.wire;
    close_vault();
    fs::remove(path);
    deleted.push_back(path);
  }
  EXPECT_EQ(disk_payload().vault_rescue_slots_committed, 0xffff);

  const auto last = make_container("v16.iso", "password 16");
  auto blocked = open_vault(last, "password 16");
  ASSERT_TRUE(blocked.ok) << blocked.wire;
  EXPECT_EQ(blocked.value["rescueProven"], false) << blocked.wire;
  EXPECT_EQ(blocked.value["rescueBlockedReason"], "rescue_slots_full") << blocked.wire;
  close_vault();

  // The list names each vault by the path it had, and none of them is there any more.
  const Answer listed = run_awaited(state_, "list_vault_rescue_holders");
  ASSERT_TRUE(listed.ok) << listed.wire;
  EXPECT_EQ(listed.value["slotCount"], 16);
  EXPECT_EQ(listed.value["inUse"], 16);
  ASSERT_EQ(listed.value["holders"].size(), 16u);
  std::set<std::string> paths;
  std::uint32_t first_deleted_slot = 16;
  for (const auto& h : listed.value["holders"]) {
    EXPECT_EQ(h["found"], false) << h.dump();
    ASSERT_TRUE(h["path"].is_string()) << h.dump();
    ASSERT_TRUE(h["lastUsed"].is_string()) << h.dump();
    paths.insert(h["path"].get<std::string>());
    if (h["path"] == deleted.front()) first_deleted_slot = h["slot"].get<std::uint32_t>();
  }
  EXPECT_EQ(paths, std::set<std::string>(deleted.begin(), deleted.end()));
  ASSERT_LT(first_deleted_slot, 16u);

  // Removing the first deleted vault frees its slot, in the login and in the backup.
  const Answer freed =
      run_awaited(state_, "free_vault_rescue_slot", {{"slot", first_deleted_slot}});
  ASSERT_TRUE(freed.ok) << freed.wire;
  EXPECT_EQ(freed.value["inUse"], 15);
  const auto mask = static_cast<std::uint16_t>(0xffff & ~(1U << first_deleted_slot));
  EXPECT_EQ(disk_payload().vault_rescue_slots_committed, mask);
  EXPECT_EQ(backup_mask(), mask);
  const Answer again_freed =
      run_awaited(state_, "free_vault_rescue_slot", {{"slot", first_deleted_slot}});
  EXPECT_EQ(again_freed.value.value("message", ""), "Validation error: Unknown rescue slot")
      << again_freed.wire;

  // The 17th vault gets its rescue at its next open, in the slot that was freed.
  auto rescued = open_vault(last, "password 16");
  ASSERT_TRUE(rescued.ok) << rescued.wire;
  EXPECT_EQ(rescued.value["rescueProven"], true) << rescued.wire;
  close_vault();
  EXPECT_EQ(login_slots_rescuing(last, "password 16"), 1U << first_deleted_slot);
  EXPECT_EQ(entries_rescuing(last, "password 16", backup_entries("password 16")), 1u);
  const Answer relisted = run_awaited(state_, "list_vault_rescue_holders");
  ASSERT_TRUE(relisted.ok) << relisted.wire;
  bool found = false;
  for (const auto& h : relisted.value["holders"]) {
    if (h["slot"] != first_deleted_slot) continue;
    EXPECT_EQ(h["path"], last);
    EXPECT_EQ(h["found"], true);
    found = true;
  }
  EXPECT_TRUE(found) << relisted.wire;

  // A vault freed by mistake (one on a drive that was only unplugged) loses nothing for good:
  // its next open gives it a rescue again.
  ASSERT_TRUE(run_awaited(state_, "free_vault_rescue_slot", {{"slot", first_deleted_slot}}).ok);
  auto back = open_vault(last, "password 16");
  ASSERT_TRUE(back.ok) << back.wire;
  EXPECT_EQ(back.value["rescueProven"], true) << back.wire;
  close_vault();
}

TEST_F(VaultRescueTest, ReplacedRescuesFreeTheirPredecessors) {
  // Two containers under one password; the first one's rescue is replaced elsewhere again and
  // again, and every open here gives it a new one. Each replacement frees the slot before it, so
  // the slots never fill up, and the second container's entry is never touched.
  set_plain_location();
  const auto films = make_container("films.iso", kSharedPassword);
  const auto music = make_container("music.iso", kSharedPassword);
  ASSERT_NO_FATAL_FAILURE(open_each_proving_its_rescue({music, films}));
  for (int round = 1; round <= 40; ++round) {
    replace_rescue_elsewhere(films, kSharedPassword, static_cast<std::uint8_t>(round));
    if (HasFatalFailure()) return;
    auto a = open_vault(films, kSharedPassword);
    ASSERT_TRUE(a.ok) << round << ": " << a.wire;
    ASSERT_EQ(a.value["rescueProven"], true) << round << ": " << a.wire;
    EXPECT_EQ(a.value["migratedFromPassword"], true) << round << ": " << a.wire;
    close_vault();
    const auto mask = disk_payload().vault_rescue_slots_committed.value_or(0);
    ASSERT_EQ(std::popcount(mask), 2) << round << ": " << mask;
    // What the backup holds: one entry for each container, the freed slots look unused.
    const auto entries = backup_entries(kSharedPassword);
    ASSERT_EQ(entries.size(), 2u) << round;
    EXPECT_EQ(entries_rescuing(films, kSharedPassword, entries), 1u) << round;
    EXPECT_EQ(backup_mask(), mask) << round;
  }
  EXPECT_EQ(entries_rescuing(music, kSharedPassword, backup_entries(kSharedPassword)), 1u);
  // The second container's rescue is proven as it stands, without a write.
  const auto picture_before = read_bytes(picture_);
  auto again = open_vault(music, kSharedPassword);
  ASSERT_TRUE(again.ok) << again.wire;
  EXPECT_EQ(again.value["rescueProven"], true) << again.wire;
  EXPECT_EQ(again.value["migratedFromPassword"], false) << again.wire;
  EXPECT_EQ(read_bytes(picture_), picture_before);
}

TEST_F(VaultRescueTest, AReplacementCutAtAnyContainerWriteLeavesARescueThatOpens) {
  // The container's rescue was made elsewhere (`old`); a store here replaces it. Cut at every
  // write and sync of the container, what survives opens with the old entry or with one that
  // this login's slots hold.
  set_plain_location();
  const auto films = make_container("films.iso", kSharedPassword);
  ASSERT_TRUE(open_vault(films, kSharedPassword).ok);
  close_vault();
  vk::crypto::VaultRescueEntry old;
  replace_rescue_elsewhere(films, kSharedPassword, 7, &old);
  if (HasFatalFailure()) return;
  const vk::test::Image image = read_bytes(films);
  auto key = derive_vault_rescue_entry_key(kSharedPassword);
  ASSERT_TRUE(key);

  const auto verifies = [](const hv::OpenContainer& c, const vk::crypto::VaultRescueEntry& e) {
    auto credential = hv::copy_key_into_secret_buffer(e);
    if (!credential) return false;
    auto ok = hv::verify_rescue_slot(c, e.packet, *credential);
    vk::crypto::drop_vault_recovery_secrets(*credential);
    return ok && *ok;
  };
  // Runs one store on `image` that crashes at the container's `cut`-th operation (none: no cut);
  // answers how many operations the store made and whether the survivor still has a rescue.
  const auto run = [&](std::optional<std::size_t> cut, bool& rescued) -> std::size_t {
    vk::test::CrashDisk disk(image);
    auto c = hv::open_container_file(
        films, [&disk]() -> hv::HvResult<std::unique_ptr<hv::FileIo>> { return disk.open(); },
        vk::crypto::as_bytes(kSharedPassword), vk::test::kLoginArk);
    EXPECT_TRUE(c) << (c ? "" : c.error().diagnostic());
    if (!c) return 0;
    const std::size_t before = disk.ops();
    if (cut) disk.fail_at_op(before + *cut);
    (void)store_vault_rescue_entry(*state_, *c, kSharedPassword);
    const std::size_t made = disk.ops() - before;
    hv::drop_container(std::move(*c));
    vk::test::CrashDisk survivor(disk.recover(vk::test::CrashModel::ProcessCrash, 1));
    auto after = hv::open_container_file(
        films, [&survivor]() -> hv::HvResult<std::unique_ptr<hv::FileIo>> { return survivor.open(); },
        vk::crypto::as_bytes(kSharedPassword), vk::test::kLoginArk);
    EXPECT_TRUE(after) << "cut " << cut.value_or(0) << ": the container no longer opens";
    rescued = false;
    if (!after) return made;
    rescued = verifies(*after, old);
    auto slots = load_vault_rescue_slots(*state_);
    EXPECT_TRUE(slots);
    for (std::size_t i = 0; slots && i < vk::crypto::kRescueSlotCount && !rescued; ++i) {
      const std::span<const std::uint8_t> slot(slots->data() + i * vk::crypto::kRescueSlotSize,
                                               vk::crypto::kRescueSlotSize);
      if (auto e = vk::crypto::open_vault_rescue_entry(slot, key->bytes())) {
        rescued = verifies(*after, *e);
      }
    }
    hv::drop_container(std::move(*after));
    return made;
  };
  bool rescued = false;
  const std::size_t n = run(std::nullopt, rescued);
  EXPECT_TRUE(rescued);
  ASSERT_GT(n, 0u);
  for (std::size_t cut = 0; cut < n; ++cut) {
    (void)run(cut, rescued);
    EXPECT_TRUE(rescued) << "cut at operation " << cut << " of " << n;
  }
  // However many stores ran, the container holds one marked slot.
  EXPECT_LE(std::popcount(disk_payload().vault_rescue_slots_committed.value_or(0)), 1);
}

TEST_F(VaultRescueTest, EntriesSealedWithoutTheOwnerMarkAreFreedByTheirContainer) {
  // Slots sealed before entries carried their container's mark, every one marked in use: the
  // container knows its own entries only by their verifying against it. Its next store keeps one
  // of them, now marked as its own, and frees the others; an entry of another container under the
  // same password is left as it is. The replacement after that reuses the one slot kept, where
  // before every store was refused for good.
  set_plain_location();
  auto key = derive_vault_rescue_entry_key(kSharedPassword);
  ASSERT_TRUE(key);
  struct Case {
    std::string name;
    std::optional<std::size_t> other_slot;  // the second container's entry, if any
  };
  const Case cases[] = {{"all sixteen", std::nullopt}, {"fifteen and another", 9}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto films =
        make_container("films-" + std::to_string(&c - cases) + ".iso", kSharedPassword);
    const auto music =
        make_container("music-" + std::to_string(&c - cases) + ".iso", kSharedPassword);
    vk::crypto::VaultRescueEntry film_entry;
    vk::crypto::VaultRescueEntry music_entry;
    replace_rescue_elsewhere(films, kSharedPassword, 1, &film_entry);
    replace_rescue_elsewhere(music, kSharedPassword, 2, &music_entry);
    if (HasFatalFailure()) return;
    vk::crypto::VaultRescueSlotSet slots{};
    for (std::size_t i = 0; i < vk::crypto::kRescueSlotCount; ++i) {
      auto sealed = vk::crypto::seal_vault_rescue_entry(
          i == c.other_slot ? music_entry : film_entry, key->bytes());
      ASSERT_TRUE(sealed);
      ASSERT_TRUE(vk::crypto::store_vault_rescue_slot(slots, i, *sealed));
    }
    ASSERT_TRUE(seal_vault_rescue_slots(*state_, slots));
    set_committed_mask(0xffff);
    auto backed_up = run_file_backups_blocking(std::nullopt, *state_);
    ASSERT_TRUE(backed_up && backed_up->healthy);
    const std::uint16_t other_bit =
        c.other_slot ? static_cast<std::uint16_t>(1U << *c.other_slot) : 0;
    ASSERT_EQ(login_slots_rescuing(films, kSharedPassword), 0xffff & ~other_bit);

    auto a = open_vault(films, kSharedPassword);
    ASSERT_TRUE(a.ok) << a.wire;
    EXPECT_EQ(a.value["rescueProven"], true) << a.wire;
    EXPECT_EQ(a.value["migratedFromPassword"], false) << a.wire;
    close_vault();
    const std::uint16_t kept = login_slots_rescuing(films, kSharedPassword);
    ASSERT_EQ(std::popcount(kept), 1) << kept;
    const auto mask = disk_payload().vault_rescue_slots_committed.value_or(0);
    EXPECT_EQ(mask, kept | other_bit);
    EXPECT_EQ(login_slots_rescuing(music, kSharedPassword), other_bit);
    // The freed slots no longer open with the password; the backup holds what the login holds.
    const auto entries = backup_entries(kSharedPassword);
    EXPECT_EQ(entries.size(), c.other_slot ? 2u : 1u);
    EXPECT_EQ(entries_rescuing(films, kSharedPassword, entries), 1u);
    EXPECT_EQ(entries_rescuing(music, kSharedPassword, entries), c.other_slot ? 1u : 0u);
    EXPECT_EQ(backup_mask(), mask);
    if (c.other_slot) {
      auto now = load_vault_rescue_slots(*state_);
      ASSERT_TRUE(now);
      const auto at = *c.other_slot * vk::crypto::kRescueSlotSize;
      EXPECT_TRUE(std::equal(slots.begin() + at, slots.begin() + at + vk::crypto::kRescueSlotSize,
                             now->begin() + at));
    }

    // Replaced elsewhere once more: the kept slot is the container's own and is reused in place.
    replace_rescue_elsewhere(films, kSharedPassword, 3);
    if (HasFatalFailure()) return;
    auto b = open_vault(films, kSharedPassword);
    ASSERT_TRUE(b.ok) << b.wire;
    EXPECT_EQ(b.value["rescueProven"], true) << b.wire;
    EXPECT_EQ(b.value["migratedFromPassword"], true) << b.wire;
    close_vault();
    EXPECT_EQ(login_slots_rescuing(films, kSharedPassword), kept);
    EXPECT_EQ(disk_payload().vault_rescue_slots_committed.value_or(0), mask);
    EXPECT_EQ(login_slots_rescuing(music, kSharedPassword), other_bit);
  }
}

TEST_F(VaultRescueTest, ARestoredBackupCarriesTheSlotMask) {
  set_plain_location();
  const auto films = make_container("films.iso", kSharedPassword);
  const auto music = make_container("music.iso", kSharedPassword);
  ASSERT_NO_FATAL_FAILURE(open_each_proving_its_rescue({films, music}));
  const auto mask = backup_mask();
  ASSERT_TRUE(mask);
  ASSERT_EQ(std::popcount(*mask), 2) << *mask;

  // A fresh picture on this machine, filled from the backup.
  picture_ = dir_ / "fresh.png";
  open_session({});
  (void)state_->login_stego_v2_session.with([](auto& s) { s->newly_created = true; });
  auto restored = call("restore_login_backup_from_file",
                       {{"path", backup_file().string()}, {"phrase", phrase_}});
  ASSERT_TRUE(restored.ok) << restored.wire;
  EXPECT_EQ(disk_payload().vault_rescue_slots_committed, mask);
  // The marked slots are those that hold the two rescues, and they open.
  const std::uint16_t film_slot = login_slots_rescuing(films, kSharedPassword);
  const std::uint16_t music_slot = login_slots_rescuing(music, kSharedPassword);
  EXPECT_EQ(std::popcount(film_slot), 1);
  EXPECT_EQ(std::popcount(music_slot), 1);
  EXPECT_EQ(film_slot | music_slot, *mask);
}

TEST_F(VaultRescueTest, RescueRefreshDuringALockDownEnds) {
  // The vault is opened before any backup location exists: its rescue is still to be made, so
  // the refresh after the backup stores a new slot, which takes the carrier lock.
  const auto c = make_container("films.iso", kSharedPassword);
  auto opened = open_vault(c, kSharedPassword);
  ASSERT_TRUE(opened.ok) << opened.wire;
  ASSERT_EQ(opened.value["rescueBlockedReason"], "backup_not_configured") << opened.wire;
  set_plain_location();

  // While the rescue store runs (its container claimed), the vault locks down; the lock-down must
  // end while the store is still under way, and the store after it.
  const std::string canonical_text = fs::canonical(c).string();
  const std::vector<std::uint8_t> canonical(canonical_text.begin(), canonical_text.end());
  auto state = state_;
  auto fired = std::make_shared<std::atomic<bool>>(false);
  auto lock_down_ended = std::make_shared<std::promise<void>>();
  auto lock_down_future = lock_down_ended->get_future().share();
  auto services = carrier_services();
  const auto original = services;
  services.hardware_seed = [original, state, canonical, fired, lock_down_ended,
                            lock_down_future]() {
    bool claimed = false;
    {
      auto claims = state->container_exclusive.lock_ignoring_poison();
      claimed = claims->contains(canonical);
    }
    if (claimed && !fired->exchange(true)) {
      std::thread([state, lock_down_ended] {
        (void)run_command(state, "lock_app", nlohmann::json::object());
        lock_down_ended->set_value();
      }).detach();
      (void)lock_down_future.wait_for(std::chrono::seconds(20));
    }
    return original.hardware_seed();
  };
  install_carrier_services(services);
  auto a = run_awaited_within(state_, "refresh_automatic_backup", nlohmann::json::object(),
                              std::chrono::seconds(120));
  install_carrier_services(original);
  ASSERT_TRUE(a) << "the automatic backup never answered";
  EXPECT_TRUE(fired->load());
  ASSERT_EQ(lock_down_future.wait_for(std::chrono::seconds(0)), std::future_status::ready)
      << "the lock-down waited for the rescue store";
  ASSERT_TRUE(a->ok) << a->wire;
  EXPECT_EQ(a->value["healthy"], true) << a->wire;

  // Locked down for good: no container context came back after the lock-down, no claim is left.
  EXPECT_FALSE(*state_->is_unlocked.lock_ignoring_poison());
  EXPECT_FALSE(state_->hidden_vault_session.lock_ignoring_poison()->has_value());
  EXPECT_EQ(*state_->session_vault.lock_ignoring_poison(), nullptr);
  EXPECT_TRUE(state_->container_exclusive.lock_ignoring_poison()->empty());
  // The store stopped before the container took on a rescue; the container still opens.
  EXPECT_FALSE(carries_rescue_wrap(c, kSharedPassword));
}

TEST_F(VaultRescueTest, RescueRefreshGivesTheOpenVaultItsRescueAndKeepsItsContext) {
  const auto c = make_container("films.iso", kSharedPassword);
  ASSERT_TRUE(open_vault(c, kSharedPassword).ok);
  set_plain_location();
  const auto opens = *state_->session_vault_opens.lock_ignoring_poison();
  auto a = run_awaited(state_, "refresh_automatic_backup");
  ASSERT_TRUE(a.ok) << a.wire;
  EXPECT_EQ(a.value["healthy"], true) << a.wire;
  // The backup written by the rescue store carries the container's entry, which the container
  // now depends on; the mounted context was used and handed back, not opened anew.
  EXPECT_EQ(entries_rescuing(c, kSharedPassword, backup_entries(kSharedPassword)), 1u);
  EXPECT_EQ(std::popcount(disk_payload().vault_rescue_slots_committed.value_or(0)), 1);
  EXPECT_EQ(*state_->session_vault_opens.lock_ignoring_poison(), opens);
  EXPECT_NE(*state_->session_vault.lock_ignoring_poison(), nullptr);
  EXPECT_TRUE(state_->container_exclusive.lock_ignoring_poison()->empty());
}

}  // namespace
}  // namespace vk::app::test
