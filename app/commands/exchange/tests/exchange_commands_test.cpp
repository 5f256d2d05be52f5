#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "exchange_session.hpp"
#include "vk/auth/login_picture.hpp"
#include "vk/codec/base64.hpp"
#include "vk/crypto/crypto.hpp"

namespace vk::app::test {
namespace {

namespace ex = vk::exchange;
using vk::auth::SecretText;
using vk::auth::StegoEntryList;

std::string structured(const auto& record) {
  ex::Buffer out;
  ex::write_structured_entry(out, record);
  return std::string(out.data(), out.size());
}

// Vault A: one entry of every kind packages carry, and one they do not.
StegoEntryList vault_a_entries() {
  StegoEntryList list;
  auto login = make_entry("11111111-1111-4111-8111-111111111111", "Login", "Mail");
  login.username = SecretText("ann");
  login.password = SecretText("pw");
  login.url = SecretText("https://mail.example");
  login.tags.emplace_back("folder:Work");
  login.tags.emplace_back("x");
  list.push_back(login);
  auto totp = make_entry("22222222-2222-4222-8222-222222222222", "totp", "ann@git");
  totp.username = SecretText("Git");
  totp.password = SecretText("JBSWY3DPEHPK3PXP");
  totp.notes = SecretText("totp:digits=8;period=30;algo=SHA256");
  list.push_back(totp);
  auto note = make_entry("33333333-3333-4333-8333-333333333333", "secure-note", "Door code");
  note.notes = SecretText("1234");
  note.category = SecretText("notes:Home");
  list.push_back(note);
  ex::ChecklistRecord checklist;
  checklist.title = ex::Text("Trip");
  checklist.items.push_back({std::nullopt, ex::Text("passport"), true});
  checklist.created_at = ex::Text("2026-01-01T00:00:00+00:00");
  checklist.updated_at = ex::Text("2026-01-01T00:00:00+00:00");
  auto check = make_entry("44444444-4444-4444-8444-444444444444", "checklist", "Trip");
  check.notes = SecretText(structured(checklist));
  list.push_back(check);
  auto wallet = make_entry("55555555-5555-4555-8555-555555555555", "wallet", "Savings");
  wallet.username = SecretText("0xabc");
  wallet.password = SecretText("seed words");
  wallet.category = SecretText("Fiat");
  list.push_back(wallet);
  ex::WalletRecord watch;
  watch.label = ex::Text("Cold");
  watch.addresses.emplace_back("0x1");
  watch.addresses.emplace_back("0x2");
  watch.network = ex::Text("Ethereum");
  watch.vendor = ex::Text("Maker");
  watch.created_at = ex::Text("2026-01-01T00:00:00+00:00");
  auto watch_entry = make_entry("66666666-6666-4666-8666-666666666666", "watch-wallet", "Cold");
  watch_entry.notes = SecretText(structured(watch));
  list.push_back(watch_entry);
  auto contact = make_entry("77777777-7777-4777-8777-777777777777", "contact", "Bob");
  contact.category = SecretText(" Contacts: Family ");
  list.push_back(contact);
  list.push_back(make_entry("88888888-8888-4888-8888-888888888888", "bank", "Old bank"));
  return list;
}

void add_watch_account(Program& p) {
  (void)p.state->login_stego_payload.with([](auto& payload) {
    vk::auth::WalletLinkAccountV1 account;
    account.id = "99999999-9999-4999-8999-999999999999";
    account.label = "Ledger";
    account.hdkey_cbor = fixture_hdkey();
    account.created_at = "2026-01-03T00:00:00+00:00";
    payload->walletlink_accounts.push_back(account);
  });
}

TEST_F(ExchangeSessionTest, ExchangeRoundTrip) {
  Program a;
  open_vault(a, dir_ / "a.png", vault_a_entries());
  add_watch_account(a);
  Program b;
  const auto b_picture = dir_ / "b.png";
  StegoEntryList b_entries;
  auto existing = make_entry("e0000000-0000-4000-8000-000000000000", "login", "Here already");
  existing.password = SecretText("other");
  b_entries.push_back(existing);
  open_vault(b, b_picture, b_entries);

  const Reply exported = export_vault(a);
  ASSERT_TRUE(exported.ok) << exported.value.dump();
  EXPECT_EQ(exported.value["count"], 8);
  EXPECT_EQ(exported.value["leftBehind"], json::array({"Old bank"}));
  const std::string envelope = exported.value["envelope"];

  // Saved under the forced extension, replacing a file of that name, readable by the owner only.
  const auto out = dir_ / "out.vkexchange";
  std::ofstream(out) << "old";
  Reply saved = a.call("exchange_export_save_file", {{"envelopeBase64", envelope},
                                                     {"passphrase", kPassphrase},
                                                     {"path", (dir_ / "out.json").string()}});
  ASSERT_TRUE(saved.ok) << saved.value.dump();
  EXPECT_TRUE(saved.value.is_null());
  struct stat st{};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "out.json"));

  const Reply read = b.call("exchange_import_read_file", {{"path", out.string()}});
  ASSERT_TRUE(read.ok) << read.value.dump();
  EXPECT_EQ(read.value, envelope);

  const Reply preview = b.call("exchange_import_preview",
                               {{"envelopeBase64", envelope}, {"passphrase", kPassphrase}});
  ASSERT_TRUE(preview.ok) << preview.value.dump();
  const auto bytes = vk::codec::base64_decode_strict(envelope);
  const std::string id = ex::hex_lower(vk::crypto::blake3_hash(*bytes));
  EXPECT_EQ(preview.value["packageId"], id);
  EXPECT_EQ(preview.value["passwords"], 1);
  EXPECT_EQ(preview.value["totp"], 1);
  EXPECT_EQ(preview.value["notes"], 1);
  EXPECT_EQ(preview.value["checklists"], 1);
  EXPECT_EQ(preview.value["wallets"], 3);
  EXPECT_EQ(preview.value["contacts"], 1);
  EXPECT_EQ(preview.value["skipped"], json::array());

