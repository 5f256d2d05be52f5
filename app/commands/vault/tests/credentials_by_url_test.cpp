// Entries by web address on a real login picture session, in a decoy session and on an older
// stego vault; answers compared as the text that goes on the wire.
#include <gtest/gtest.h>

#include "services/entries/entry_model.hpp"
#include "tests/rigs/command_rig.hpp"
#include "vault/vault_commands.hpp"
#include "vk/test/login_session.hpp"

namespace vk::app {
namespace {

using json = nlohmann::json;
using test::error_message;
using test::run_command;
using vk::auth::SecretText;
using vk::auth::StegoEntryList;

// The id goes into the password here, and make_entry puts it into the name and username too, which
// is what match() relies on. Without a url the field is cleared, so the entry has no address at
// all, whatever make_entry left there.
vk::auth::StegoEntryV1 entry_at(const std::string& id, std::optional<std::string> url) {
  auto e = vk::test::make_entry(id, "pw-" + id, false);
  if (url) {
    e.url = SecretText(*url);
  } else {
    e.url.reset();
  }
  return e;
}

// Order matters, since answers are compared as text. Beside the three example.com entries stand
// one of another domain, one without a url, one whose host has no registrable domain and one with
// a space in its host. A search must pass over these without failing.
StegoEntryList site_entries() {
  StegoEntryList list;
  list.push_back(entry_at("login", "example.com/login"));
  list.push_back(entry_at("other", "https://other.org/"));
  list.push_back(entry_at("www", "https://www.example.com"));
  list.push_back(entry_at("none", std::nullopt));
  list.push_back(entry_at("mail", "https://Mail.EXAMPLE.com/inbox"));
  list.push_back(entry_at("bare-www", "https://www./"));
  list.push_back(entry_at("broken", "https://exa mple.com/"));
  return list;
}

// No real entry is under example.net, so an answer shows which of the two lists was searched.
StegoEntryList decoy_entries() {
  StegoEntryList list;
  list.push_back(entry_at("decoy-1", "https://shop.example.net/"));
  return list;
}

// Builds one match as it stands on the wire, with keys in a fixed order and the url as stored,
// capitals included. Nothing is escaped here, so ids and urls passed in must hold no quotes or
// backslashes.
std::string match(const std::string& id, const std::string& url) {
  return R"({"id":")" + id + R"(","name":"name-)" + id + R"(","username":"user-)" + id +
         R"(","url":")" + url + R"("})";
}

class CredentialsByUrlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_carrier_services(vk::test::test_carrier_services());
    picture_ = dir_ / "login.png";
    vk::test::create_login_picture(picture_, site_entries(), decoy_entries());
    state_ = std::make_shared<AppState>();
    // Takes the same two lists as the picture, so that the session agrees with what is on disk.
    vk::test::open_login_session(*state_, picture_, site_entries(), decoy_entries());
  }
  void TearDown() override { install_carrier_services(vk::test::test_carrier_services()); }

  test::Answer ask(const std::string& url) {
    return run_command(state_, "get_credentials_by_url", {{"url", url}});
  }
  // Changes the payload in memory and leaves the picture alone. The payload is dereferenced, so
  // the login in SetUp has to come first.
  void set_strict(bool strict) {
    (void)state_->login_stego_payload.with([&](auto& p) { p->strict_host_matching = strict; });
  }

  vk::test::TempDir dir_;
  std::filesystem::path picture_;
  std::shared_ptr<AppState> state_;
};

TEST_F(CredentialsByUrlTest, SameRegistrableDomainMatchesInListOrder) {
  const std::string expected = R"({"entries":[)" + match("login", "example.com/login") + "," +
                               match("www", "https://www.example.com") + "," +
                               match("mail", "https://Mail.EXAMPLE.com/inbox") + "]}";
  // A bare host, capitals with a path, and a subdomain that no entry has all reduce to
  // example.com, so the three answers must be the same text.
  for (const char* url :
       {"example.com", "https://EXAMPLE.COM/account", "https://login.example.com"}) {
    const auto a = ask(url);
    ASSERT_TRUE(a.ok) << url << ": " << a.wire;
    EXPECT_EQ(a.wire, expected) << url;
  }
}

TEST_F(CredentialsByUrlTest, StrictModeMatchesTheExactHostOnly) {
  set_strict(true);
  auto a = ask("https://example.com/");
  ASSERT_TRUE(a.ok) << a.wire;
  // The www entry is missing here: strict mode does not treat a www prefix as the same host.
  EXPECT_EQ(a.wire, R"({"entries":[)" + match("login", "example.com/login") + "]}");
  // Case is ignored on both sides, so this finds the host stored as Mail.EXAMPLE.com.
  a = ask("MAIL.example.com");
  ASSERT_TRUE(a.ok) << a.wire;
  EXPECT_EQ(a.wire, R"({"entries":[)" + match("mail", "https://Mail.EXAMPLE.com/inbox") + "]}");
  // A host with no registrable domain is still a host in strict mode.
  a = ask("https://www./");
  ASSERT_TRUE(a.ok) << a.wire;
  EXPECT_EQ(a.wire, R"({"entries":[)" + match("bare-www", "https://www./") + "]}");
}

