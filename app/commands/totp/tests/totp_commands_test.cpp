// The TOTP commands on a real login picture session, an older stego vault written by the vault
// writer, and a decoy session, with the wall clock held still.
#include <gtest/gtest.h>

#include "tests/rigs/command_rig.hpp"
#include "totp/totp_commands.hpp"
#include "vk/app/login_carrier.hpp"
#include "vk/app/session_guards.hpp"
#include "vk/codec/text_formats.hpp"
#include "vk/stego/stego.hpp"
#include "vk/test/login_session.hpp"
#include "vk/test/temp_dir.hpp"
#include "vk/totp/parameter_text.hpp"
#include "vk/vault/session.hpp"

namespace vk::app {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::error_message;
using test::run_command;
using vk::auth::SecretText;
using vk::auth::StegoEntryList;
using vk::auth::StegoEntryV1;

// The RFC 6238 seeds in base32 and their 8-digit codes at 59 s.
struct Seed {
  const char* algorithm;
  const char* secret;
  const char* code_at_59;
};
const Seed kSeeds[] = {
    {"SHA1", "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ", "94287082"},
    {"sha256", "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZA", "46119246"},
    {"SHA512",
     "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3"
     "TQOJQGEZDGNA",
     "90693936"},
};

StegoEntryV1 totp_entry(const std::string& id, const std::string& name, const std::string& issuer,
                        const std::string& secret, const std::string& notes,
                        const std::string& category = "totp") {
  StegoEntryV1 e;
  e.id = SecretText(id);
  e.name = SecretText(name);
  e.entry_type = SecretText("totp");
  e.username = SecretText(issuer);
  e.password = SecretText(secret);
  e.notes = SecretText(notes);
  e.category = SecretText(category);
  e.created_at = SecretText("2026-01-01T00:00:00+00:00");
  e.updated_at = SecretText("2026-01-01T00:00:00+00:00");
  return e;
}

StegoEntryList base_entries() {
  StegoEntryList list;
  auto login = vk::test::make_entry("id-login", "pw-login", false);
  login.name = SecretText("Work Mail");
  login.url = SecretText("https://mail.corp.example/login");
  list.push_back(std::move(login));
  return list;
}

StegoEntryList decoy_list() {
  StegoEntryList list;
  list.push_back(totp_entry("decoy-totp", "Decoy account", "GitHub", kSeeds[0].secret,
                            "totp:digits=8;period=30"));
  list.push_back(vk::test::make_entry("decoy-login", "decoy-pw"));
  return list;
}

json add_request(const std::string& name, const Seed& seed, json extra = json::object()) {
  json r = {{"name", name}, {"secret", seed.secret}, {"digits", 8}, {"algorithm", seed.algorithm}};
  for (auto& [k, v] : extra.items()) r[k] = v;
  return {{"request", r}};
}

void hold_clock(AppState& state, std::int64_t seconds) {
  state.clock.wall = [seconds] {
    return std::chrono::system_clock::time_point{} + std::chrono::seconds(seconds);
  };
}

std::uint64_t cache_generation(AppState& state) {
  return state.totp_code_cache.with_even_if_poisoned([](TotpCodeCache& c) { return c.generation; });
}
std::size_t cache_size(AppState& state) {
  return state.totp_code_cache.with_even_if_poisoned(
      [](TotpCodeCache& c) { return c.entries.size(); });
}

class LoginTotpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_carrier_services(vk::test::test_carrier_services());
    picture_ = dir_ / "login.png";
    vk::test::create_login_picture(picture_, base_entries(), decoy_list());
    state_ = std::make_shared<AppState>();
    vk::test::open_login_session(*state_, picture_, base_entries(), decoy_list());
    hold_clock(*state_, 59);
  }
  void TearDown() override { install_carrier_services(vk::test::test_carrier_services()); }

  StegoEntryList disk_entries() {
    auto read = vk::test::read_login_disk(picture_);
    EXPECT_TRUE(read) << read.error();
    return read ? vk::app::clone_stego_entries(read->payload.entries) : StegoEntryList{};
  }
  const StegoEntryV1* find(const StegoEntryList& list, const std::string& id) {
    for (const auto& e : list)
      if (e.id.view() == id) return &e;
    return nullptr;
  }
  std::string add(const std::string& name, const Seed& seed, json extra = json::object()) {
    auto a = run_command(state_, "add_totp_secret", add_request(name, seed, std::move(extra)));
    EXPECT_TRUE(a.ok) << a.wire;
    return a.ok ? a.value["id"].get<std::string>() : std::string();
  }

  vk::test::TempDir dir_;
  fs::path picture_;
  std::shared_ptr<AppState> state_;
};