  // The wrong id and the wrong passphrase: the package's own error comes first.
  const std::string short_id = id.substr(0, 63);
  Reply mismatch = b.call("exchange_import_apply", {{"envelopeBase64", envelope},
                                                    {"passphrase", kPassphrase},
                                                    {"expectedPackageId", short_id}});
  EXPECT_EQ(mismatch.message(), "Validation error: EXCHANGE_PREVIEW_PACKAGE_MISMATCH");
  Reply wrong = b.call("exchange_import_apply", {{"envelopeBase64", envelope},
                                                 {"passphrase", "not the passphrase"},
                                                 {"expectedPackageId", short_id}});
  EXPECT_EQ(wrong.message(), "Validation error: Wrong passphrase, or this file holds nothing.");

  // A picture that cannot be replaced leaves B as it was; a later apply imports the same records.
  auto services = vk::test::test_carrier_services();
  services.rename_file = [](const std::filesystem::path&, const std::filesystem::path&) {
    return EACCES;
  };
  install_carrier_services(services);
  const std::string before = read_text(b_picture);
  std::string upper = id;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Reply failed = b.call("exchange_import_apply", {{"envelopeBase64", envelope},
                                                  {"passphrase", kPassphrase},
                                                  {"expectedPackageId", upper}});
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(read_text(b_picture), before);
  EXPECT_EQ(vk::test::open_store_entries(*b.state).size(), 1u);
  install_carrier_services(vk::test::test_carrier_services());

  const auto generation = vk::test::copy_memory_payload(*b.state).state_generation;
  Reply applied = b.call("exchange_import_apply", {{"envelopeBase64", envelope},
                                                   {"passphrase", kPassphrase},
                                                   {"expectedPackageId", upper}});
  ASSERT_TRUE(applied.ok) << applied.value.dump();
  EXPECT_EQ(applied.value["imported"], 8);
  EXPECT_EQ(applied.value["skipped"], 0);
  EXPECT_EQ(applied.value["wallets"], 3);
  const auto memory = vk::test::copy_memory_payload(*b.state);
  EXPECT_EQ(memory.state_generation, generation + 1);
  EXPECT_EQ(memory.changes_since_backup, 1u);

  // What the picture on disk holds now.
  auto disk = vk::test::read_login_disk(b_picture);
  ASSERT_TRUE(disk) << disk.error();
  const auto& entries = disk->payload.entries;
  ASSERT_EQ(entries.size(), 9u);
  std::set<std::string> ids;
  for (const auto& e : entries) ids.insert(std::string(e.id.view()));
  EXPECT_EQ(ids.size(), 9u);
  EXPECT_TRUE(ids.contains("11111111-1111-4111-8111-111111111111"));
  EXPECT_TRUE(ids.contains("33333333-3333-4333-8333-333333333333"));
  auto find = [&](std::string_view name) -> const vk::auth::StegoEntryV1& {
    for (const auto& e : entries) {
      if (e.name.view() == name) return e;
    }
    ADD_FAILURE() << name;
    return entries.front();
  };
  EXPECT_EQ(find("Mail").entry_type.view(), "login");
  EXPECT_EQ(find("Mail").tags.back().view(), "folder:Work");
  EXPECT_EQ(find("ann@git").notes->view(), "totp:digits=8;period=30;algo=SHA256");
  EXPECT_EQ(find("Door code").category.view(), "notes:Home");
  EXPECT_EQ(find("Trip").entry_type.view(), "checklist");
  EXPECT_EQ(find("Savings").category.view(), "bank");
  EXPECT_EQ(find("Cold").entry_type.view(), "watch-wallet");
  EXPECT_EQ(find("Bob").category.view(), "contacts:Family");
  const auto& ledger = find("Ledger");
  EXPECT_EQ(ledger.entry_type.view(), "watch-wallet");
  EXPECT_EQ(ledger.username.view(), fixture_first_address());
  auto ledger_record = ex::read_wallet_structured_entry(ledger.notes->view());
  ASSERT_EQ(ledger_record.outcome, ex::StructuredOutcome::Accepted);
  EXPECT_EQ(ledger_record.record.addresses.size(), 10u);

  // Everything is there now.
  const Reply again = b.call("exchange_import_preview",
                             {{"envelopeBase64", envelope}, {"passphrase", kPassphrase}});
  ASSERT_TRUE(again.ok) << again.value.dump();
  for (const char* section : {"passwords", "totp", "notes", "checklists", "wallets", "contacts"}) {
    EXPECT_EQ(again.value[section], 0) << section;
  }
  ASSERT_EQ(again.value["skipped"].size(), 8u);
  for (const auto& s : again.value["skipped"]) EXPECT_EQ(s["reason"], "already_here") << s.dump();
  EXPECT_EQ(again.value["skipped"][1]["label"], "Git (ann@git)");

  // Nothing to add still rewrites the picture with a new generation, and counts no change.
  Reply nothing = b.call("exchange_import_apply", {{"envelopeBase64", envelope},
                                                   {"passphrase", kPassphrase},
                                                   {"expectedPackageId", id}});
  ASSERT_TRUE(nothing.ok) << nothing.value.dump();
  EXPECT_EQ(nothing.value["imported"], 0);
  EXPECT_EQ(nothing.value["skipped"], 8);
  EXPECT_EQ(vk::test::copy_memory_payload(*b.state).changes_since_backup, 1u);
  EXPECT_EQ(vk::test::copy_memory_payload(*b.state).state_generation, generation + 2);
}

