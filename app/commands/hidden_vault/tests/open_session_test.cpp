// Opening hidden vaults (password and backup file), the session's state, listing, expiry and
// closing, and the session container context, through the real dispatcher.
#include <bit>

#include "tests/rigs/hv_rig.hpp"
#include "hidden_vault/hidden_vault_commands.hpp"
#include "services/container_session/container_session.hpp"
#include "services/rescue_entries/rescue_slots.hpp"
#include "vk/auth/backup_bundle.hpp"
#include "vk/codec/base64.hpp"
#include "vk/crypto/recovery_words.hpp"

namespace vk::app::test {
namespace {

constexpr std::string_view kHiddenVaultCommands[] = {
    "create_container",          "default_camouflage_extension",
    "open_hidden_vault",         "open_hidden_vault_with_backup_file",
    "close_hidden_vault",        "add_to_hidden_vault",
    "list_hidden_vault_files",   "save_vault_playlists",
    "load_vault_playlists",      "get_hidden_vault_session_state",
    "extract_from_hidden_vault", "create_hidden_vault_dir",
    "rename_hidden_vault_path",  "delete_hidden_vault_path",
    "set_hidden_vault_favorite", "write_to_hidden_vault",
    "copy_hidden_vault_path",    "delete_hidden_vault_path_recursive",
    "search_hidden_vault",       "plan_hidden_vault_folder_import",
    "get_container_upgrade_status", "retry_container_upgrade",
    "upgrade_container_now"};

using OpenSessionTest = HvTest;

TEST_F(OpenSessionTest, EveryCommandIsWired) {
  for (const auto name : kHiddenVaultCommands) {
    const auto a = call(state, std::string(name));
    EXPECT_NE(a.code(), "COMMAND_NOT_AVAILABLE") << name;
  }
  // In any state: a locked, fresh program proposes ".iso" and closes nothing without failing.
  auto fresh = std::make_shared<AppState>();
  const auto ext = call(fresh, "default_camouflage_extension");
  ASSERT_TRUE(ext.ok);
  EXPECT_EQ(ext.value, ".iso");
  const auto closed = call(fresh, "close_hidden_vault");
  ASSERT_TRUE(closed.ok);
  EXPECT_TRUE(closed.value.is_null());
}

TEST_F(OpenSessionTest, OpenAnswersTheVolumeAndItsRootWithoutThePlaylists) {
  const auto p = make_container("two.iso", false, true);
  put_files(p, {{"/a.txt", "A"}, {"/b.txt", "BB"}, {"/.vornakite-playlists.json", "[]"}});
  put_files(p, {{"/secret.md", "S"}}, kHiddenPassword);

  const auto outer = open(p);
  ASSERT_TRUE(outer.ok) << outer.value.dump();
  EXPECT_EQ(outer.value["volumeType"], "outer");
  EXPECT_EQ(outer.value["entryCount"], 2);
  ASSERT_EQ(outer.value["rootFiles"].size(), 2u);
  EXPECT_EQ(outer.value["rootFiles"][0]["path"], "/a.txt");
  EXPECT_EQ(outer.value["rootFiles"][1]["sizeBytes"], 2);
  EXPECT_EQ(outer.value["rescueBlockedReason"], "backup_not_configured");
  EXPECT_EQ(outer.value["rebound"], false);
  EXPECT_TRUE(std::string(outer.value["rootFiles"][0]["createdAt"]).ends_with("+00:00"));
  std::vector<std::string> keys;
  for (auto& [k, v] : outer.value.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"volumeType", "entryCount", "capacityBytes",
                                            "usedBytes", "hardwareVerified", "recoveryProven",
                                            "rescueProven", "rescueBlockedReason", "rebound",
                                            "migratedFromPassword", "rootFiles"}));

  // The two-string array form, with the hidden volume's password.
  const auto hidden = call(state, "open_hidden_vault",
                           {{"request", json::array({p, std::string(kHiddenPassword)})}});
  ASSERT_TRUE(hidden.ok) << hidden.value.dump();
  EXPECT_EQ(hidden.value["volumeType"], "hidden");
  ASSERT_EQ(hidden.value["rootFiles"].size(), 1u);
  EXPECT_EQ(hidden.value["rootFiles"][0]["path"], "/secret.md");
  const auto st = call(state, "get_hidden_vault_session_state");
  EXPECT_EQ(st.value["volumeType"], "hidden");
  EXPECT_EQ(st.value["containerPath"], p);
}