TEST_F(LoginTotpTest, AddThenListShowsRfcCodesForAllThreeHashes) {
  std::vector<std::string> ids;
  for (const Seed& seed : kSeeds) {
    auto a =
        run_command(state_, "add_totp_secret",
                    add_request(std::string("acct-") + seed.algorithm, seed,
                                {{"issuer", "GitHub"}, {"domain", "https://WWW.Example.COM/x"}}));
    ASSERT_TRUE(a.ok) << a.wire;
    EXPECT_TRUE(a.value["code"].is_null());
    EXPECT_TRUE(a.value["remainingSeconds"].is_null());
    EXPECT_EQ(a.value["id"].get<std::string>().size(), 36u);
    EXPECT_EQ(a.value["domain"], "example.com");
    EXPECT_EQ(a.value["domainAutoDetected"], false);
    ids.push_back(a.value["id"]);
  }
  auto list = run_command(state_, "list_totp_entries", json::object());
  ASSERT_TRUE(list.ok) << list.wire;
  EXPECT_TRUE(list.secret);
  ASSERT_EQ(list.value.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(list.value[i]["id"], ids[i]);
    EXPECT_EQ(list.value[i]["code"], kSeeds[i].code_at_59) << kSeeds[i].algorithm;
    EXPECT_EQ(list.value[i]["remainingSeconds"], 1);
    EXPECT_EQ(list.value[i]["issuer"], "GitHub");
  }
  // Key order on the wire.
  EXPECT_TRUE(list.wire.find(R"({"id":")") != std::string::npos);
  EXPECT_TRUE(list.wire.find(R"("issuer":"GitHub","code":")") != std::string::npos);

  // The picture holds the entries with their parameter text.
  const auto disk = disk_entries();
  const auto* sha256 = find(disk, ids[1]);
  ASSERT_NE(sha256, nullptr);
  EXPECT_EQ(sha256->notes->view(), "totp:digits=8;period=30;algo=SHA256");
  EXPECT_EQ(sha256->category.view(), "totp");
  EXPECT_EQ(sha256->url->view(), "example.com");
  EXPECT_EQ(sha256->password.view(), kSeeds[1].secret);

  auto code = run_command(state_, "get_totp_code", {{"id", ids[2]}});
  ASSERT_TRUE(code.ok) << code.wire;
  EXPECT_EQ(code.wire, R"({"code":"90693936","remainingSeconds":1,"domain":"example.com"})");
}

TEST_F(LoginTotpTest, AddRefusals) {
  const Seed& s = kSeeds[0];
  struct Case {
    json extra;
    std::string message;
  };
  const Case cases[] = {
      {{{"digits", 9}}, "Invalid TOTP secret"},
      {{{"period", 90}}, "Invalid TOTP secret"},
      {{{"algorithm", "MD5"}}, "Invalid TOTP secret"},
      {{{"secret", "ABCDEFGHIJKLMNO"}}, "Invalid TOTP secret"},
      {{{"secret", "JBSWY3DPEHPK3PXP===="}}, "Invalid TOTP secret"},
      {{{"name", std::string(129, '\0').replace(0, 129, 129, 'a')}}, ""},
      {{{"name",
         [] {
           std::string n;
           for (int i = 0; i < 129; ++i) n += "\u00e9";
           return n;
         }()}},
       "Validation error: Name too long (max 256 chars)"},
      {{{"issuer", std::string(257, 'i')}}, "Validation error: Issuer too long (max 256 chars)"},
  };
  const auto before = vk::test::read_file(picture_);
  for (const Case& c : cases) {
    auto a = run_command(state_, "add_totp_secret", add_request("n", s, c.extra));
    if (c.message.empty()) {
      EXPECT_TRUE(a.ok) << c.extra.dump();
      continue;
    }
    EXPECT_EQ(error_message(a), c.message) << c.extra.dump();
  }
  // Only the 129-letter ASCII name was stored.
  EXPECT_EQ(disk_entries().size(), 2u);
  (void)before;

  // Argument errors come before any guard.
  auto bad =
      run_command(state_, "add_totp_secret",
                  {{"request", {{"name", "n"}, {"secret", s.secret}, {"digits", 4294967302LL}}}});
  EXPECT_TRUE(bad.args_error) << bad.wire;
  auto missing = run_command(state_, "add_totp_secret", {{"request", {{"name", "n"}}}});
  EXPECT_TRUE(missing.args_error) << missing.wire;

  // Clamps: digits 4 stored as 6, period 10 as 15; lower case with spaces stored upper-cased.
  auto clamped = run_command(
      state_, "add_totp_secret",
      {{"request",
        {{"name", "c"}, {"secret", "jbsw y3dp ehpk 3pxp"}, {"digits", 4}, {"period", 10}}}});
  ASSERT_TRUE(clamped.ok) << clamped.wire;
  EXPECT_EQ(clamped.value["period"], 15);
  const auto clamped_disk = disk_entries();
  const auto* stored = find(clamped_disk, clamped.value["id"]);
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->password.view(), "JBSWY3DPEHPK3PXP");
  EXPECT_EQ(stored->notes->view(), "totp:digits=6;period=15");
}

TEST_F(LoginTotpTest, CodeCacheFillsWithinAStepAndEmptiesOnSavesAndLockDown) {
  const std::string id = add("a", kSeeds[0]);
  EXPECT_EQ(cache_size(*state_), 0u);
  ASSERT_TRUE(run_command(state_, "list_totp_entries", json::object()).ok);
  EXPECT_EQ(cache_size(*state_), 1u);
  // The repeat within the step answers from the cache: mark the cached code to see it.
  (void)state_->totp_code_cache.with(
      [&](TotpCodeCache& c) { c.entries.at(id).code = vk::memory::SecretString("CACHED"); });
  EXPECT_EQ(run_command(state_, "list_totp_entries", json::object()).value[0]["code"], "CACHED");
  EXPECT_EQ(run_command(state_, "get_totp_for_url", {{"url", "https://github.com"}}).ok, false);
  // The next step misses.
  hold_clock(*state_, 60);
  EXPECT_NE(run_command(state_, "list_totp_entries", json::object()).value[0]["code"], "CACHED");

  // Any save (this one not a TOTP command) empties the cache and moves its generation on.
  const auto generation = cache_generation(*state_);
  ASSERT_TRUE(run_command(state_, "set_totp_favorite", {{"id", id}, {"favorite", true}}).ok);
  EXPECT_EQ(cache_size(*state_), 0u);
  EXPECT_EQ(cache_generation(*state_), generation + 1);
  ASSERT_TRUE(run_command(state_, "list_totp_entries", json::object()).ok);
  auto saved =
      save_login_payload(*state_, [](auto&) -> std::expected<void, AppError> { return {}; });
  ASSERT_TRUE(saved) << saved.error().debug();
  EXPECT_EQ(cache_size(*state_), 0u);

  // A save between lookup and insert: the stale generation inserts nothing.
  TotpCodeCache cache;
  const auto seen = cache.generation;
  ++cache.generation;
  store_cached_totp_code(cache, seen, id, vk::memory::SecretString("123456"), 6, 30, 2);
  EXPECT_TRUE(cache.entries.empty());
  store_cached_totp_code(cache, cache.generation, id, vk::memory::SecretString("123456"), 6, 30, 2);
  EXPECT_EQ(lookup_cached_totp_code(cache, id, vk::totp::WallTime{std::chrono::seconds(60)})
                ->seconds_left,
            30u);
  EXPECT_FALSE(lookup_cached_totp_code(cache, id, vk::totp::WallTime{std::chrono::seconds(90)}));

  // A poisoned cache is an empty cache that takes nothing; listing still answers.
  try {
    (void)state_->totp_code_cache.with([](TotpCodeCache&) { throw 1; });
  } catch (int) {
  }
  auto poisoned = run_command(state_, "list_totp_entries", json::object());
  ASSERT_TRUE(poisoned.ok);
  EXPECT_EQ(poisoned.value[0]["code"].get<std::string>().size(), 8u);

  ASSERT_TRUE(run_command(state_, "list_totp_entries", json::object()).ok);
  lock_and_wipe_serialized(*state_);
  EXPECT_EQ(cache_size(*state_), 0u);
}

TEST_F(LoginTotpTest, DomainFavouriteAndDeletePersist) {
  const std::string id = add("Work Mail", kSeeds[0]);
  const std::string other = add("second", kSeeds[0], {{"issuer", "Foxit"}});
  auto list = run_command(state_, "list_totp_entries", json::object());
  // Detected from the login of the same name; "Foxit" gives no table row.
  EXPECT_EQ(list.value[0]["domain"], "mail.corp.example");
  EXPECT_EQ(list.value[0]["domainAutoDetected"], true);
  EXPECT_EQ(list.value[1]["domain"], "");

  ASSERT_TRUE(run_command(state_, "set_totp_domain",
                          {{"id", id}, {"domain", "HTTPS://Www.Corp.Example:8443/x"}})
                  .ok);
  ASSERT_TRUE(run_command(state_, "set_totp_favorite", {{"id", id}, {"favorite", true}}).ok);
  auto disk = disk_entries();
  EXPECT_EQ(find(disk, id)->url->view(), "corp.example");
  EXPECT_TRUE(find(disk, id)->favorite);
  EXPECT_NE(find(disk, id)->updated_at.view(), find(disk, id)->created_at.view());

  EXPECT_EQ(error_message(run_command(state_, "set_totp_domain", {{"id", id}, {"domain", "www."}})),
            "Validation error: Address is not a host name");
  EXPECT_EQ(error_message(run_command(state_, "set_totp_domain",
                                      {{"id", id}, {"domain", std::string(254, ' ')}})),
            "Validation error: Address too long (max 253 chars)");
  EXPECT_TRUE(
      run_command(state_, "set_totp_domain", {{"id", id}, {"domain", std::string(253, ' ')}}).ok);
  disk = disk_entries();
  EXPECT_FALSE(find(disk, id)->url.has_value());

  // Only the exact id text; a login entry is no TOTP entry.
  EXPECT_EQ(error_message(run_command(state_, "delete_totp_entry", {{"id", "id-login"}})),
            "TOTP entry not found: id-login");
  std::string upper = id;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(run_command(state_, "delete_totp_entry", {{"id", upper}}).value["code"],
            "TOTP_NOT_FOUND");
  ASSERT_TRUE(run_command(state_, "delete_totp_entry", {{"id", id}}).ok);
  disk = disk_entries();
  EXPECT_EQ(find(disk, id), nullptr);
  EXPECT_NE(find(disk, other), nullptr);
  EXPECT_NE(find(disk, "id-login"), nullptr);
}

TEST_F(LoginTotpTest, CodesByWebAddress) {
  add("acct", kSeeds[0], {{"domain", "login.example.com"}});
  struct Case {
    bool strict;
    std::string url;
    bool match;
  };
  const Case cases[] = {
      {false, "https://example.com/", true},
      {false, "https://a.b.example.com/x", true},
      {false, "example.com", true},
      {false, "https://example.org/", false},
      {false, "not a url at all", false},
      {true, "https://login.example.com/", true},
      {true, "https://www.login.example.com/", true},
      {true, "https://example.com/", false},
  };
  for (const Case& c : cases) {
    (void)state_->login_stego_payload.with([&](auto& p) { p->strict_host_matching = c.strict; });
    auto a = run_command(state_, "get_totp_for_url", {{"url", c.url}});
    if (c.match) {
      ASSERT_TRUE(a.ok) << c.url << a.wire;
      EXPECT_EQ(a.wire, R"({"name":"acct","code":"94287082","remainingSeconds":1})");
    } else {
      EXPECT_EQ(error_message(a), "TOTP entry not found: no account bound to this URL") << c.url;
    }
  }
}

TEST_F(LoginTotpTest, DecoySessionReadsDecoyEntriesOnlyAndRefusesWrites) {
  add("real", kSeeds[0]);
  (void)state_->is_decoy_session.with([](bool& v) { v = true; });
  auto list = run_command(state_, "list_totp_entries", json::object());
  ASSERT_TRUE(list.ok);
  ASSERT_EQ(list.value.size(), 1u);
  EXPECT_EQ(list.value[0]["name"], "Decoy account");
  EXPECT_EQ(list.value[0]["code"], "94287082");
  EXPECT_EQ(list.value[0]["domain"], "github.com");
  EXPECT_EQ(run_command(state_, "get_totp_code", {{"id", "decoy-totp"}}).value["code"], "94287082");
  EXPECT_EQ(
      run_command(state_, "get_totp_for_url", {{"url", "https://github.com/login"}}).value["name"],
      "Decoy account");
  const auto before = vk::test::read_file(picture_);
  for (const auto& [command, args] : std::vector<std::pair<std::string, json>>{
           {"add_totp_secret", add_request("x", {"SHA1", "bad", ""})},
           {"delete_totp_entry", {{"id", "decoy-totp"}}},
           {"set_totp_domain", {{"id", "decoy-totp"}, {"domain", "x.com"}}},
           {"set_totp_favorite", {{"id", "decoy-totp"}, {"favorite", true}}}}) {
    EXPECT_EQ(error_message(run_command(state_, command, args)),
              "Validation error: Operation unavailable.")
        << command;
  }
  EXPECT_EQ(vk::test::read_file(picture_), before);
}

TEST_F(LoginTotpTest, FailedCarrierWriteChangesNothing) {
  const std::string id = add("a", kSeeds[0]);
  auto services = vk::test::test_carrier_services();
  services.rename_file = [](const fs::path&, const fs::path&) { return EIO; };
  install_carrier_services(services);
  const auto before = vk::test::read_file(picture_);
  const auto generation = vk::test::copy_memory_payload(*state_).state_generation;
  auto failed = run_command(state_, "set_totp_favorite", {{"id", id}, {"favorite", true}});
  EXPECT_EQ(failed.value["code"], "INTERNAL_ERROR");
  EXPECT_FALSE(run_command(state_, "add_totp_secret", add_request("b", kSeeds[0])).ok);
  EXPECT_EQ(vk::test::read_file(picture_), before);
  EXPECT_EQ(vk::test::copy_memory_payload(*state_).state_generation, generation);
  EXPECT_TRUE(vk::test::copy_memory_payload(*state_).entries.empty());
  const auto store = vk::test::open_store_entries(*state_);
  ASSERT_EQ(store.size(), 2u);
  EXPECT_FALSE(store[1].favorite);
}

// A store install that fails after the picture was renamed: the save answers success, the vault
// is locked (no later save can write a store without the change) and the picture holds it.
class PoisoningCodec : public LoginCarrierCodec {
 public:
  PoisoningCodec(std::shared_ptr<LoginCarrierCodec> inner, AppState& state)
      : inner_(std::move(inner)), state_(state) {}
  std::expected<vk::memory::SecretBuffer, std::string> encode_decoy_payload(
      const StegoEntryList& e) override {
    return inner_->encode_decoy_payload(e);
  }
  std::expected<std::vector<std::uint8_t>, std::string> seal_sealed_entries(const StegoEntryList& e,
                                                                            ByteView s) override {
    return inner_->seal_sealed_entries(e, s);
  }
  std::expected<vk::memory::SecretBuffer, std::string> extract_login_envelope(CarrierKind k,
                                                                              const fs::path& p,
                                                                              ByteView key,
                                                                              int region) override {
    return inner_->extract_login_envelope(k, p, key, region);
  }
  std::expected<std::pair<vk::auth::StegoSealHeaderV2, std::size_t>, std::string>
  parse_login_seal_envelope(ByteView e) override {
    return inner_->parse_login_seal_envelope(e);
  }
  std::expected<std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>, std::string>
  seal_login_envelope_pair(ByteView a, ByteView b, ByteView c, ByteView d,
                           const vk::auth::StegoSealHeaderV2& h, std::size_t s) override {
    return inner_->seal_login_envelope_pair(a, b, c, d, h, s);
  }
  std::expected<void, std::string> embed_login_envelopes_into_png(CarrierKind k, const fs::path& p,
                                                                  const fs::path& s, ByteView r,
                                                                  ByteView d, ByteView k0,
                                                                  ByteView k1) override {
    try {
      (void)state_.session_entry_store.with([](auto&) { throw 1; });
    } catch (int) {
    }
    return inner_->embed_login_envelopes_into_png(k, p, s, r, d, k0, k1);
  }

 private:
  std::shared_ptr<LoginCarrierCodec> inner_;
  AppState& state_;
};

TEST_F(LoginTotpTest, FailedStoreInstallAfterTheRenameAnswersSuccessAndLocks) {
  auto services = vk::test::test_carrier_services();
  services.codec = std::make_shared<PoisoningCodec>(services.codec, *state_);
  install_carrier_services(services);
  auto added = run_command(state_, "add_totp_secret", add_request("after-rename", kSeeds[0]));
  ASSERT_TRUE(added.ok) << added.wire;
  const auto disk = disk_entries();
  EXPECT_NE(find(disk, added.value["id"]), nullptr);
  EXPECT_FALSE(state_->is_unlocked.with_even_if_poisoned([](bool& v) { return v; }));
  EXPECT_EQ(error_message(run_command(state_, "list_totp_entries", json::object())),
            "Validation error: Not authenticated. Please log in first.");
}

TEST_F(LoginTotpTest, SealedPayloadCarriesTheEntryOnlySealed) {
  (void)state_->login_stego_payload.with([](auto& p) { p->login_stego_sealed = true; });
  (void)state_->login_stego_seal_secret.with(
      [](auto& s) { s = vk::memory::copy_secret_from_slice(std::vector<std::uint8_t>(32, 0x33)); });
  add("sealed", kSeeds[0]);
  auto read = vk::test::read_login_disk(picture_);
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->payload.entries.empty());
  ASSERT_TRUE(read->payload.sealed_entries.has_value());
  EXPECT_FALSE(vk::test::copy_memory_payload(*state_).sealed_entries.has_value());
  EXPECT_EQ(run_command(state_, "list_totp_entries", json::object()).value[0]["name"], "sealed");
}