TEST_F(ExchangeSessionTest, TotpDomainSurvivesTheTrip) {
  // One code whose domain sits in the url (as entries added here keep it), one whose domain sits
  // only in the parameter text (as imports used to leave it), one with none.
  StegoEntryList a_entries;
  auto in_url = make_entry("a1111111-1111-4111-8111-111111111111", "totp", "ann");
  in_url.username = SecretText("Example");
  in_url.password = SecretText("JBSWY3DPEHPK3PXP");
  in_url.url = SecretText("example.com");
  in_url.notes = SecretText("totp:digits=6;period=30");
  a_entries.push_back(in_url);
  auto in_notes = make_entry("a2222222-2222-4222-8222-222222222222", "totp", "bob");
  in_notes.username = SecretText("Other");
  in_notes.password = SecretText("GEZDGNBVGY3TQOJQ");
  in_notes.notes = SecretText("totp:digits=6;period=30;domain=other.example");
  a_entries.push_back(in_notes);
  auto without = make_entry("a3333333-3333-4333-8333-333333333333", "totp", "cy");
  without.username = SecretText("Nowhere");
  without.password = SecretText("MFRGGZDFMZTWQ2LK");
  a_entries.push_back(without);
  Program a;
  open_vault(a, dir_ / "a.png", a_entries);
  Program c;
  open_vault(c, dir_ / "c.png", {});

  const Reply exported = export_vault(a);
  ASSERT_TRUE(exported.ok) << exported.value.dump();
  const std::string envelope = exported.value["envelope"];
  const Reply preview =
      c.call("exchange_import_preview", {{"envelopeBase64", envelope}, {"passphrase", kPassphrase}});
  ASSERT_TRUE(preview.ok) << preview.value.dump();
  const Reply applied = c.call("exchange_import_apply",
                               {{"envelopeBase64", envelope},
                                {"passphrase", kPassphrase},
                                {"expectedPackageId", preview.value["packageId"]}});
  ASSERT_TRUE(applied.ok) << applied.value.dump();
  ASSERT_EQ(applied.value["imported"], 3);

  struct Case {
    const char* page;
    const char* name;  // none: no code for the page
  };
  const Case cases[] = {
      {"https://example.com/login", "ann"},
      {"https://www.example.com/", "ann"},
      {"https://other.example/", "bob"},
      {"https://nowhere.example/", nullptr},
  };
  for (const auto& k : cases) {
    const Reply match = c.call("get_totp_for_url", {{"url", k.page}});
    if (!k.name) {
      EXPECT_FALSE(match.ok) << k.page << ": " << match.value.dump();
      continue;
    }
    ASSERT_TRUE(match.ok) << k.page << ": " << match.value.dump();
    EXPECT_EQ(match.value["name"], k.name) << k.page;
  }
  // On C the domain is in the url, where the lists look; the parameter text carries none.
  auto disk = vk::test::read_login_disk(dir_ / "c.png");
  ASSERT_TRUE(disk) << disk.error();
  for (const auto& e : disk->payload.entries) {
    ASSERT_TRUE(e.notes);
    EXPECT_EQ(e.notes->view().find("domain="), std::string_view::npos) << e.notes->view();
    if (e.name.view() == "cy") {
      EXPECT_FALSE(e.url);
    }
  }
}

TEST(ExchangeImportIds, KeptUnlessTakenOrNotAUuid) {
  TakenIds taken;
  taken.add("AAAAAAAA-0000-4000-8000-000000000000");
  const ex::OptionalText braced = ex::Text(" {0E9F5C2A-1B2C-4D3E-8F90-ABCDEFABCDEF} ");
  EXPECT_EQ(assign_import_entry_id(braced, taken), "0e9f5c2a-1b2c-4d3e-8f90-abcdefabcdef");
  const std::string fresh = assign_import_entry_id(braced, taken);
  EXPECT_NE(fresh, "0e9f5c2a-1b2c-4d3e-8f90-abcdefabcdef");
  EXPECT_EQ(fresh[14], '4');
  EXPECT_NE(assign_import_entry_id(ex::Text("aaaaaaaa-0000-4000-8000-000000000000"), taken),
            "aaaaaaaa-0000-4000-8000-000000000000");
  const std::string other = assign_import_entry_id(ex::Text("not-a-uuid"), taken);
  EXPECT_EQ(other.size(), 36u);
  EXPECT_EQ(assign_import_entry_id(ex::Text("urn:uuid:12345678-1234-1234-1234-123456789ABC"), taken),
            "12345678-1234-1234-1234-123456789abc");
  EXPECT_EQ(assign_import_entry_id(std::nullopt, taken).size(), 36u);
}