TEST_F(OpenSessionTest, RequestFormsAndGuards) {
  const auto p = make_container("c.iso");
  struct Case {
    json args;
    bool args_error;
    std::string message;
  };
  const Case cases[] = {
      {json::object(), true, "missing required key request"},
      {{{"request", {{"path", p}}}}, true, "missing field `password`"},
      {{{"request", json::array({p})}}, true, "invalid length 1"},
      {{{"request", json::array({p, "x", "y"})}}, true, "invalid length 3"},
      {{{"request", {{"path", 5}, {"password", "x"}}}}, true, "invalid type: integer `5`"},
      {{{"request", {{"path", ""}, {"password", "x"}}}},
       false,
       "Validation error: Path must not be empty"},
      {{{"request", {{"path", std::string(4097, 'a')}, {"password", "x"}}}},
       false,
       "Validation error: Path too long (max 4096 chars)"},
      {{{"request", {{"path", "rel/c.iso"}, {"password", "x"}}}},
       false,
       "Validation error: File must be an absolute path"},
      {{{"request", {{"path", (dir / "none").string()}, {"password", "x"}}}},
       false,
       "Validation error: File does not exist"},
  };
  for (const auto& c : cases) {
    const auto a = call(state, "open_hidden_vault", c.args);
    ASSERT_FALSE(a.ok) << c.args.dump();
    EXPECT_EQ(a.value.is_string(), c.args_error) << c.args.dump();
    EXPECT_NE(a.message().find(c.message), std::string::npos) << a.message();
  }
  enter_decoy();
  const auto decoy = open(p);
  EXPECT_EQ(decoy.message(), "Validation error: Operation unavailable.");
}

TEST_F(OpenSessionTest, WrongPasswordIsInvalidPasswordWithOrWithoutRescue) {
  const auto p = make_container("c.iso");
  // Unlocked: the rescue attempt finds nothing.
  const auto unlocked = open(p, "wrong");
  EXPECT_EQ(unlocked.code(), "INVALID_PASSWORD");
  // Without an App Root Key no rescue is tried, and the machine seed does not open it either.
  (void)state->unlocked_ark.with([](auto& k) { k.reset(); });
  auto locked = open_hidden_vault_session(state, p, vk::memory::SecretString("wrong"));
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().kind(), AppError::Kind::InvalidPassword);
  // Without a login payload the slots cannot be read: still only "Invalid password".
  vk::app::store_unlocked_ark(*state, vk::memory::copy_secret_from_slice(vk::test::kLoginArk));
  (void)state->login_stego_payload.with([](auto& p) { p.reset(); });
  auto no_payload = open_hidden_vault_session(state, p, vk::memory::SecretString("wrong"));
  ASSERT_FALSE(no_payload);
  EXPECT_EQ(no_payload.error().kind(), AppError::Kind::InvalidPassword);
}

TEST_F(OpenSessionTest, ReopeningReplacesTheContextAndAClaimedPathIsBusy) {
  const auto p = make_container("c.iso");
  ASSERT_TRUE(open(p).ok);
  EXPECT_EQ(opens(), 1u);
  advance(std::chrono::seconds(1));
  ASSERT_TRUE(open(p).ok);
  EXPECT_EQ(opens(), 2u);
  // Commands of the new session reuse its context.
  ASSERT_TRUE(call(state, "create_hidden_vault_dir", {{"vaultPath", "/d"}}).ok);
  ASSERT_TRUE(call(state, "load_vault_playlists").ok);
  EXPECT_EQ(opens(), 2u);

  // A wrong password for the open container keeps the session and its context: the lease hands
  // the flushed context back when the open fails.
  EXPECT_EQ(open(p, "wrong").code(), "INVALID_PASSWORD");
  ASSERT_TRUE(call(state, "list_hidden_vault_files").ok);
  ASSERT_TRUE(call(state, "load_vault_playlists").ok);
  EXPECT_EQ(opens(), 2u);

  const auto canonical = canonicalize_or_keep_path(p);
  (void)state->container_exclusive.with([&](auto& set) {
    set.insert(std::vector<std::uint8_t>(canonical.begin(), canonical.end()));
  });
  EXPECT_EQ(open(p).message(), "Validation error: CONTAINER_BUSY");
  // A command that can reuse the mounted context is not refused; one that must reopen is.
  EXPECT_TRUE(call(state, "load_vault_playlists").ok);
  close_session_vault(*state);
  EXPECT_EQ(call(state, "load_vault_playlists").message(), "Validation error: CONTAINER_BUSY");
  (void)state->container_exclusive.with([](auto& set) { set.clear(); });
  EXPECT_TRUE(call(state, "load_vault_playlists").ok);
  // The lease of an open takes the context of the same container out; dropping it unused puts it
  // back.
  {
    auto lease = lease_session_container(*state, p);
    ASSERT_TRUE(lease);
    EXPECT_TRUE(lease->taken);
    EXPECT_FALSE(*state->session_vault.lock_ignoring_poison());
  }
  EXPECT_TRUE(*state->session_vault.lock_ignoring_poison());
}

