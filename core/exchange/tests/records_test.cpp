/*
 * Pins down the JSON format of exchange records from both sides: the exact bytes the writers
 * produce and what the readers accept or refuse. Records go through a writer into a Buffer, and
 * the text is compared with a literal or read back. Single-record readers work on a parsed value,
 * while the payload and structured-entry readers take raw text and answer with an outcome. Size
 * limits are tested on payloads built in memory, at each bound and one above. The tests share
 * small builders but no state.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "vk/exchange/payload.hpp"

namespace vk::exchange {
namespace {

std::string text_of(const Buffer& b) { return std::string(b.data(), b.size()); }

// On a parse error this records a failure and hands back a default value, so the calling test goes
// on. ASSERT_TRUE would not compile here, as it returns without a value.
codec::json::Value parse(std::string_view text) {
  auto v = codec::json::parse(text, {kPayloadNesting});
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : codec::json::Value{};
}

// Fills all thirteen members, so one lost by the writer or reader shows up in the comparison; a
// new member has to be set here too. The second custom field sets its label alone, which covers
// the defaults of the others.
PasswordRecord full_login() {
  PasswordRecord r;
  r.id = Text("id-1");
  r.name = Text("Mail \"work\"\\\x01\x7f/é");
  r.username = Text("ann");
  r.password = Text("pw\n\t\b\f\r");
  r.url = Text("https://mail.example");
  r.notes = Text("n");
  r.category = Text("web");
  r.folder = Text("Work");
  r.tags.emplace_back("a");
  CustomFieldRecord f;
  f.label = Text("pin");
  f.value = Text("1234");
  f.sensitive = true;
  f.kind = "password";
  r.custom_fields.push_back(f);
  CustomFieldRecord plain;
  plain.label = Text("x");
  r.custom_fields.push_back(plain);
  r.favorite = true;
  r.created_at = Text("2026-01-01T00:00:00+00:00");
  r.updated_at = Text("2026-01-02T00:00:00+00:00");
  return r;
}

// Whole strings are compared, so key order, the lack of white space and left-out members are part
// of the format. Rows are written first and compared in the last loop, so one mismatch does not
// hide the others.
TEST(ExchangeWriters, GoldenBytes) {
  struct Case {
    const char* what;
    std::string written;
    std::string expected;
  };
  std::vector<Case> cases;
  // Takes the writer by its bare name, which works only while that name has one signature.
  // write_structured_entry accepts checklists and wallets, so it is called inside a lambda further
  // down instead.
  auto write = [](auto fn, const auto& record) {
    Buffer out;
    fn(out, record);
    return text_of(out);
  };
  {
    // Members that were never set fall into two groups: id, url, notes, folder, tags and custom
    // fields are left out, while username, category and favorite are written with their empty or
    // false value.
    PasswordRecord minimal;
    minimal.name = Text("n");
    minimal.password = Text("p");
    minimal.created_at = Text("c");
    minimal.updated_at = Text("u");
    cases.push_back({"minimal login", write(write_password_record, minimal),
                     R"({"name":"n","username":"","password":"p","category":"","favorite":false,"created_at":"c","updated_at":"u"})"});
  }
  cases.push_back(
      {"full login with escapes", write(write_password_record, full_login()),
       "{\"id\":\"id-1\",\"name\":\"Mail \\\"work\\\"\\\\\\u0001\x7f/\xc3\xa9\",\"username\":\"ann\","
       "\"password\":\"pw\\n\\t\\b\\f\\r\",\"url\":\"https://mail.example\",\"notes\":\"n\","
       "\"category\":\"web\",\"folder\":\"Work\",\"tags\":[\"a\"],\"custom_fields\":[{\"label\":"
       "\"pin\",\"value\":\"1234\",\"sensitive\":true,\"kind\":\"password\"},{\"label\":\"x\","
       "\"value\":\"\",\"sensitive\":false}],\"favorite\":true,\"created_at\":\"2026-01-01T00:00:"
       "00+00:00\",\"updated_at\":\"2026-01-02T00:00:00+00:00\"}"});
  {
    TotpRecord t;
    t.issuer = Text("Git");
    t.account = Text("ann");
    t.secret = Text("JBFHX9CSUMMI2IFV");
    t.algorithm = Text("SHA1");
    t.digits = 6;
    t.period = 30;
    cases.push_back({"totp without optionals", write(write_totp_record, t),
                     R"({"issuer":"Git","account":"ann","secret":"JBSWY3DPEHPK3PXP","algorithm":"SHA1","digits":6,"period":30,"favorite":false})"});
    t.id = Text("t1");
    t.domain = "git.example";
    t.created_at = Text("");
    cases.push_back({"totp with optionals", write(write_totp_record, t),
                     R"({"id":"t1","issuer":"Git","account":"ann","secret":"JBSWY3DPEHPK3PXP","algorithm":"SHA1","digits":6,"period":30,"favorite":false,"domain":"git.example","created_at":""})"});
  }
  {
    NoteRecord n;
    n.title = Text("t");
    n.body = Text("b");
    n.created_at = Text("c");
    n.updated_at = Text("u");
    cases.push_back({"note", write(write_note_record, n),
                     R"({"title":"t","body":"b","category":"","favorite":false,"created_at":"c","updated_at":"u"})"});
  }
  {
    // Unlike the tags of a login, an empty item list is written, as [].
    ChecklistRecord c;
    c.title = Text("t");
    c.created_at = Text("c");
    c.updated_at = Text("u");
    cases.push_back({"checklist without items", write(write_checklist_record, c),
                     R"({"title":"t","items":[],"favorite":false,"created_at":"c","updated_at":"u"})"});
    ChecklistItem a;
    a.id = Text("i");
    a.text = Text("x");
    a.done = true;
    ChecklistItem b;
    b.text = Text("y");
    c.items.push_back(a);
    c.items.push_back(b);
    c.id = Text("k");
    cases.push_back({"checklist with items", write(write_checklist_record, c),
                     R"({"id":"k","title":"t","items":[{"id":"i","text":"x","done":true},{"text":"y","done":false}],"favorite":false,"created_at":"c","updated_at":"u"})"});
    cases.push_back({"checklist structured entry", [&] {
                       Buffer out;
                       write_structured_entry(out, c);
                       return text_of(out);
                     }(),
                     R"({"kind":"vornakite-exchange-entry","version":1,"family":"checklist","record":{"id":"k","title":"t","items":[{"id":"i","text":"x","done":true},{"text":"y","done":false}],"favorite":false,"created_at":"c","updated_at":"u"}})"});
  }
  {
    WalletRecord w;
    w.label = Text("l");
    w.created_at = Text("c");
    cases.push_back({"minimal wallet", write(write_wallet_record, w),
                     R"({"label":"l","addresses":[],"network":"","favorite":false,"created_at":"c"})"});
    // An optional flag set to false is written, while the unset one of the minimal wallet was not:
    // presence decides, not the value. The writer also imposes its own key order, such as
    // hdkey_cbor_hex before addresses.
    w.officially_supported = false;
    w.hdkey_cbor_hex = Text("a1");
    w.vendor = Text("v");
    w.kind = "crypto";
    w.password = Text("p");
    w.notes = Text("n");
    w.tags.emplace_back("t");
    w.addresses.emplace_back("0xA");
    w.updated_at = Text("u");
    cases.push_back({"watch wallet structured entry", [&] {
                       Buffer out;
                       write_structured_entry(out, w);
                       return text_of(out);
                     }(),
                     R"({"kind":"vornakite-exchange-entry","version":1,"family":"watch-only-wallet","record":{"label":"l","hdkey_cbor_hex":"a1","addresses":["0xA"],"network":"","favorite":false,"vendor":"v","officially_supported":false,"kind":"crypto","password":"p","notes":"n","tags":["t"],"created_at":"c","updated_at":"u"}})"});
  }
  {
    ContactRecord c;
    c.name = Text("n");
    c.created_at = Text("c");
    c.updated_at = Text("u");
    cases.push_back({"contact", write(write_contact_record, c),
                     R"({"name":"n","group":"","favorite":false,"created_at":"c","updated_at":"u"})"});
  }
  {
    // Five sections are written even when empty, but contacts appears only once it has a record.
    // exported_at is optional too and goes ahead of the sections.
    ExchangePayload p;
    cases.push_back({"empty payload leaves contacts out", [&] {
                       Buffer out;
                       write_exchange_payload(out, p);
                       return text_of(out);
                     }(),
                     R"({"schema":1,"kind":"vornakite-exchange","passwords":[],"totp":[],"notes":[],"checklists":[],"wallets":[]})"});
    ContactRecord c;
    c.name = Text("n");
    c.created_at = Text("c");
    c.updated_at = Text("u");
    p.contacts.push_back(c);
    p.exported_at = Text("e");
    cases.push_back({"payload with contacts", [&] {
                       Buffer out;
                       write_exchange_payload(out, p);
                       return text_of(out);
                     }(),
                     R"({"schema":1,"kind":"vornakite-exchange","exported_at":"e","passwords":[],"totp":[],"notes":[],"checklists":[],"wallets":[],"contacts":[{"name":"n","group":"","favorite":false,"created_at":"c","updated_at":"u"}]})"});
  }
  for (const auto& c : cases) EXPECT_EQ(c.written, c.expected) << c.what;
}

TEST(ExchangeWriters, WrittenRecordsReadBackEqual) {
  const PasswordRecord login = full_login();
  Buffer out;
  write_password_record(out, login);
  // Text mode refuses repeated keys, so passing in both modes also shows that the writer gives
  // each key once, besides the escapes surviving the way back.
  for (ReadMode mode : {ReadMode::Tree, ReadMode::Text}) {
    auto back = read_password_record(parse(text_of(out)), mode);
    ASSERT_TRUE(back) << back.error();
    EXPECT_TRUE(*back == login);
  }
}

TEST(ExchangeReader, TreeAndTextModes) {
  struct Case {
    const char* json;
    ReadMode mode;
    bool ok;
    const char* name;  // expected name when read
  };
  // In Tree mode the last of two equal keys wins and an array is refused. Text mode refuses the
  // repeat and takes an array as the members by position, id first, then name, with thirteen
  // elements: fourteen fail. In the Tree rows an unknown key fails, and Name is unknown because
  // case counts. Null stands for absence in the optional url but is refused for username, even
  // though that key may be missing altogether.
  const Case cases[] = {
      {R"({"name":"a","name":"b","password":"p","created_at":"c","updated_at":"u"})",
       ReadMode::Tree, true, "b"},
      {R"({"name":"a","name":"b","password":"p","created_at":"c","updated_at":"u"})",
       ReadMode::Text, false, ""},
      {R"(["i","n","u","p",null,null,"c",null,[],[],false,"c1","u1"])", ReadMode::Text, true, "n"},
      {R"(["i","n","u","p",null,null,"c",null,[],[],false,"c1","u1"])", ReadMode::Tree, false, ""},
      {R"(["i","n","u","p",null,null,"c",null,[],[],false,"c1","u1",1])", ReadMode::Text, false,
       ""},
      {R"({"name":"n","password":"p","created_at":"c","updated_at":"u","Name":"x"})",
       ReadMode::Tree, false, ""},
      {R"({"name":"n","password":"p","created_at":"c","updated_at":"u","username":null})",
       ReadMode::Tree, false, ""},
      {R"({"name":"n","password":"p","created_at":"c","updated_at":"u","url":null})",
       ReadMode::Tree, true, "n"},
      {R"({"name":"n","password":"p","created_at":"c"})", ReadMode::Tree, false, ""},
  };
  for (const auto& c : cases) {
    // The parsed value keeps both members of a repeated key: the first two rows have the same
    // text, so only the mode passed to the reader makes the difference.
    auto r = read_password_record(parse(c.json), c.mode);
    EXPECT_EQ(r.has_value(), c.ok) << c.json;
    if (r && c.ok) {
      EXPECT_EQ(r->name.view(), c.name) << c.json;
      EXPECT_FALSE(r->url.has_value());
    }
  }
  // A short positional form names the record's element count.
  auto short_form = read_password_record(parse(R"(["i","n"])"), ReadMode::Text);
  ASSERT_FALSE(short_form);
  EXPECT_NE(short_form.error().find("struct PasswordRecord with 13 elements"), std::string::npos)
      << short_form.error();
}

TEST(ExchangeReader, UnsignedThirtyTwoBitNumbers) {
  struct Case {
    const char* digits;
    bool ok;
    const char* reason;
  };
  // The upper bound is 2^32 - 1 = 4294967295. Spelling counts as well as value: 6.0 and 6e0 equal
  // six but are of the wrong type, while a negative or too large integer has the right type and a
  // bad value.
  const Case cases[] = {{"6", true, ""},
                        {"4294967295", true, ""},
                        {"6.0", false, "invalid type"},
                        {"6e0", false, "invalid type"},
                        {"-6", false, "invalid value"},
                        {"4294967296", false, "invalid value"}};
  for (const auto& c : cases) {
    const std::string text = std::string(R"({"issuer":"i","account":"a","secret":"s","algorithm":"SHA1","digits":)") +
                             c.digits + R"(,"period":30})";
    auto r = read_totp_record(parse(text), ReadMode::Tree);
    EXPECT_EQ(r.has_value(), c.ok) << c.digits;
    if (!r) {
      EXPECT_NE(r.error().find(c.reason), std::string::npos) << r.error();
    }
  }
}

TEST(ExchangeReader, LegacyTotpSkipsUnknownKeysAndRefusesRepeats) {
  struct Case {
    const char* json;
    bool ok;
  };
  // The object form skips an unknown key, even one with a nested value, but not a repeated known
  // one. The array form takes seven or eight elements, the eighth being a flag that may be
  // missing; six and nine are refused.
  const Case cases[] = {
      {R"({"issuer":"i","account":"a","secret":"s","algorithm":"SHA1","digits":6,"period":30,"extra":{"x":[1,{}]}})", true},
      {R"({"issuer":"i","issuer":"j","account":"a","secret":"s","algorithm":"SHA1","digits":6,"period":30})", false},
      {R"([null,"i","a","s","SHA1",6,30])", true},
      {R"([null,"i","a","s","SHA1",6,30,true])", true},
      {R"([null,"i","a","s","SHA1",6,30,true,1])", false},
      {R"([null,"i","a","s","SHA1",6])", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_legacy_totp_record(parse(c.json)).has_value(), c.ok) << c.json;
  }
}

// ---- The payload ---------------------------------------------------------------------------------

constexpr const char* kLogin = R"({"name":"n","password":"p","created_at":"c","updated_at":"u"})";

// The argument goes straight after the kind, so it must start with a comma unless it is empty.
std::string doc(const std::string& members) {
  return R"({"schema":1,"kind":"vornakite-exchange")" + members + "}";
}

// An unsigned schema other than 1, even 0, or an unknown key in the document or a record asks for
// a newer version. A schema that is missing or of another form, such as a string, 1.0 or -1, or a
// kind that is absent, repeated or in other letter case, makes the text no exchange document at
// all.
TEST(ExchangePayloadReader, Outcomes) {
  using O = PayloadOutcome;
  std::string nested = doc(R"(,"notes":[)" + std::string(R"({"title":"t","body":"b","created_at":"c","updated_at":"u"})") + "]");
  struct Case {
    std::string text;
    O outcome;
  };
  // Levels: the document's array, the record object and the skipped value's arrays.
  auto legacy_nested = [](std::size_t arrays) {
    return R"([{"issuer":"i","account":"a","secret":"s","algorithm":"SHA1","digits":6,"period":30,"x":)" +
           std::string(arrays, '[') + std::string(arrays, ']') + "}]";
  };
  // 126 arrays and the two outer levels make 128, which is still read; 127 make 129 and the
  // document is refused, although the deep value belongs to a key that is otherwise skipped.
  std::string deep128 = legacy_nested(126);
  std::string deep129 = legacy_nested(127);
  // A byte order mark and a form feed are skipped at the start, but a form feed at the end refuses
  // the text. Records must be objects here, so the positional form fails for logins and contacts,
  // while a repeated name inside a login is accepted. A missing or null body, a null section and a
  // wallet kind in the wrong case are refused. exported_at may hold 64 characters but not 65. An
  // array at the top is read as the legacy TOTP list, even an empty one.
  const Case cases[] = {
      {doc(""), O::Payload},
      {"\xEF\xBB\xBF\r\n\f " + doc(""), O::Payload},
      {doc("") + "\f", O::NotExchange},
      {doc("") + " \n", O::Payload},
      {R"({"schema":1,"kind":"VornaKite-exchange"})", O::NotExchange},
      {R"({"schema":1})", O::NotExchange},
      {R"({"schema":1,"kind":"vornakite-exchange","kind":"vornakite-exchange"})", O::NotExchange},
      {R"({"schema":2,"kind":"vornakite-exchange"})", O::NewerVersionRequired},
      {R"({"schema":0,"kind":"vornakite-exchange"})", O::NewerVersionRequired},
      {R"({"schema":"1","kind":"vornakite-exchange"})", O::NotExchange},
      {R"({"schema":1.0,"kind":"vornakite-exchange"})", O::NotExchange},
      {R"({"schema":-1,"kind":"vornakite-exchange"})", O::NotExchange},
      {R"({"kind":"vornakite-exchange"})", O::NotExchange},
      {doc(R"(,"extra":1)"), O::NewerVersionRequired},
      {doc(R"(,"passwords":[{"name":"n","password":"p","created_at":"c","updated_at":"u","title":"x"}])"), O::NewerVersionRequired},
      {doc(R"(,"notes":[{"title":"t","body":"b","created_at":"c","updated_at":"u","isFavorite":true}])"), O::NewerVersionRequired},
      {doc(R"(,"passwords":null)"), O::NotExchange},
      {doc(R"(,"passwords":{})"), O::NotExchange},
      {doc(R"(,"passwords":[1])"), O::NotExchange},
      {doc(R"(,"passwords":[["i","n","u","p",null,null,"c",null,[],[],false,"c1","u1"]])"), O::NotExchange},
      {doc(R"(,"contacts":[["n"]])"), O::NotExchange},
      {doc(std::string(R"(,"passwords":[)") + kLogin + "]"), O::Payload},
      {doc(R"(,"passwords":[{"name":"a","name":"b","password":"p","created_at":"c","updated_at":"u"}])"), O::Payload},
      {doc(R"(,"notes":[{"title":"t","created_at":"c","updated_at":"u"}])"), O::NotExchange},
      {doc(R"(,"notes":[{"title":"t","body":null,"created_at":"c","updated_at":"u"}])"), O::NotExchange},
      {doc(R"(,"exported_at":")" + std::string(65, 'x') + "\""), O::NotExchange},
      {doc(R"(,"exported_at":")" + std::string(64, 'x') + "\""), O::Payload},
      {doc(R"(,"wallets":[{"label":"l","created_at":"c","kind":"Bank"}])"), O::NotExchange},
      {doc(R"(,"wallets":[{"label":"l","created_at":"c","kind":"bank"}])"), O::Payload},
      {nested, O::Payload},
      {deep128, O::LegacyTotp},
      {deep129, O::NotExchange},
      {"[]", O::LegacyTotp},
      {"", O::NotExchange},
      {" \n", O::NotExchange},
      {"x", O::NotExchange},
      {std::string(kMaxPayloadText + 1, ' '), O::NotExchange},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_exchange_payload(c.text).outcome, c.outcome) << c.text.substr(0, 200);
  }
}

TEST(ExchangePayloadReader, RepeatedKeyInTreeReadsLastAndLegacyConverts) {
  // The payload reader follows the Tree rule for repeats, so the second name wins. The contacts
  // key is absent and leaves an empty list.
  auto p = parse_exchange_payload(doc(
      R"(,"passwords":[{"name":"a","name":"b","password":"p","created_at":"c","updated_at":"u"}])"));
  ASSERT_EQ(p.outcome, PayloadOutcome::Payload);
  ASSERT_EQ(p.payload.passwords.size(), 1u);
  EXPECT_EQ(p.payload.passwords[0].name.view(), "b");
  EXPECT_TRUE(p.payload.contacts.empty());

  // Legacy records spell the flag isFavorite. The second one has favorite, an unknown key there,
  // which is skipped and leaves the flag false.
  auto legacy = parse_exchange_payload(
      R"([{"issuer":"i","account":"a","secret":"s","algorithm":"SHA1","digits":6,"period":30,"isFavorite":true},{"issuer":"j","account":"b","secret":"s","algorithm":"SHA1","digits":6,"period":30,"favorite":true}])");
  ASSERT_EQ(legacy.outcome, PayloadOutcome::LegacyTotp);
  ASSERT_EQ(legacy.legacy.size(), 2u);
  EXPECT_TRUE(legacy.legacy[0].favorite);
  EXPECT_FALSE(legacy.legacy[1].favorite);
  EXPECT_FALSE(legacy.legacy[0].domain.has_value());
}

ExchangePayload logins(std::size_t n) {
  ExchangePayload p;
  for (std::size_t i = 0; i < n; ++i) {
    PasswordRecord r;
    r.name = Text("n" + std::to_string(i));
    r.password = Text("p");
    r.created_at = Text("c");
    r.updated_at = Text("u");
    p.passwords.push_back(std::move(r));
  }
  return p;
}

TEST(ExchangeLimits, AtEachLimitAndOneAbove) {
  struct Case {
    const char* what;
    // Makes the measured quantity equal to the number passed. Some rows append a record, so each
    // call needs a fresh payload.
    std::function<void(ExchangePayload&, std::size_t)> grow;
    std::size_t limit;
    LimitOutcome above;
  };
  // Gives the first login, creating it when missing, so a row can change one member. The rows
  // capture this lambda by reference, so it has to outlive them.
  auto login = [](ExchangePayload& p) -> PasswordRecord& {
    if (p.passwords.empty()) p.passwords = logins(1).passwords;
    return p.passwords[0];
  };
  // The outcome tells what was exceeded: too many records in a section is SectionCap, too many
  // checklist items or wallet addresses is TooManyItems, and an overlong text or too many tags or
  // is RecordLimit. Several rows use default records made by resize, and these fit, so the check
  // does not ask for required members.
  const Case cases[] = {
      {"logins", [](ExchangePayload& p, std::size_t n) { p.passwords = logins(n).passwords; }, 500,
       LimitOutcome::SectionCap},
      {"login password", [&](ExchangePayload& p, std::size_t n) { login(p).password = Text(std::string(n, 'x')); }, 16000, LimitOutcome::RecordLimit},
      {"login created_at", [&](ExchangePayload& p, std::size_t n) { login(p).created_at = Text(std::string(n, 'x')); }, 64, LimitOutcome::RecordLimit},
      {"login tags", [&](ExchangePayload& p, std::size_t n) { login(p).tags.resize(n); }, 20, LimitOutcome::RecordLimit},
      {"custom field value", [&](ExchangePayload& p, std::size_t n) {
         CustomFieldRecord f;
         f.label = Text("l");
         f.value = Text(std::string(n, 'v'));
         login(p).custom_fields.push_back(f);
       }, 2000, LimitOutcome::RecordLimit},
      {"checklist items", [](ExchangePayload& p, std::size_t n) {
         ChecklistRecord c;
         c.title = Text("t");
         c.items.resize(n);
         p.checklists.push_back(c);
       }, 200, LimitOutcome::TooManyItems},
      {"wallet addresses", [](ExchangePayload& p, std::size_t n) {
         WalletRecord w;
         w.label = Text("l");
         w.addresses.resize(n);
         p.wallets.push_back(w);
       }, 50, LimitOutcome::TooManyItems},
      {"totp records", [](ExchangePayload& p, std::size_t n) { p.totp.resize(n); }, 512, LimitOutcome::SectionCap},
      {"notes", [](ExchangePayload& p, std::size_t n) { p.notes.resize(n); }, 200, LimitOutcome::SectionCap},
      {"contacts", [](ExchangePayload& p, std::size_t n) { p.contacts.resize(n); }, 500, LimitOutcome::SectionCap},
      {"totp domain", [](ExchangePayload& p, std::size_t n) {
         TotpRecord t;
         t.domain = std::string(n, 'a');
         p.totp.push_back(t);
       }, 253, LimitOutcome::RecordLimit},
  };
  for (const auto& c : cases) {
    ExchangePayload at;
    c.grow(at, c.limit);
    EXPECT_EQ(check_exchange_limits(at).outcome, LimitOutcome::Fits) << c.what;
    ExchangePayload above;
    c.grow(above, c.limit + 1);
    EXPECT_EQ(check_exchange_limits(above).outcome, c.above) << c.what;
  }
}

// The login cap seen through the parser, which reports it as NotExchange and not as an outcome of
// its own. The logins are identical, so reading does not refuse duplicates; the import plan deals
// with them.
TEST(ExchangePayloadReader, FiveHundredLoginsReadAndFiveHundredOneDoNot) {
  for (std::size_t n : {500u, 501u}) {
    std::string members = R"(,"passwords":[)";
    for (std::size_t i = 0; i < n; ++i) members += std::string(i ? "," : "") + kLogin;
    members += "]";
    EXPECT_EQ(parse_exchange_payload(doc(members)).outcome,
              n == 500 ? PayloadOutcome::Payload : PayloadOutcome::NotExchange);
  }
}

// ---- Structured entries ----------------------------------------------------------------------------

TEST(StructuredEntries, AcceptedUnreadableNotAccepted) {
  using S = StructuredOutcome;
  const std::string rec = R"({"title":"t","created_at":"c","updated_at":"u"})";
  const std::string wal = R"({"label":"l","created_at":"c"})";
  // The version is put in without quotes, so 1.0 and -1 arrive as JSON numbers; kind and family
  // are strings.
  auto env = [](std::string kind, std::string version, std::string family, std::string record) {
    return R"({"kind":")" + kind + R"(","version":)" + version + R"(,"family":")" + family +
           R"(","record":)" + record + "}";
  };
  const std::string ok = env("vornakite-exchange-entry", "1", "checklist", rec);
  struct Case {
    std::string text;
    bool wallet_reader;
    S outcome;
  };
  // NotAccepted is for a well-formed entry with another kind, version or family; Unreadable is for
  // one whose text or record does not fit. The record is read before the family is compared: a
  // checklist given to the wallet reader is Unreadable, but a wallet record under the checklist
  // family is NotAccepted. Unlike in a payload, records may be positional, and neither a leading
  // byte order mark nor a key repeated in a record is allowed. Null is fine for
  // officially_supported, which is optional, but not for favorite.
  const Case cases[] = {
      {ok, false, S::Accepted},
      {" \n" + ok + "\r\n ", false, S::Accepted},
      {"\xEF\xBB\xBF" + ok, false, S::Unreadable},
      {ok + ",", false, S::Unreadable},
      {ok + "{}", false, S::Unreadable},
      {env("vornakite-exchange-entry", "2", "checklist", rec), false, S::NotAccepted},
      {env("vornakite-exchange-entry", "1.0", "checklist", rec), false, S::Unreadable},
      {env("vornakite-exchange-entry", "-1", "checklist", rec), false, S::Unreadable},
      {env("vornakite-exchange-entry", "1", "Checklist", rec), false, S::NotAccepted},
      {env("other", "1", "checklist", rec), false, S::NotAccepted},
      {ok, true, S::Unreadable},
      {env("vornakite-exchange-entry", "1", "watch-only-wallet", wal), false, S::Unreadable},
      {env("vornakite-exchange-entry", "1", "watch-only-wallet", wal), true, S::Accepted},
      {env("vornakite-exchange-entry", "1", "checklist", wal), true, S::NotAccepted},
      {R"({"kind":"vornakite-exchange-entry","version":1,"family":"checklist","record":{"title":"t","title":"u","created_at":"c","updated_at":"u"}})", false, S::Unreadable},
      {R"({"kind":"vornakite-exchange-entry","kind":"vornakite-exchange-entry","version":1,"family":"checklist","record":)" + rec + "}", false, S::Unreadable},
      {R"({"kind":"vornakite-exchange-entry","version":1,"family":"checklist","record":)" + rec + R"(,"extra":1})", false, S::Unreadable},
      {R"({"kind":"vornakite-exchange-entry","version":1,"family":"checklist"})", false, S::Unreadable},
      {R"(["vornakite-exchange-entry",1,"checklist",)" + rec + "]", false, S::Accepted},
      {R"(["vornakite-exchange-entry",1,"checklist",["k","t",[],false,"c","u"]])", false, S::Accepted},
      {R"(["vornakite-exchange-entry",1,"checklist"])", false, S::Unreadable},
      {R"({"kind":"vornakite-exchange-entry","version":1,"family":"watch-only-wallet","record":{"label":"l","created_at":"c","officially_supported":null}})", true, S::Accepted},
      {R"({"kind":"vornakite-exchange-entry","version":1,"family":"watch-only-wallet","record":{"label":"l","created_at":"c","favorite":null}})", true, S::Unreadable},
      {"", false, S::Unreadable},
      {"  ", false, S::Unreadable},
  };
  for (const auto& c : cases) {
    const S got = c.wallet_reader ? read_wallet_structured_entry(c.text).outcome
                                  : read_checklist_structured_entry(c.text).outcome;
    EXPECT_EQ(got, c.outcome) << c.text;
  }
}

TEST(StructuredEntries, WrittenTextReadsBackTheSameRecord) {
  ChecklistRecord c;
  c.title = Text("t");
  c.created_at = Text("c");
  c.updated_at = Text("u");
  // The record has no id and no items. The writer leaves the id out, and the reader must give back
  // an absent id, not an empty one.
  Buffer out;
  write_structured_entry(out, c);
  auto back = read_checklist_structured_entry(text_of(out));
  ASSERT_EQ(back.outcome, StructuredOutcome::Accepted);
  EXPECT_TRUE(back.record == c);
  EXPECT_FALSE(back.record.id.has_value());
}

}  // namespace
}  // namespace vk::exchange