TEST(ExchangeImportEntries, FieldsByRecord) {
  TakenIds taken;
  const std::string now = "2026-02-02T10:00:00+00:00";
  ex::PasswordRecord login;
  login.name = ex::Text("Bank");
  login.password = ex::Text("p");
  login.folder = ex::Text("Bank");
  login.tags.emplace_back("folder:Old");
  login.tags.emplace_back("x");
  login.created_at = ex::Text("");
  login.updated_at = ex::Text("2020-01-01");
  auto l = build_password_entry(login, taken, now);
  ASSERT_TRUE(l);
  ASSERT_EQ(l->tags.size(), 2u);
  EXPECT_EQ(l->tags[0].view(), "x");
  EXPECT_EQ(l->tags[1].view(), "folder:Bank");
  EXPECT_EQ(l->created_at.view(), now);
  EXPECT_EQ(l->updated_at.view(), now);

  ex::TotpRecord totp;
  totp.issuer = ex::Text("Git");
  totp.account = ex::Text("ann");
  totp.secret = ex::Text("S");
  totp.algorithm = ex::Text("sha256");
  totp.digits = 6;
  totp.period = 30;
  totp.created_at = ex::Text("");
  auto t = build_totp_entry(totp, taken, now);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->created_at.view(), "");
  EXPECT_EQ(t->notes->view(), "totp:digits=6;period=30;algo=SHA256");
  EXPECT_FALSE(t->url);
  totp.domain = "Example.COM";
  auto with_domain = build_totp_entry(totp, taken, now);
  ASSERT_TRUE(with_domain);
  ASSERT_TRUE(with_domain->url);
  EXPECT_EQ(with_domain->url->view(), "example.com");
  EXPECT_EQ(with_domain->notes->view(), "totp:digits=6;period=30;algo=SHA256");

  struct NoteCase {
    const char* category;
    const char* expected;
  };
  const NoteCase notes[] = {{"Secure-Note", "notes"}, {" notes:Work ", "notes:Work"},
                            {"Personal", "notes:Personal"}, {"", "notes"}};
  for (const auto& c : notes) {
    ex::NoteRecord n;
    n.title = ex::Text("t");
    n.body = ex::Text("b");
    n.category = ex::Text(c.category);
    n.created_at = ex::Text(" ");
    n.updated_at = ex::Text("u");
    auto e = build_note_entry(n, taken, now);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->category.view(), c.expected) << c.category;
    EXPECT_EQ(e->created_at.view(), now);
  }

  struct WalletCase {
    const char* what;
    std::vector<std::string> addresses;
    std::optional<std::string> password;
    std::optional<std::string> kind;
    const char* type;
    const char* category;
  };
  const WalletCase wallets[] = {
      {"address and password", {"0x1"}, "pw", std::nullopt, "wallet", "wallet"},
      {"bank without password", {"0x1"}, std::nullopt, "bank", "wallet", "bank"},
      {"crypto without password", {"0x1"}, std::nullopt, "crypto", "watch-wallet", "watch-wallet"},
      {"two addresses", {"0x1", "0x2"}, "pw", std::nullopt, "watch-wallet", "watch-wallet"},
  };
  for (const auto& c : wallets) {
    ex::WalletRecord w;
    w.label = ex::Text(c.what);
    for (const auto& a : c.addresses) w.addresses.emplace_back(a);
    if (c.password) w.password = ex::Text(*c.password);
    w.kind = c.kind;
    w.created_at = ex::Text("c");
    auto e = build_wallet_entry(w, taken, now);
    ASSERT_TRUE(e) << c.what;
    EXPECT_EQ(e->entry_type.view(), c.type) << c.what;
    EXPECT_EQ(e->category.view(), c.category) << c.what;
    EXPECT_EQ(e->updated_at.view(), now) << c.what;
  }
  ex::WalletRecord unusable;
  unusable.label = ex::Text("l");
  unusable.password = ex::Text("");
  auto refused = build_wallet_entry(unusable, taken, now);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "EXCHANGE_UNUSABLE_WALLET");

  ex::ContactRecord contact;
  contact.name = ex::Text("Bob");
  contact.group = ex::Text("  ");
  auto c = build_contact_entry(contact, taken, now);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->category.view(), "contacts:");

  ex::ChecklistRecord checklist;
  checklist.title = ex::Text("Trip");
  checklist.created_at = ex::Text("c");
  checklist.updated_at = ex::Text("u");
  auto k = build_checklist_entry(checklist, taken, now);
  ASSERT_TRUE(k);
  EXPECT_EQ(k->notes->view(),
            R"({"kind":"vornakite-exchange-entry","version":1,"family":"checklist","record":{"title":"Trip","items":[],"favorite":false,"created_at":"c","updated_at":"u"}})");

  ex::NoteRecord bad_field;
  bad_field.title = ex::Text("t");
  bad_field.body = ex::Text("b");
  ex::CustomFieldRecord f;
  f.label = ex::Text("l");
  f.kind = "colour";
  bad_field.custom_fields.push_back(f);
  auto bad = build_note_entry(bad_field, taken, now);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "CUSTOM_FIELD_KIND_INVALID");
}