TEST_F(OpenSessionTest, TwoCommandsAtOnceOpenTheContainerOnce) {
  const auto p = make_container("c.iso");
  ASSERT_TRUE(open(p).ok);
  close_session_vault(*state);
  const auto before = opens();
  auto first = start(state, "create_hidden_vault_dir", {{"vaultPath", "/x"}});
  auto second = start(state, "load_vault_playlists", json::object());
  EXPECT_TRUE(first->wait().ok);
  EXPECT_TRUE(second->wait().ok);
  EXPECT_EQ(opens(), before + 1);
}

TEST_F(OpenSessionTest, StateListAndCloseFollowTheIdleLimit) {
  const auto p = make_container("c.iso");
  put_files(p, {{"/dir", "/"}, {"/dir/f.txt", "x"}, {"/only.txt", "y"}});
  ASSERT_TRUE(open(p).ok);

  struct DirCase {
    json dir;
    std::string current;
  };
  for (const DirCase& c :
       {DirCase{nullptr, "/"}, DirCase{"", "/"}, DirCase{"  ", "/"}, DirCase{"dir/", "/dir"}}) {
    json args = json::object();
    if (!c.dir.is_null()) args["currentDir"] = c.dir;
    const auto a = call(state, "get_hidden_vault_session_state", args);
    ASSERT_TRUE(a.ok) << a.value.dump();
    EXPECT_EQ(a.value["currentDir"], c.current);
  }
  EXPECT_EQ(call(state, "get_hidden_vault_session_state", {{"currentDir", "/only.txt"}}).message(),
            "Validation error: Path not found.");
  EXPECT_EQ(call(state, "list_hidden_vault_files", {{"vaultPath", "/a/../b"}}).message(),
            "Validation error: Invalid path: '..' not allowed (path traversal)");
  const auto list = call(state, "list_hidden_vault_files", {{"vaultPath", "/dir"}});
  ASSERT_TRUE(list.ok);
  ASSERT_EQ(list.value.size(), 1u);
  EXPECT_EQ(list.value[0]["path"], "/dir/f.txt");

  // Exactly 1,800 s idle is still open (the "Path not found." above counted as use too).
  advance(std::chrono::seconds(1800));
  ASSERT_TRUE(call(state, "list_hidden_vault_files").ok);
  advance(std::chrono::seconds(1800));
  ASSERT_TRUE(call(state, "get_hidden_vault_session_state").ok);
  advance(std::chrono::seconds(1800));
  ASSERT_TRUE(call(state, "search_hidden_vault", {{"query", "only"}}).ok);
  // One nanosecond more ends it: the expiry text once, then the no-session answers.
  advance(std::chrono::seconds(1800) + std::chrono::nanoseconds(1));
  EXPECT_EQ(call(state, "get_hidden_vault_session_state").message(),
            "Validation error: Vault session expired. Please open it again.");
  EXPECT_EQ(call(state, "get_hidden_vault_session_state").code(), "VAULT_LOCKED");
  EXPECT_EQ(call(state, "list_hidden_vault_files").message(), "Validation error: No open vault.");

  ASSERT_TRUE(open(p).ok);
  advance(std::chrono::seconds(1800) + std::chrono::nanoseconds(1));
  EXPECT_EQ(call(state, "list_hidden_vault_files").message(),
            "Validation error: Vault session expired. Please open it again.");
  ASSERT_TRUE(open(p).ok);
  advance(std::chrono::seconds(1800) + std::chrono::nanoseconds(1));
  EXPECT_EQ(call(state, "create_hidden_vault_dir", {{"vaultPath", "/z"}}).message(),
            "Validation error: Hidden vault session expired. Please re-open.");

  // Closing: null, also without a session; it ends the context and clears the upgrade flags.
  ASSERT_TRUE(open(p).ok);
  state->container_writes_blocked.store(true);
  EXPECT_EQ(call(state, "create_hidden_vault_dir", {{"vaultPath", "/z"}}).message(),
            "Validation error: CONTAINER_UPGRADE_PENDING");
  const auto epoch = state->hidden_vault_session_epoch.load();
  const auto closed = call(state, "close_hidden_vault");
  ASSERT_TRUE(closed.ok);
  EXPECT_TRUE(closed.value.is_null());
  EXPECT_FALSE(state->container_writes_blocked.load());
  EXPECT_TRUE(state->container_upgrade_cancel.load());
  EXPECT_EQ(state->hidden_vault_session_epoch.load(), epoch + 1);
  EXPECT_FALSE(*state->session_vault.lock_ignoring_poison());
  EXPECT_TRUE(ensure_write_allowed(*state));
  EXPECT_TRUE(call(state, "close_hidden_vault").ok);
  // With the vault locked the listing says there is no vault, not a guard text.
  ASSERT_TRUE(open(p).ok);
  lock_and_wipe(*state);
  EXPECT_EQ(call(state, "list_hidden_vault_files").message(), "Validation error: No open vault.");
}