// ---- The older stego vault ----------------------------------------------------------------------

vk::vault::Bytes noise(std::size_t n, std::uint32_t seed) {
  vk::vault::Bytes out(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return out;
}

vk::vault::StegoVaultSession make_vault(const fs::path& carrier) {
  vk::stego::Picture p{128, 128, vk::stego::PixelFormat::Rgb8, noise(128 * 128 * 3, 7)};
  vk::test::write_file(carrier, *vk::stego::encode_png(p));
  vk::vault::StegoVaultSession s;
  vk::vault::VaultRecord r;
  r.header.version = 1;
  r.header.vault_id = vk::vault::Uuid{1, 2, 3};
  r.header.salt = vk::vault::Bytes(16, 9);
  s.record = std::move(r);
  s.entry_limit = 100;
  s.vault_key = vk::memory::copy_secret_from_slice(vk::vault::Bytes(32, 0x42));
  s.carrier_path = carrier;
  s.other_region = noise(100, 5);
  vk::vault::StegoVaultHeader h;
  h.stego_mode = vk::stego::StegoMode::Default;
  h.salt = vk::vault::Bytes(16, 9);
  h.tpm_provider = vk::vault::TpmProvider::Tpm2Linux;
  h.argon2_memory = 65536;
  s.header = h;
  return s;
}

class VaultTotpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "sub");
    carrier_ = dir_ / "sub" / "vault.png";
    state_ = std::make_shared<AppState>();
    (void)state_->is_unlocked.with([](bool& v) { v = true; });
    store_unlocked_ark(*state_, vk::memory::copy_secret_from_slice(vk::vault::Bytes(32, 1)));
    auto session = make_vault(carrier_);
    (void)state_->stego_vault.with([&](auto& v) { v = std::move(session); });
    hold_clock(*state_, 59);
  }
  template <typename Fn>
  auto with_vault(Fn fn) {
    auto guard = state_->stego_vault.lock();
    EXPECT_TRUE(guard && (*guard)->has_value());
    return fn(***guard);
  }

  vk::test::TempDir dir_;
  fs::path carrier_;
  std::shared_ptr<AppState> state_;
};