TEST(ExchangeSnapshot, EntriesBecomeRecords) {
  StegoEntryList entries;
  entries.push_back(make_entry("1", "LOGIN", "caps"));
  entries.push_back(make_entry("2", "login ", "trailing space"));
  auto t1 = make_entry("3", "totp", " Acct ");
  t1.username = SecretText("GIT ");
  t1.password = SecretText("S");
  entries.push_back(t1);
  auto t2 = make_entry("4", "authenticator", "acct");
  t2.username = SecretText(" git");
  t2.password = SecretText("S");
  entries.push_back(t2);
  auto note = make_entry("5", "note", "n");
  note.tags.emplace_back("folder:Work");
  note.tags.emplace_back("x");
  entries.push_back(note);
  auto damaged = make_entry("6", "checklist", "c");
  auto snapshot = map_exchange_record(entries, {});
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->payload.passwords.size(), 1u);
  EXPECT_EQ(snapshot->payload.totp.size(), 1u);
  EXPECT_EQ(snapshot->left_behind, std::vector<std::string>{"trailing space"});
  ASSERT_EQ(snapshot->payload.notes.size(), 1u);
  ASSERT_EQ(snapshot->payload.notes[0].tags.size(), 1u);
  EXPECT_EQ(snapshot->payload.notes[0].tags[0].view(), "x");

  // The record's domain: the url's host first, the parameter text's where the url has none.
  struct DomainCase {
    std::optional<std::string> url;
    std::optional<std::string> notes;
    std::optional<std::string> domain;
  };
  const DomainCase domains[] = {
      {"example.com", std::nullopt, "example.com"},
      {"https://WWW.Example.com/login", "totp:digits=6;period=30;domain=old.example",
       "example.com"},
      {std::nullopt, "totp:digits=6;period=30;domain=old.example", "old.example"},
      {"", "totp:digits=6;period=30;domain=old.example", "old.example"},
      {"not a host", std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& d : domains) {
    StegoEntryList one;
    auto e = make_entry("8", "totp", "a");
    e.password = SecretText("S");
    if (d.url) e.url = SecretText(*d.url);
    if (d.notes) e.notes = SecretText(*d.notes);
    one.push_back(e);
    auto r = map_exchange_record(one, {});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->payload.totp.size(), 1u);
    EXPECT_EQ(r->payload.totp[0].domain, d.domain) << d.url.value_or("(no url)");
  }

  struct Damage {
    std::optional<std::string> notes;
    const char* type;
    const char* code;
  };
  const Damage damages[] = {
      {std::nullopt, "checklist", "EXCHANGE_STRUCTURED_CHECKLIST_REQUIRED"},
      {std::nullopt, "watch-wallet", "EXCHANGE_STRUCTURED_WALLET_REQUIRED"},
      {"{", "checklist", "EXCHANGE_STRUCTURED_ENTRY_INVALID"},
      {R"({"kind":"vornakite-exchange-entry","version":2,"family":"checklist","record":{"title":"t","created_at":"c","updated_at":"u"}})",
       "checklist", "EXCHANGE_NEWER_VERSION_REQUIRED"},
      {R"({"kind":"vornakite-exchange-entry","version":1,"family":"watch-only-wallet","record":{"label":"l","created_at":"c"}})",
       "watch-wallet", "EXCHANGE_UNUSABLE_WALLET"},
  };
  for (const auto& d : damages) {
    StegoEntryList one;
    auto e = make_entry("7", d.type, "x");
    if (d.notes) e.notes = SecretText(*d.notes);
    one.push_back(e);
    auto r = map_exchange_record(one, {});
    ASSERT_FALSE(r) << d.code;
    EXPECT_EQ(r.error().text(), d.code);
  }
  (void)damaged;
}

TEST_F(ExchangeSessionTest, StoreFailureAfterTheRenameKeepsTheImport) {
  Program a;
  open_vault(a, dir_ / "a.png", vault_a_entries());
  Program b;
  const auto b_picture = dir_ / "b.png";
  open_vault(b, b_picture, {});
  const Reply exported = export_vault(a);
  ASSERT_TRUE(exported.ok) << exported.value.dump();
  const std::string envelope = exported.value["envelope"];
  const auto bytes = vk::codec::base64_decode_strict(envelope);
  const std::string id = ex::hex_lower(vk::crypto::blake3_hash(*bytes));

  auto services = vk::test::test_carrier_services();
  std::shared_ptr<AppState> state = b.state;
  services.before_rename = [state](const std::filesystem::path&) {
    try {
      (void)state->session_entry_store.with([](auto&) { throw 1; });
    } catch (int) {
    }
  };
  install_carrier_services(services);
  Reply applied = b.call("exchange_import_apply", {{"envelopeBase64", envelope},
                                                   {"passphrase", kPassphrase},
                                                   {"expectedPackageId", id}});
  install_carrier_services(vk::test::test_carrier_services());
  ASSERT_TRUE(applied.ok) << applied.value.dump();
  EXPECT_EQ(applied.value["imported"], 7);

  // Locked and opened again from the picture: the entries are there.
  lock_and_wipe(*b.state);
  auto disk = vk::test::read_login_disk(b_picture);
  ASSERT_TRUE(disk) << disk.error();
  EXPECT_EQ(disk->payload.entries.size(), 7u);
  Program reopened;
  vk::test::open_login_session(*reopened.state, b_picture, disk->payload.entries, {});
  EXPECT_EQ(vk::test::open_store_entries(*reopened.state).size(), 7u);
}

TEST_F(ExchangeSessionTest, ImportIntoASealedVaultSealsTheEntries) {
  Program a;
  open_vault(a, dir_ / "a.png", vault_a_entries());
  Program b;
  const auto b_picture = dir_ / "b.png";
  open_vault(b, b_picture, {});
  const std::vector<std::uint8_t> seal_secret(32, 0x6d);
  (void)b.state->login_stego_payload.with([](auto& p) { p->login_stego_sealed = true; });
  (void)b.state->login_stego_seal_secret.with(
      [&](auto& s) { s = vk::memory::copy_secret_from_slice(seal_secret); });
  const Reply exported = export_vault(a);
  ASSERT_TRUE(exported.ok) << exported.value.dump();
  const std::string envelope = exported.value["envelope"];
  const auto bytes = vk::codec::base64_decode_strict(envelope);
  Reply applied = b.call("exchange_import_apply",
                         {{"envelopeBase64", envelope},
                          {"passphrase", kPassphrase},
                          {"expectedPackageId", ex::hex_lower(vk::crypto::blake3_hash(*bytes))}});
  ASSERT_TRUE(applied.ok) << applied.value.dump();
  auto disk = vk::test::read_login_disk(b_picture);
  ASSERT_TRUE(disk) << disk.error();
  EXPECT_TRUE(disk->payload.entries.empty());
  ASSERT_TRUE(disk->payload.sealed_entries.has_value());
  auto opened = vk::auth::open_sealed_entries(*disk->payload.sealed_entries, seal_secret);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->size(), 7u);
  EXPECT_EQ(vk::test::open_store_entries(*b.state).size(), 7u);
}