// A real login backup whose payload carries rescue slots, sealed under its twelve words.
std::string make_backup(const vk::crypto::BackupMasterSeed& seed, bool with_slots) {
  vk::auth::BackupPayloadV1 payload;
  if (with_slots) {
    auto slots = vk::crypto::generate_vault_rescue_slots();
    EXPECT_TRUE(slots);
    payload.vault_rescues.emplace();
    payload.vault_rescues->slots.assign(slots->begin(), slots->end());
  }
  return sealed_backup(seed, payload);
}

TEST_F(OpenSessionTest, BackupFileOpenChecksPhraseThenBundleThenSlots) {
  const auto p = make_container("c.iso");
  vk::crypto::BackupMasterSeed seed;
  for (std::size_t i = 0; i < seed.seed.size(); ++i)
    seed.seed[i] = static_cast<std::uint8_t>(i * 7);
  const std::string words(vk::crypto::encode_recovery_words(seed).view());
  vk::crypto::BackupMasterSeed other = seed;
  other.seed[0] ^= 1;
  const std::string other_words(vk::crypto::encode_recovery_words(other).view());
  const std::string with_slots = make_backup(seed, true);
  const std::string without_slots = make_backup(seed, false);
  std::string eleven = words.substr(0, words.rfind('-'));

  struct Case {
    std::string password;
    std::string backup;
    std::string phrase;
    std::string code;
    std::string message;
  };
  const Case cases[] = {
      {std::string(kPassword), "!!not base64", eleven, "VALIDATION_ERROR",
       "Validation error: Invalid recovery phrase."},
      {std::string(kPassword), "!!not base64", words, "VALIDATION_ERROR",
       "Validation error: BACKUP_BUNDLE_INVALID"},
      {std::string(kPassword), "   ", other_words, "VALIDATION_ERROR",
       "Validation error: BACKUP_BUNDLE_INVALID"},
      {std::string(kPassword), vk::codec::base64_encode(std::vector<std::uint8_t>(200, 1)), words,
       "INVALID_PASSWORD", "Invalid password"},
      {std::string(kPassword), without_slots, words, "INVALID_PASSWORD", "Invalid password"},
      {std::string(kPassword), with_slots, other_words, "INVALID_PASSWORD", "Invalid password"},
      {"wrong", with_slots, words, "INVALID_PASSWORD", "Invalid password"},
  };
  for (const auto& c : cases) {
    const auto a = call(state, "open_hidden_vault_with_backup_file",
                        {{"path", p},
                         {"password", c.password},
                         {"backupBytesBase64", c.backup},
                         {"phrase", c.phrase}});
    ASSERT_FALSE(a.ok);
    EXPECT_EQ(a.code(), c.code) << c.message;
    EXPECT_EQ(a.message(), c.message);
  }
  // Guards come before anything is read.
  ASSERT_TRUE(open(p).ok);
  state->container_writes_blocked.store(true);
  const auto pending =
      call(state, "open_hidden_vault_with_backup_file",
           {{"path", p}, {"password", "x"}, {"backupBytesBase64", "!"}, {"phrase", "y"}});
  EXPECT_EQ(pending.message(), "Validation error: CONTAINER_UPGRADE_PENDING");
}