TEST_F(CredentialsByUrlTest, LookalikeWarningOnlyWithoutMatches) {
  auto a = ask("examp1e.com");
  ASSERT_TRUE(a.ok) << a.wire;
  // The digit 1 stands for the letter l, one character of difference. The warning names the
  // registrable domain and not an entry.
  EXPECT_EQ(a.wire,
            R"({"entries":[],"warning":{"kind":"edit_distance","lookalike_of":"example.com"}})");
  // The last two labels form the registrable domain; example.com is merely the front of the host,
  // so nothing matches and the warning is of the other kind.
  a = ask("https://example.com.login-check.net/");
  ASSERT_TRUE(a.ok) << a.wire;
  EXPECT_EQ(a.wire,
            R"({"entries":[],"warning":{"kind":"embedded_domain","lookalike_of":"example.com"}})");
  // No match and no look-alike: an empty list and no warning key.
  a = ask("https://unrelated-site.io/");
  ASSERT_TRUE(a.ok) << a.wire;
  EXPECT_EQ(a.wire, R"({"entries":[]})");
}

TEST_F(CredentialsByUrlTest, AddressesWithoutASiteAreRefused) {
  // The bare www host, accepted in strict mode, is refused here because the default search needs a
  // registrable domain.
  for (const char* url :
       {"", "https://www./", "file:///etc/passwd", "https://exa mple.com/", "https://"}) {
    const auto a = ask(url);
    EXPECT_FALSE(a.ok) << url;
    EXPECT_EQ(error_message(a), "Validation error: Invalid URL") << url;
  }
  // A missing key fails while the arguments are read, hence args_error; an empty url gets as far
  // as validation.
  const auto missing = run_command(state_, "get_credentials_by_url", json::object());
  EXPECT_FALSE(missing.ok);
  EXPECT_TRUE(missing.args_error);
}

TEST_F(CredentialsByUrlTest, DecoySessionSearchesOnlyTheDecoyEntries) {
  (void)state_->is_decoy_session.with([](bool& d) { d = true; });
  auto a = ask("https://example.net/");
  ASSERT_TRUE(a.ok) << a.wire;
  EXPECT_EQ(a.wire, R"({"entries":[)" + match("decoy-1", "https://shop.example.net/") + "]}");
  // The real entries' domains are not known to the look-alike check either.
  a = ask("examp1e.com");
  ASSERT_TRUE(a.ok) << a.wire;
  EXPECT_EQ(a.wire, R"({"entries":[]})");
  // One letter short of example.net, so the look-alike check does work on the decoy list.
  a = ask("exampl.net");
  ASSERT_TRUE(a.ok) << a.wire;
  EXPECT_EQ(a.wire,
            R"({"entries":[],"warning":{"kind":"edit_distance","lookalike_of":"example.net"}})");
}

TEST_F(CredentialsByUrlTest, OlderStegoVaultEntries) {
  (void)state_->session_entry_store.with([](auto& s) { s.reset(); });
  // With the entry store reset above, the entries have to come from this session.
  vk::vault::StegoVaultSession session;
  session.record.emplace();
  for (const auto& [name, url] : std::vector<std::pair<std::string, std::string>>{
           {"first", "https://accounts.example.co.uk/"}, {"second", "https://example.com/"}}) {
    vk::vault::VaultEntry entry;
    entry.name = name;
    // The size is read before the push, so the last id byte is 1 for the first entry and 2 for the
    // second.
    entry.id[15] = static_cast<std::uint8_t>(session.record->payload.entries.size() + 1);
    set_url_field(entry, url);
    set_entry_field(entry, "username", "u-" + name);
    session.record->payload.entries.push_back(std::move(entry));
  }
  (void)state_->stego_vault.with([&](auto& v) { v = std::move(session); });
  // co.uk is a public suffix, so the registrable domain is example.co.uk. The accounts host shares
  // it and example.com does not.
  const auto a = ask("www.example.co.uk");
  ASSERT_TRUE(a.ok) << a.wire;
  ASSERT_EQ(a.value["entries"].size(), 1u) << a.wire;
  EXPECT_EQ(a.value["entries"][0]["name"], "first");
  EXPECT_EQ(a.value["entries"][0]["username"], "u-first");
  EXPECT_EQ(a.value["entries"][0]["url"], "https://accounts.example.co.uk/");
}

}  // namespace
}  // namespace vk::app