TEST_F(ExchangeSessionTest, UnusableTotpStaysBehindAndThePackageSaves) {
  StegoEntryList entries;
  auto good = make_entry("a1111111-1111-4111-8111-111111111111", "login", "Mail");
  good.password = SecretText("pw");
  entries.push_back(good);
  auto bad = make_entry("a2222222-2222-4222-8222-222222222222", "2FA", "acct");
  bad.username = SecretText("Git");
  bad.password = SecretText("JBSWY3DPEHPK3PXP");
  bad.notes = SecretText("totp:digits=9;period=30");
  entries.push_back(bad);
  Program a;
  open_vault(a, dir_ / "a.png", entries);
  const Reply exported = export_vault(a);
  ASSERT_TRUE(exported.ok) << exported.value.dump();
  EXPECT_EQ(exported.value["count"], 1);
  EXPECT_EQ(exported.value["leftBehind"], json::array({"Git (acct)"}));
  Reply saved = a.call("exchange_export_save_file",
                       {{"envelopeBase64", exported.value["envelope"]},
                        {"passphrase", kPassphrase},
                        {"path", (dir_ / ".hidden").string()}});
  ASSERT_TRUE(saved.ok) << saved.value.dump();
  EXPECT_TRUE(std::filesystem::exists(dir_ / ".hidden.vkexchange"));
}

// A padded, lower-case secret from a package is stored as one typed in here is, and is recognised
// as the copy of a secret the vault already holds unpadded.
TEST_F(ExchangeSessionTest, PaddedTotpSecretIsStoredAndComparedUnpadded) {
  auto code = [](std::string secret) {
    auto e = make_entry("", "totp", "ann@git");
    e.username = SecretText("Git");
    e.password = SecretText(std::move(secret));
    e.notes = SecretText("totp:digits=6;period=30");
    return e;
  };
  StegoEntryList padded;
  padded.push_back(code("gezdgnbvgy3tqojqge======"));
  padded.back().id = SecretText("b1111111-1111-4111-8111-111111111111");
  Program a;
  open_vault(a, dir_ / "a.png", padded);
  const Reply exported = export_vault(a);
  ASSERT_TRUE(exported.ok) << exported.value.dump();
  const std::string envelope = exported.value["envelope"];

  Program holder;
  StegoEntryList unpadded;
  unpadded.push_back(code("GEZDGNBVGY3TQOJQGE"));
  unpadded.back().id = SecretText("b2222222-2222-4222-8222-222222222222");
  open_vault(holder, dir_ / "holder.png", unpadded);
  const Reply preview = holder.call("exchange_import_preview",
                                    {{"envelopeBase64", envelope}, {"passphrase", kPassphrase}});
  ASSERT_TRUE(preview.ok) << preview.value.dump();
  EXPECT_EQ(preview.value["totp"], 0);
  ASSERT_EQ(preview.value["skipped"].size(), 1u);
  EXPECT_EQ(preview.value["skipped"][0]["reason"], "already_here");

  Program empty;
  const auto picture = dir_ / "empty.png";
  open_vault(empty, picture, {});
  const Reply applied = empty.call("exchange_import_apply",
                                   {{"envelopeBase64", envelope},
                                    {"passphrase", kPassphrase},
                                    {"expectedPackageId", preview.value["packageId"]}});
  ASSERT_TRUE(applied.ok) << applied.value.dump();
  EXPECT_EQ(applied.value["imported"], 1);
  auto disk = vk::test::read_login_disk(picture);
  ASSERT_TRUE(disk) << disk.error();
  ASSERT_EQ(disk->payload.entries.size(), 1u);
  EXPECT_EQ(disk->payload.entries[0].password.view(), "GEZDGNBVGY3TQOJQGE");
}

TEST_F(ExchangeSessionTest, ExportRefusals) {
  Program a;
  StegoEntryList only_bank;
  only_bank.push_back(make_entry("b1111111-1111-4111-8111-111111111111", "bank", "Old"));
  open_vault(a, dir_ / "a.png", only_bank);
  struct Case {
    std::string passphrase;
    std::string password;
    std::string message;
  };
  const Case cases[] = {
      {"short", "wrong", "Validation error: EXCHANGE_CURRENT_PASSWORD_INVALID"},
      {"ééééééééééé", std::string(kMasterPassword), "Validation error: EXCHANGE_PASSPHRASE_TOO_SHORT"},
      {"éééééééééééé", std::string(kMasterPassword), "Validation error: EXCHANGE_NOTHING_TO_EXPORT"},
  };
  for (const auto& c : cases) {
    Reply r = a.call("exchange_export_create",
                     {{"passphrase", c.passphrase}, {"currentPassword", c.password}});
    EXPECT_EQ(r.message(), c.message) << c.passphrase;
  }
}