TEST_F(OpenSessionTest, RescueSlotsRoundTripThroughTheLoginPicture) {
  // Fresh slots when the payload holds none; once sealed, the same slots come back.
  auto fresh = load_vault_rescue_slots(*state);
  ASSERT_TRUE(fresh);
  auto key = derive_vault_rescue_entry_key(kPassword);
  ASSERT_TRUE(key);
  auto other_key = derive_vault_rescue_entry_key(kHiddenPassword);
  ASSERT_NE(vk::test::to_hex(std::vector<std::uint8_t>(key->bytes().begin(), key->bytes().end())),
            vk::test::to_hex(
                std::vector<std::uint8_t>(other_key->bytes().begin(), other_key->bytes().end())));
  vk::crypto::VaultRescueEntry entry;
  entry.packet.assign(vk::crypto::kRescuePacketSize, 0x33);
  entry.secret.fill(0x44);
  auto sealed = vk::crypto::seal_vault_rescue_entry(entry, key->bytes());
  ASSERT_TRUE(sealed);
  ASSERT_TRUE(vk::crypto::store_vault_rescue_slot(*fresh, 5, *sealed));
  ASSERT_TRUE(seal_vault_rescue_slots(*state, *fresh));
  auto again = load_vault_rescue_slots(*state);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *fresh);
  // The slot that opens with the key is chosen again.
  EXPECT_EQ(*choose_vault_rescue_slot(*again, key->bytes()), 5u);
  // Marked slots are never chosen: the opening slot 5 once marked gives way to an unmarked one;
  // one unmarked slot left is always the choice; sixteen marked is a refusal.
  struct MaskCase {
    std::uint16_t committed;
    std::optional<std::size_t> only;
  };
  for (const MaskCase c : {MaskCase{0x0000, 5u}, MaskCase{0xfffe, 0u}, MaskCase{0x7fff, 15u},
                           MaskCase{0xffdf, 5u}}) {
    for (int round = 0; round < 8; ++round) {
      auto chosen = choose_vault_rescue_slot(*again, key->bytes(), c.committed);
      ASSERT_TRUE(chosen);
      EXPECT_EQ(*chosen, *c.only) << c.committed;
    }
  }
  for (int round = 0; round < 32; ++round) {
    auto chosen = choose_vault_rescue_slot(*again, key->bytes(), 0x0020);
    ASSERT_TRUE(chosen);
    EXPECT_NE(*chosen, 5u);
  }
  EXPECT_EQ(choose_vault_rescue_slot(*again, key->bytes(), 0xffff).error().display(),
            "Validation error: all rescue slots are in use");
  auto disk = vk::test::read_login_disk(dir / "login.png");
  ASSERT_TRUE(disk) << disk.error();
  EXPECT_TRUE(disk->payload.vault_rescue_slots_wrapped.has_value());
  EXPECT_EQ(make_rescue_slot_replace_error("x").debug().find("rescue slot replace: x") !=
                std::string::npos,
            true);
  // A decoy session never writes them.
  enter_decoy();
  EXPECT_EQ(seal_vault_rescue_slots(*state, *fresh).error().display(),
            "Validation error: Operation unavailable.");
}