TEST_F(VaultTotpTest, AddListAndCodesWithTheStoredHash) {
  std::vector<std::string> ids;
  for (const Seed& seed : kSeeds) {
    auto a = run_command(state_, "add_totp_secret",
                         add_request(seed.algorithm, seed, {{"domain", "Https://Vault.Example/"}}));
    ASSERT_TRUE(a.ok) << a.wire;
    EXPECT_EQ(a.value["domain"], "Https://Vault.Example/");  // stored as given
    ids.push_back(a.value["id"]);
  }
  with_vault([](vk::vault::StegoVaultSession& s) {
    EXPECT_FALSE(s.dirty);
    const auto& accounts = s.record->payload.settings.totp_accounts;
    ASSERT_EQ(accounts.size(), 3u);
    EXPECT_FALSE(accounts[0].algorithm.has_value());
    EXPECT_EQ(accounts[1].algorithm, "SHA256");
    EXPECT_EQ(accounts[2].algorithm, "SHA512");
  });
  auto list = run_command(state_, "list_totp_entries", json::object());
  ASSERT_TRUE(list.ok) << list.wire;
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(list.value[i]["code"], kSeeds[i].code_at_59);

  std::string compact;
  for (char c : ids[1])
    if (c != '-') compact.push_back(static_cast<char>(std::toupper(c)));
  auto code = run_command(state_, "get_totp_code", {{"id", compact}});
  ASSERT_TRUE(code.ok) << code.wire;
  EXPECT_EQ(code.value["code"], kSeeds[1].code_at_59);
  EXPECT_EQ(
      run_command(state_, "get_totp_for_url", {{"url", "https://vault.example"}}).value["code"],
      kSeeds[0].code_at_59);

  ASSERT_TRUE(
      run_command(state_, "set_totp_domain", {{"id", "{" + ids[0] + "}"}, {"domain", "  "}}).ok);
  ASSERT_TRUE(run_command(state_, "set_totp_favorite", {{"id", ids[2]}, {"favorite", true}}).ok);
  ASSERT_TRUE(run_command(state_, "delete_totp_entry", {{"id", ids[1]}}).ok);
  with_vault([](vk::vault::StegoVaultSession& s) {
    const auto& accounts = s.record->payload.settings.totp_accounts;
    ASSERT_EQ(accounts.size(), 2u);
    EXPECT_EQ(accounts[0].domain, "");
    EXPECT_TRUE(accounts[1].is_favorite);
  });
  EXPECT_EQ(error_message(run_command(state_, "delete_totp_entry", {{"id", "not-a-uuid"}})),
            "TOTP entry not found: not-a-uuid");
}