TEST_F(ExchangeSessionTest, PackageFileAndTextChecks) {
  Program a;
  const Reply exported = export_one_login(a);
  ASSERT_TRUE(exported.ok) << exported.value.dump();
  const std::string envelope = exported.value["envelope"];
  auto bytes = *vk::codec::base64_decode_strict(envelope);
  const std::size_t header = bytes[0] | bytes[1] << 8;

  auto write = [&](const std::string& name, const std::vector<std::uint8_t>& content) {
    const auto p = dir_ / name;
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    return p.string();
  };
  auto with_header = [&](std::string text, std::size_t body) {
    std::vector<std::uint8_t> out{static_cast<std::uint8_t>(text.size()),
                                  static_cast<std::uint8_t>(text.size() >> 8)};
    out.insert(out.end(), text.begin(), text.end());
    out.resize(out.size() + body, 0x41);
    return out;
  };
  const std::string words(bytes.begin() + 2, bytes.begin() + 2 + static_cast<long>(header));
  std::string first_word = words.substr(0, words.find(' '));
  std::string upper_words = words;
  for (std::size_t i = 0; i < first_word.size(); ++i) {
    upper_words[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper_words[i])));
  }
  const std::string nineteen = words.substr(words.find(' ') + 1);
  const std::string twenty_one = words + " " + first_word;
  std::string two_digits = words;
  two_digits.insert(0, "7");
  std::string spaced = words;
  for (std::size_t at = spaced.find(' '); at != std::string::npos; at = spaced.find(' ', at + 3)) {
    spaced.replace(at, 1, " \t\n");
  }
  std::vector<std::uint8_t> exact = with_header(words, kMaxPackageBytes - 2 - header);
  std::vector<std::uint8_t> above = with_header(words, kMaxPackageBytes - 1 - header);
  struct Case {
    const char* what;
    std::vector<std::uint8_t> content;
    bool ok;
  };
  const Case cases[] = {
      {"the package", bytes, true},
      {"327,680 bytes", exact, true},
      {"327,681 bytes", above, false},
      {"no body byte", with_header(words, 0), false},
      {"one body byte", with_header(words, 1), true},
      {"19 words", with_header(nineteen, 5), false},
      {"21 words", with_header(twenty_one, 5), false},
      {"capitals", with_header(upper_words, 5), false},
      {"two digits", with_header(two_digits, 5), false},
      {"tabs and line breaks", with_header(spaced, 5), true},
      {"one byte", {1}, false},
  };
  for (const auto& c : cases) {
    Reply r = a.call("exchange_import_read_file", {{"path", write(c.what, c.content)}});
    EXPECT_EQ(r.ok, c.ok) << c.what << " " << r.value.dump().substr(0, 200);
    if (!c.ok) {
      EXPECT_EQ(r.message(), "Validation error: This file is not an exchange.") << c.what;
    }
  }
  Reply one_body = a.call("exchange_import_preview",
                          {{"envelopeBase64", vk::codec::base64_encode(with_header(words, 1))},
                           {"passphrase", kPassphrase}});
  EXPECT_EQ(one_body.message(), "Validation error: Wrong passphrase, or this file holds nothing.");

  // Package texts.
  std::vector<std::uint8_t> flipped = bytes;
  flipped[flipped.size() - 20] ^= 1;
  std::string unpadded = envelope;
  while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
  struct TextCase {
    const char* what;
    std::string text;
    std::string message;
  };
  const TextCase texts[] = {
      {"trailing line feed", envelope + "\n", "Validation error: Malformed envelope."},
      {"empty", "", "Validation error: Malformed envelope."},
      {"too long", std::string(kMaxPackageText + 4, 'A'), "Validation error: Malformed envelope."},
      {"flipped body bit", vk::codec::base64_encode(flipped),
       "Validation error: Wrong passphrase, or this file holds nothing."},
  };
  for (const auto& t : texts) {
    Reply r = a.call("exchange_import_preview", {{"envelopeBase64", t.text}, {"passphrase", kPassphrase}});
    EXPECT_EQ(r.message(), t.message) << t.what;
  }
  if (unpadded.size() != envelope.size()) {
    Reply r = a.call("exchange_import_preview", {{"envelopeBase64", unpadded}, {"passphrase", kPassphrase}});
    EXPECT_EQ(r.message(), "Validation error: Malformed envelope.");
  }

  // Save paths.
  struct SavePath {
    std::string path;
    std::string message;
  };
  const SavePath paths[] = {
      {"out.vkexchange", "Validation error: EXCHANGE_PATH_INVALID"},
      {(dir_ / "missing" / "out").string(), "Validation error: EXCHANGE_PATH_INVALID"},
      {(dir_ / "..").string(), "Validation error: EXCHANGE_PATH_INVALID"},
      {"", "Validation error: Exchange path must not be empty"},
  };
  for (const auto& p : paths) {
    Reply r = a.call("exchange_export_save_file",
                     {{"envelopeBase64", envelope}, {"passphrase", kPassphrase}, {"path", p.path}});
    EXPECT_EQ(r.message(), p.message) << p.path;
  }
}