TEST_F(OpenSessionTest, EntryCopiedFromABackupKeepsItsSlotAgainstLaterCopies) {
  const auto login = dir / "login.png";
  auto key = derive_vault_rescue_entry_key(kPassword);
  ASSERT_TRUE(key);
  const auto entry_of = [](std::uint8_t fill) {
    vk::crypto::VaultRescueEntry e;
    e.packet.assign(vk::crypto::kRescuePacketSize, fill);
    e.secret.fill(static_cast<std::uint8_t>(fill + 1));
    return e;
  };
  const auto disk = [&] {
    auto read = vk::test::read_login_disk(login);
    EXPECT_TRUE(read) << read.error();
    return read ? std::move(read->payload) : vk::auth::LoginStegoPayloadV1{};
  };
  // The slots whose entry under the password's key is `e`.
  const auto slots_holding = [&](const vk::crypto::VaultRescueEntry& e) {
    auto slots = load_vault_rescue_slots(*state);
    EXPECT_TRUE(slots);
    std::uint16_t mask = 0;
    for (std::size_t i = 0; slots && i < vk::crypto::kRescueSlotCount; ++i) {
      const std::span<const std::uint8_t> slot(slots->data() + i * vk::crypto::kRescueSlotSize,
                                               vk::crypto::kRescueSlotSize);
      auto opened = vk::crypto::open_vault_rescue_entry(slot, key->bytes());
      if (opened && opened->packet == e.packet && opened->secret == e.secret) {
        mask = static_cast<std::uint16_t>(mask | (1U << i));
      }
    }
    return mask;
  };

  // Three containers' content keys.
  const std::array<std::uint8_t, 32> first_content = [] {
    std::array<std::uint8_t, 32> k{};
    k.fill(0x0a);
    return k;
  }();
  std::array<std::uint8_t, 32> second_content = first_content;
  second_content[0] = 0x0b;
  std::array<std::uint8_t, 32> third_content = first_content;
  third_content[0] = 0x0c;

  // The first copy lands in one slot, marked in use by the same save, counted as one change.
  const auto first = entry_of(0x31);
  ASSERT_TRUE(copy_rescue_entry_into_login_slots(*state, key->bytes(), first, first_content));
  const auto after_first = disk();
  const std::uint16_t first_slot = slots_holding(first);
  ASSERT_EQ(std::popcount(first_slot), 1);
  EXPECT_EQ(after_first.vault_rescue_slots_committed.value_or(0), first_slot);
  EXPECT_EQ(after_first.changes_since_backup, 1u);

  // The same entry again writes nothing.
  const auto picture = vk::test::read_file(login);
  ASSERT_TRUE(copy_rescue_entry_into_login_slots(*state, key->bytes(), first, first_content));
  EXPECT_EQ(vk::test::read_file(login), picture);

  // Another container's entry under the same password never takes the first one's slot, though
  // that slot opens with the key.
  const auto second = entry_of(0x51);
  ASSERT_TRUE(copy_rescue_entry_into_login_slots(*state, key->bytes(), second, second_content));
  EXPECT_EQ(slots_holding(first), first_slot);
  const std::uint16_t second_slot = slots_holding(second);
  ASSERT_EQ(std::popcount(second_slot), 1);
  EXPECT_EQ(disk().vault_rescue_slots_committed.value_or(0), first_slot | second_slot);

  // A new entry of the first container (its rescue was replaced elsewhere) takes its old slot in
  // place; the second container's entry under the same password stays.
  const auto first_again = entry_of(0x41);
  ASSERT_TRUE(copy_rescue_entry_into_login_slots(*state, key->bytes(), first_again, first_content));
  EXPECT_EQ(slots_holding(first), 0);
  EXPECT_EQ(slots_holding(first_again), first_slot);
  EXPECT_EQ(slots_holding(second), second_slot);
  EXPECT_EQ(disk().vault_rescue_slots_committed.value_or(0), first_slot | second_slot);

  // Every slot in use: refused, nothing written.
  ASSERT_TRUE(save_login_payload(*state, [](vk::auth::LoginStegoPayloadV1& p)
                                             -> std::expected<void, AppError> {
    p.vault_rescue_slots_committed = 0xffff;
    return {};
  }));
  const auto full = vk::test::read_file(login);
  auto refused = copy_rescue_entry_into_login_slots(*state, key->bytes(), entry_of(0x71), third_content);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "Validation error: all rescue slots are in use");
  EXPECT_EQ(vk::test::read_file(login), full);
}

}  // namespace
}  // namespace vk::app::test