TEST_F(VaultTotpTest, FailedSaveOrMissingAccountLeavesAccountsAndDirtyFlag) {
  auto first = run_command(state_, "add_totp_secret", add_request("one", kSeeds[0]));
  ASSERT_TRUE(first.ok);
  const auto before = vk::test::read_file(carrier_);
  fs::remove_all(dir_ / "sub");
  auto unchanged = [&](const char* what) {
    SCOPED_TRACE(what);
    with_vault([](vk::vault::StegoVaultSession& s) {
      EXPECT_FALSE(s.dirty);
      ASSERT_EQ(s.record->payload.settings.totp_accounts.size(), 1u);
      EXPECT_FALSE(s.record->payload.settings.totp_accounts[0].is_favorite);
    });
  };
  EXPECT_EQ(run_command(state_, "add_totp_secret", add_request("two", kSeeds[0])).value["code"],
            "INTERNAL_ERROR");
  unchanged("add");
  EXPECT_EQ(
      run_command(state_, "set_totp_favorite", {{"id", first.value["id"]}, {"favorite", true}})
          .value["code"],
      "INTERNAL_ERROR");
  unchanged("favourite");
  EXPECT_EQ(
      run_command(state_, "delete_totp_entry", {{"id", "00000000-0000-4000-8000-000000000000"}})
          .value["code"],
      "TOTP_NOT_FOUND");
  unchanged("unknown id");
  (void)before;
}