// A link at the package's name, put there by someone else (a shared or download folder): the
// save refuses the path; the link and what it names stay as they were, and nothing is created.
TEST_F(ExchangeSessionTest, SaveNeverWritesThroughOrOverALinkAtThePackagesName) {
  Program a;
  const Reply exported = export_one_login(a);
  ASSERT_TRUE(exported.ok) << exported.value.dump();
  const vk::test::TempDir elsewhere;
  const std::vector<std::uint8_t> kept{'k', 'e', 'p', 't'};
  vk::test::write_file(elsewhere.path() / "kept.vkexchange", kept);
  const auto names = [](const std::filesystem::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
      out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  const auto before = names(dir_.path());
  const struct {
    const char* what;
    std::filesystem::path target;
  } links[] = {
      {"to a file elsewhere", elsewhere.path() / "kept.vkexchange"},
      {"to nothing elsewhere", elsewhere.path() / "planted.vkexchange"},
      {"to nothing beside it", "planted.vkexchange"},
  };
  // The name as chosen, and a name that becomes it once its extension is set.
  for (const char* chosen : {"out.vkexchange", "out.txt"}) {
    for (const auto& link : links) {
      SCOPED_TRACE(std::string(chosen) + ", " + link.what);
      const auto at = dir_ / "out.vkexchange";
      std::filesystem::create_symlink(link.target, at);
      Reply r = a.call("exchange_export_save_file",
                       {{"envelopeBase64", exported.value["envelope"]},
                        {"passphrase", kPassphrase},
                        {"path", (dir_ / chosen).string()}});
      EXPECT_EQ(r.message(), "Validation error: EXCHANGE_PATH_INVALID");
      ASSERT_TRUE(std::filesystem::is_symlink(at));
      EXPECT_EQ(std::filesystem::read_symlink(at), link.target);
      EXPECT_EQ(vk::test::read_file(elsewhere.path() / "kept.vkexchange"), kept);
      EXPECT_EQ(names(elsewhere.path()), (std::vector<std::string>{"kept.vkexchange"}));
      std::filesystem::remove(at);
      EXPECT_EQ(names(dir_.path()), before);
    }
  }
}

TEST_F(ExchangeSessionTest, SealedCountAndDocumentFaults) {
  Program a;
  open_vault(a, dir_ / "a.png", {});
  struct Case {
    std::string document;
    std::uint32_t count;
    std::string message;
  };
  const std::string login = R"({"name":"n","password":"p","created_at":"c","updated_at":"u"})";
  const Case cases[] = {
      {R"({"schema":1,"kind":"vornakite-exchange","passwords":[)" + login + "]}", 2,
       "Validation error: This file is not a VornaKite exchange."},
      {R"({"schema":2,"kind":"vornakite-exchange"})", 0,
       "Validation error: EXCHANGE_NEWER_VERSION_REQUIRED"},
      {R"({"schema":1.0,"kind":"vornakite-exchange"})", 0,
       "Validation error: This file is not a VornaKite exchange."},
      {R"({"schema":1,"kind":"vornakite-exchange","passwords":[["i","n","u","p",null,null,"c",null,[],[],false,"c","u"]]})", 1,
       "Validation error: This file is not a VornaKite exchange."},
  };
  for (const auto& c : cases) {
    auto sealed = vk::crypto::seal_exchange_package(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(c.document.data()),
                                      c.document.size()),
        c.count, kPassphrase);
    ASSERT_TRUE(sealed);
    Reply r = a.call("exchange_import_preview", {{"envelopeBase64", vk::codec::base64_encode(*sealed)},
                                                 {"passphrase", kPassphrase}});
    EXPECT_EQ(r.message(), c.message) << c.document;
  }
}

TEST_F(ExchangeSessionTest, DecoyAndPendingUpgradeRefuseAllFive) {
  Program a;
  open_vault(a, dir_ / "a.png", vault_a_entries());
  const Reply exported = export_vault(a);
  ASSERT_TRUE(exported.ok);
  const std::string envelope = exported.value["envelope"];
  std::ofstream(dir_ / "p.vkexchange") << "x";
  const std::vector<std::pair<std::string, json>> calls = {
      {"exchange_export_create", {{"passphrase", kPassphrase}, {"currentPassword", kMasterPassword}}},
      {"exchange_import_preview", {{"envelopeBase64", envelope}, {"passphrase", kPassphrase}}},
      {"exchange_import_apply",
       {{"envelopeBase64", envelope}, {"passphrase", kPassphrase}, {"expectedPackageId", std::string(64, 'a')}}},
      {"exchange_export_save_file",
       {{"envelopeBase64", envelope}, {"passphrase", kPassphrase}, {"path", (dir_ / "d.json").string()}}},
      {"exchange_import_read_file", {{"path", (dir_ / "p.vkexchange").string()}}},
  };
  const std::string before = read_text(dir_ / "a.png");
  (void)a.state->is_decoy_session.with([](bool& v) { v = true; });
  for (const auto& [name, args] : calls) {
    EXPECT_EQ(a.call(name, args).message(), "Validation error: Operation unavailable.") << name;
  }
  (void)a.state->is_decoy_session.with([](bool& v) { v = false; });
  (void)a.state->hidden_vault_session.with([](auto& s) { s.emplace(); });
  a.state->container_writes_blocked = true;
  for (const auto& [name, args] : calls) {
    EXPECT_EQ(a.call(name, args).message(), "Validation error: CONTAINER_UPGRADE_PENDING") << name;
  }
  EXPECT_EQ(read_text(dir_ / "a.png"), before);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "d.vkexchange"));
}

TEST_F(ExchangeSessionTest, OnePackageAtTheShippedCost) {
  vk::crypto::testing::set_exchange_seal_cost(std::nullopt);
  Program a;
  StegoEntryList entries;
  auto login = make_entry("d1111111-1111-4111-8111-111111111111", "login", "Mail");
  login.password = SecretText("pw");
  entries.push_back(login);
  open_vault(a, dir_ / "a.png", entries);
  const Reply exported = export_vault(a);
  ASSERT_TRUE(exported.ok) << exported.value.dump();
  const auto bytes = *vk::codec::base64_decode_strict(exported.value["envelope"].get<std::string>());
  const std::size_t header = bytes[0] | bytes[1] << 8;
  const std::size_t at = 2 + header + 1;
  auto u32 = [&](std::size_t i) {
    return bytes[i] | bytes[i + 1] << 8 | bytes[i + 2] << 16 | static_cast<std::uint32_t>(bytes[i + 3]) << 24;
  };
  EXPECT_EQ(u32(at), 262144u);
  EXPECT_EQ(u32(at + 4), 8u);
  EXPECT_EQ(u32(at + 8), 4u);
  const Reply preview = a.call("exchange_import_preview",
                               {{"envelopeBase64", exported.value["envelope"]}, {"passphrase", kPassphrase}});
  ASSERT_TRUE(preview.ok) << preview.value.dump();
  EXPECT_EQ(preview.value["skipped"][0]["reason"], "already_here");
}

}  // namespace
}  // namespace vk::app::test