namespace vk::app::test {
namespace {

hv::FileTableEntry folder_entry(const hv::Uuid& parent, std::string name, std::uint8_t id_byte) {
  hv::FileTableEntry e;
  e.id.fill(id_byte);
  e.parent_id = parent;
  e.name = std::move(name);
  e.is_directory = true;
  return e;
}

// A table that is no tree went round the snapshot's walk for ever; both the open and the builder
// now refuse it, so each case here ends (or the test's own time limit stops the run).
TEST_F(OpenSessionTest, ATableThatIsNoTreeIsRefusedAsDamage) {
  struct Case {
    const char* name;
    void (*craft)(hv::VolumeData&);
    const char* reason;
  };
  const Case cases[] = {
      {"a folder repeating the root's id",
       [](hv::VolumeData& v) {
         v.file_table.push_back(folder_entry(v.root_id, "again", 0));
         v.file_table.back().id = v.root_id;
       },
       "file_table_duplicate_id"},
      {"the root below its own folder",
       [](hv::VolumeData& v) {
         v.file_table.push_back(folder_entry(v.root_id, "a", 0x31));
         v.file_table.front().parent_id = v.file_table.back().id;
       },
       "file_table_cycle"},
      {"a chain deeper than a path can name",
       [](hv::VolumeData& v) {
         hv::Uuid parent = v.root_id;
         // Names short enough for the deepest path to stay within the path bound.
         for (std::size_t i = 0; i <= hv::kMaxVaultTreeDepth; ++i) {
           auto e = folder_entry(parent, std::string(15, 'n'), 0x50);
           e.id[0] = static_cast<std::uint8_t>(i);
           e.id[1] = static_cast<std::uint8_t>(i >> 8);
           parent = e.id;
           v.file_table.push_back(std::move(e));
         }
       },
       "file_table_too_deep"},
      {"a path longer than the bound, of folders with names of 511 bytes",
       [](hv::VolumeData& v) {
         hv::Uuid parent = v.root_id;
         for (std::size_t i = 0; i * 512 <= hv::kMaxVaultPathLen; ++i) {
           auto e = folder_entry(parent, std::string(511, 'n'), 0x60);
           e.id[0] = static_cast<std::uint8_t>(i);
           parent = e.id;
           v.file_table.push_back(std::move(e));
         }
       },
       "file_table_path_too_long"},
  };
  for (const Case& c : cases) {
    const std::string path = make_container(std::string("tree-") + c.reason + ".iso");
    // The builder on its own, over the crafted table in memory.
    {
      auto opened = open_direct(path);
      ASSERT_TRUE(opened.volume) << c.name;
      c.craft(*opened.volume);
      auto built = build_hidden_vault_snapshot(opened, "outer");
      ASSERT_FALSE(built) << c.name;
      EXPECT_EQ(built.error().text(),
                std::string("Failed to list files: Corrupted(\"") + c.reason + "\")")
          << c.name;
      opened.dirty = true;
      ASSERT_TRUE(hv::flush_container(opened)) << c.name;
      hv::drop_container(std::move(opened));
    }
    // The open command refuses the container as damaged, telling the page why, and changes
    // nothing in it.
    const auto before = vk::test::read_file(path);
    const auto answer = open(path);
    EXPECT_FALSE(answer.ok) << c.name;
    EXPECT_EQ(answer.code(), "VALIDATION_ERROR") << c.name;
    EXPECT_EQ(answer.message(),
              std::string("Validation error: Failed to open container: Corrupted(\"") + c.reason +
                  "\")")
        << c.name;
    EXPECT_EQ(vk::test::read_file(path), before) << c.name;
    EXPECT_EQ(call(state, "list_hidden_vault_files").message(), "Validation error: No open vault.")
        << c.name;
  }
}

// Namesakes in one folder share a path: the snapshot lists both and walks the path once, where
// it went through the whole subtree again for every namesake, at every level.
TEST_F(OpenSessionTest, NamesakeFoldersAreWalkedOnce) {
  const std::string path = make_container("namesakes.iso");
  auto c = open_direct(path);
  ASSERT_TRUE(c.volume);
  hv::Uuid parent = c.volume->root_id;
  constexpr std::size_t kLevels = 64;
  for (std::size_t level = 0; level < kLevels; ++level) {
    for (std::uint8_t twin = 0; twin < 2; ++twin) {
      auto e = folder_entry(parent, "d", 0x60);
      e.id[0] = static_cast<std::uint8_t>(level);
      e.id[1] = twin;
      c.volume->file_table.push_back(std::move(e));
    }
    parent = c.volume->file_table[c.volume->file_table.size() - 2].id;  // the first twin
  }
  auto built = build_hidden_vault_snapshot(c, "outer");
  ASSERT_TRUE(built) << built.error().text();
  EXPECT_EQ(built->entry_count, 2 * kLevels);
  EXPECT_EQ(built->directories.size(), kLevels + 1);
  std::string deepest;
  for (std::size_t level = 0; level < kLevels; ++level) deepest += "/d";
  ASSERT_TRUE(built->directories.contains(deepest));
  EXPECT_TRUE(built->directories.at(deepest).empty());
  EXPECT_EQ(built->directories.at("/").size(), 2u);
  hv::drop_container(std::move(c));
}

}  // namespace
}  // namespace vk::app::test