TEST(TotpLocked, ImportAnswersAndTheOthersRefuse) {
  auto state = std::make_shared<AppState>();
  auto import =
      run_command(state, "parse_totp_import",
                  {{"input", "otpauth://totp/GitHub:alice?secret=JBSWY3DPEHPK3PXP&issuer=GitHub"}});
  ASSERT_TRUE(import.ok) << import.wire;
  EXPECT_EQ(
      import.wire,
      R"({"name":"alice","secret":"JBSWY3DPEHPK3PXP","issuer":"GitHub","digits":6,"period":30,"algorithm":"SHA1","domain":"github.com","domainAutoDetected":true})");
  EXPECT_EQ(error_message(run_command(state, "parse_totp_import", {{"input", "  "}})),
            "Validation error: Import is empty");
  EXPECT_EQ(error_message(run_command(state, "parse_totp_import",
                                      {{"input", "otpauth://hotp/a?secret=JBSWY3DPEHPK3PXP"}})),
            "Validation error: Only TOTP URIs are supported");
  EXPECT_EQ(
      error_message(run_command(state, "parse_totp_import", {{"input", "otpauth://totp:x/a"}})),
      "Validation error: Invalid otpauth URI");
  EXPECT_EQ(error_message(run_command(state, "parse_totp_import", {{"input", "ABC"}})),
            "Invalid TOTP secret");
  EXPECT_TRUE(run_command(state, "parse_totp_import", {{"input", 5}}).args_error);
  for (const auto& [command, args] : std::vector<std::pair<std::string, json>>{
           {"add_totp_secret", add_request("x", kSeeds[0])},
           {"list_totp_entries", json::object()},
           {"delete_totp_entry", {{"id", "x"}}},
           {"set_totp_domain", {{"id", "x"}, {"domain", "x.com"}}},
           {"set_totp_favorite", {{"id", "x"}, {"favorite", true}}},
           {"get_totp_code", {{"id", "x"}}},
           {"get_totp_for_url", {{"url", "https://x.com"}}}}) {
    EXPECT_EQ(error_message(run_command(state, command, args)),
              "Validation error: Not authenticated. Please log in first.")
        << command;
  }
  auto digits = run_command(
      state, "add_totp_secret",
      {{"request", {{"name", "n"}, {"secret", "JBSWY3DPEHPK3PXP"}, {"digits", 4294967302LL}}}});
  EXPECT_TRUE(digits.args_error);
}

}  // namespace
}  // namespace vk::app
