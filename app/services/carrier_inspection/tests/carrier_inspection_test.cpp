// Carrier inspection without a chip: the classifier on small pictures and audio written here (with
// the machine's keys replaced by fixed ones), the inspection commands and the path checks they
// rely on.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "services/carrier_inspection/carrier_inspection.hpp"
#include "tests/rigs/command_rig.hpp"
#include "vk/app/login_carrier.hpp"
#include "vk/app/session_guards.hpp"
#include "vk/app/user_paths.hpp"
#include "vk/stego/stego.hpp"
#include "vk/test/login_session.hpp"
#include "vk/test/temp_dir.hpp"

namespace vk::app {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using vk::memory::SecureBytes;

const Bytes kOtherKey(32, 0x33);

Bytes plain_png(std::uint32_t w, std::uint32_t h, std::uint8_t fill = 0x80) {
  stego::Picture p{w, h, stego::PixelFormat::Rgba8, Bytes(std::size_t{w} * h * 4, fill)};
  return stego::encode_png(p).value();
}

// A PNG whose LSB frame carries `data`.
Bytes lsb_png(std::uint32_t side, const Bytes& data) {
  stego::Picture p{side, side, stego::PixelFormat::Rgba8,
                   Bytes(std::size_t{side} * side * 4, 0x80)};
  EXPECT_TRUE(stego::stego_embed(stego::StegoMode::Default, p, data, {}));
  return stego::encode_png(p).value();
}

// A mono 16-bit WAV whose sample LSBs carry `bits` (the rest of the samples zero).
Bytes wav_file(std::size_t samples, const std::vector<int>& bits) {
  Bytes out;
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  auto u16 = [&](std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  auto tag = [&](const char* t) { out.insert(out.end(), t, t + 4); };
  const std::uint32_t data_bytes = static_cast<std::uint32_t>(samples * 2);
  tag("RIFF");
  u32(36 + data_bytes);
  tag("WAVE");
  tag("fmt ");
  u32(16);
  u16(1);
  u16(1);
  u32(8000);
  u32(16000);
  u16(2);
  u16(16);
  tag("data");
  u32(data_bytes);
  for (std::size_t i = 0; i < samples; ++i) u16(i < bits.size() && bits[i] ? 0x0101 : 0x0100);
  return out;
}

std::vector<int> frame_bits(const Bytes& data, std::uint32_t declared_length) {
  Bytes frame{'K', 'V', 'L', 'T'};
  for (int i = 0; i < 4; ++i)
    frame.push_back(static_cast<std::uint8_t>(declared_length >> (8 * i)));
  frame.insert(frame.end(), data.begin(), data.end());
  const std::uint32_t sum = stego::fnv1a32(data);
  for (int i = 0; i < 4; ++i) frame.push_back(static_cast<std::uint8_t>(sum >> (8 * i)));
  std::vector<int> bits;
  for (auto b : frame) {
    for (int i = 7; i >= 0; --i) bits.push_back((b >> i) & 1);
  }
  return bits;
}

Bytes with_magic(std::size_t length) {
  const std::string magic = "VORNAKITE_VAULT_STEGO_V1";
  Bytes data(magic.begin(),
             magic.begin() + static_cast<std::ptrdiff_t>(std::min(length, magic.size())));
  while (data.size() < length) data.push_back('x');
  return data;
}

CarrierKeySource keys(std::optional<Bytes> seed, std::vector<Bytes> stored) {
  CarrierKeySource source;
  source.hardware_seed = [seed]() -> std::expected<SecureBytes, AppError> {
    if (!seed) return std::unexpected(AppError::internal("Hardware key derivation failed: x"));
    return SecureBytes(seed->begin(), seed->end());
  };
  source.position_keys = [stored]() -> std::optional<std::vector<SecureBytes>> {
    std::vector<SecureBytes> out;
    for (const auto& k : stored) out.emplace_back(k.begin(), k.end());
    return out;
  };
  return source;
}

std::string kind_text(const std::expected<ExistingPayloadKind, AppError>& kind) {
  return kind ? std::string(existing_payload_kind_text(*kind)) : kind.error().debug();
}

// A picture whose two halves carry the given envelopes under the given keys (any lengths).
Bytes two_half_png(const Bytes& region0, const Bytes& key0, const Bytes& region1,
                   const Bytes& key1) {
  auto picture = stego::decode_png(vk::test::noise_png(640)).value();
  const auto slots = stego::slot_count(picture.width, picture.height);
  const auto h0 = stego::picture_half(slots, 0);
  const auto h1 = stego::picture_half(slots, 1);
  EXPECT_TRUE(stego::embed_f5_region(picture.pixels, region0, key0, h0.start, h0.count));
  EXPECT_TRUE(stego::embed_f5_region(picture.pixels, region1, key1, h1.start, h1.count));
  return stego::encode_png(picture).value();
}

class CarrierInspectionTest : public ::testing::Test {
 protected:
  void SetUp() override { install_carrier_services(vk::test::test_carrier_services()); }
  fs::path put(const std::string& name, const Bytes& bytes) {
    const fs::path p = dir_.path() / name;
    vk::test::write_file(p, bytes);
    return p;
  }
  vk::test::TempDir dir_;
};

TEST_F(CarrierInspectionTest, ClassifierFindsVaultFramesByMagic) {
  const auto none_keys = keys(kOtherKey, {});
  struct Case {
    std::string name;
    Bytes bytes;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"vault24.png", lsb_png(64, with_magic(24)), "vaultStego"},
      {"vault-longer.PNG", lsb_png(64, with_magic(60)), "vaultStego"},
      {"vault23.png", lsb_png(64, with_magic(23)), "none"},
      {"other-data.png", lsb_png(64, Bytes(40, 'v')), "none"},
      {"plain.png", plain_png(64, 64), "none"},
      {"truncated.png",
       [] {
         auto b = plain_png(64, 64);
         b.resize(40);
         return b;
       }(),
       "none"},
      {"not-a-picture.png", Bytes(100, 0x42), "none"},
      {"vault-named.jpg", lsb_png(64, with_magic(24)), "none"},
      {"no-extension", lsb_png(64, with_magic(24)), "none"},
      {".png", lsb_png(64, with_magic(24)), "none"},
      {"vault.wav", wav_file(64 + 8 * 24 + 32, frame_bits(with_magic(24), 24)), "vaultStego"},
      {"vault23.wav", wav_file(64 + 8 * 23 + 32, frame_bits(with_magic(23), 23)), "none"},
      {"samples63.wav", wav_file(63, frame_bits(with_magic(24), 24)), "none"},
      // The frame claims more data than the samples hold.
      {"frame-too-long.wav", wav_file(64 + 8 * 24 + 32, frame_bits(with_magic(24), 40)), "none"},
      {"bad-sum.wav",
       [] {
         auto bits = frame_bits(with_magic(24), 24);
         bits[64 + 8 * 24 + 3] ^= 1;
         return wav_file(64 + 8 * 24 + 32, bits);
       }(),
       "none"},
      {"not-audio.wav", Bytes(300, 1), "none"},
  };
  for (const auto& c : cases) {
    const fs::path p = put(c.name, c.bytes);
    EXPECT_EQ(kind_text(classify_carrier_file_with(p, none_keys)), c.expected) << c.name;
  }
}

TEST_F(CarrierInspectionTest, ClassifierFindsLoginPicturesByTheMachinesKeys) {
  const fs::path login = dir_.path() / "login.png";
  ASSERT_NO_FATAL_FAILURE(vk::test::create_login_picture(login, {}, {}));
  const Bytes key = vk::test::kLoginCarrierKey;
  struct Case {
    std::string what;
    CarrierKeySource source;
    std::string expected;
  };
  std::vector<Case> cases;
  cases.push_back({"stored key", keys(kOtherKey, {kOtherKey, key}), "loginStego"});
  cases.push_back({"seed", keys(key, {kOtherKey}), "loginStego"});
  cases.push_back({"no key of this machine", keys(kOtherKey, {Bytes(32, 1)}), "none"});
  // The store cannot be read: the seed is still tried.
  CarrierKeySource unreadable = keys(key, {});
  unreadable.position_keys = [] { return std::optional<std::vector<SecureBytes>>(); };
  cases.push_back({"store unreadable", unreadable, "loginStego"});
  // The seed is there at the start but gone at the second look: counted as a login picture.
  CarrierKeySource flaky = keys(kOtherKey, {});
  flaky.hardware_seed = [n = std::make_shared<int>(0)]() -> std::expected<SecureBytes, AppError> {
    if ((*n)++ == 0) return SecureBytes(32, 0x33);
    return std::unexpected(AppError::internal("gone"));
  };
  cases.push_back({"seed gone later", flaky, "loginStego"});
  cases.push_back({"no seed", keys(std::nullopt, {key}),
                   "HardwareRequired(\"Hardware trust root unavailable.\")"});
  for (const auto& c : cases) {
    const auto kind = classify_carrier_file_with(login, c.source);
    if (c.expected.starts_with("Hardware")) {
      ASSERT_FALSE(kind) << c.what;
      EXPECT_EQ(kind.error().text(), "Hardware trust root unavailable.") << c.what;
      EXPECT_EQ(kind.error().code(), "HARDWARE_REQUIRED") << c.what;
    } else {
      EXPECT_EQ(kind_text(kind), c.expected) << c.what;
    }
  }
}

// A login picture with one half damaged still carries the other half's vault: either half with a
// login envelope under one of the machine's keys makes it a login picture, so that creation never
// writes over it.
TEST_F(CarrierInspectionTest, EitherHalfWithALoginEnvelopeMakesALoginPicture) {
  auto codec = make_login_carrier_codec();
  auto real = vk::auth::encode_login_stego_payload({});
  ASSERT_TRUE(real);
  auto decoy = codec->encode_decoy_payload({});
  ASSERT_TRUE(decoy);
  auto pair =
      codec->seal_login_envelope_pair(real->bytes(), decoy->bytes(), vk::test::kLoginCapability,
                                      vk::test::kLoginShare, vk::test::login_seal_header(), 16384);
  ASSERT_TRUE(pair);
  auto other_header = vk::test::login_seal_header();
  other_header.envelope_id.fill(9);
  auto other =
      codec->seal_login_envelope_pair(real->bytes(), decoy->bytes(), vk::test::kLoginCapability,
                                      vk::test::kLoginShare, other_header, 16384);
  ASSERT_TRUE(other);
  auto longer =
      codec->seal_login_envelope_pair(real->bytes(), decoy->bytes(), vk::test::kLoginCapability,
                                      vk::test::kLoginShare, vk::test::login_seal_header(), 18432);
  ASSERT_TRUE(longer);
  const Bytes key = vk::test::kLoginCarrierKey;
  const Bytes garbage(pair->second.size(), 0xA5);  // a frame, but no login envelope in it
  struct Case {
    std::string name;
    const Bytes* region0;
    Bytes key0;
    const Bytes* region1;
    Bytes key1;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"good.png", &pair->first, key, &pair->second, key, "loginStego"},
      {"decoy-half-other-key.png", &pair->first, key, &pair->second, kOtherKey, "loginStego"},
      {"decoy-half-not-an-envelope.png", &pair->first, key, &garbage, key, "loginStego"},
      {"real-half-other-key.png", &pair->first, kOtherKey, &pair->second, key, "loginStego"},
      {"real-half-not-an-envelope.png", &garbage, key, &pair->second, key, "loginStego"},
      {"other-handle.png", &pair->first, key, &other->second, key, "loginStego"},
      {"other-length.png", &pair->first, key, &longer->second, key, "loginStego"},
      {"both-halves-another-key.png", &pair->first, Bytes(32, 0x44), &pair->second,
       Bytes(32, 0x44), "none"},
      {"no-envelope-in-either.png", &garbage, key, &garbage, key, "none"},
  };
  for (const auto& c : cases) {
    const fs::path p = put(c.name, two_half_png(*c.region0, c.key0, *c.region1, c.key1));
    EXPECT_EQ(kind_text(classify_carrier_file_with(p, keys(kOtherKey, {key}))), c.expected)
        << c.name;
  }

  // A picture of three decoy entries whose decoy half was damaged on disk.
  vk::auth::StegoEntryList decoys;
  for (const char* id : {"d1", "d2", "d3"}) decoys.push_back(vk::test::make_entry(id, "pw"));
  const fs::path damaged = dir_.path() / "damaged" / "login.png";
  fs::create_directories(damaged.parent_path());
  ASSERT_NO_FATAL_FAILURE(
      vk::test::create_login_picture(damaged, {vk::test::make_entry("r1", "pw")}, decoys));
  ASSERT_NO_FATAL_FAILURE(vk::test::damage_login_half(damaged, 1));
  ASSERT_FALSE(codec->extract_login_envelope(CarrierKind::Png, damaged, key, 1));
  EXPECT_EQ(kind_text(classify_carrier_file_with(damaged, keys(kOtherKey, {key}))), "loginStego");
  EXPECT_EQ(kind_text(classify_carrier_file_with(damaged, keys(key, {}))), "loginStego");
}

// The header read that sizes a picture before it is decoded: a PNG signature and a 13-byte IHDR,
// cut anywhere or altered in its length or type, is never read past its end or taken as sized.
TEST(PictureDimensionsTest, OnlyAWholeIhdrGivesASize) {
  const Bytes png = plain_png(3, 2);
  const auto dims = read_picture_dimensions(png);
  ASSERT_TRUE(dims.has_value());
  EXPECT_EQ(dims->width, 3u);
  EXPECT_EQ(dims->height, 2u);
  const std::string undetermined = "The image format could not be determined";
  const std::string no_ihdr = "Format error decoding Png: missing IHDR chunk";
  const std::string bad_size = "Format error decoding Png: invalid image dimensions";
  for (std::size_t cut = 0; cut < 24; ++cut) {
    const auto short_head = read_picture_dimensions(std::span(png).first(cut));
    ASSERT_FALSE(short_head.has_value()) << cut;
    EXPECT_EQ(short_head.error(), cut < 8 ? undetermined : no_ihdr) << cut;
  }
  const auto altered = [&](std::size_t at, std::initializer_list<std::uint8_t> bytes) {
    Bytes copy(png.begin(), png.begin() + 24);
    std::copy(bytes.begin(), bytes.end(), copy.begin() + static_cast<std::ptrdiff_t>(at));
    return copy;
  };
  const std::pair<Bytes, std::string> cases[] = {
      {altered(0, {'x'}), undetermined},
      {altered(8, {0, 0, 0, 12}), no_ihdr},
      {altered(8, {0xff, 0xff, 0xff, 0xff}), no_ihdr},
      {altered(12, {'I', 'H', 'D', 'X'}), no_ihdr},
      {altered(16, {0, 0, 0, 0}), bad_size},
      {altered(20, {0x80, 0, 0, 0}), bad_size},
  };
  for (const auto& [head, error] : cases) {
    const auto read = read_picture_dimensions(head);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), error);
  }
  const auto largest = read_picture_dimensions(altered(16, {0x7f, 0xff, 0xff, 0xff}));
  ASSERT_TRUE(largest.has_value());
  EXPECT_EQ(largest->width, 0x7fffffffu);
}

TEST(UserPathChecksTest, PathArgumentRules) {
  struct Case {
    std::string path;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"", "Path must not be empty"},
      {" \t\n", "Path must not be empty"},
      {"/" + std::string(4095, 'a'), "ok"},
      {"/" + std::string(4096, 'a'), "Path too long (max 4096 chars)"},
      {std::string("/a\0b", 4), "Invalid path: null byte"},
      {"relative/is/fine.png", "ok"},
  };
  for (const auto& c : cases) {
    const auto r = validate_path_argument(c.path);
    EXPECT_EQ(r ? std::string("ok") : r.error().text(), c.expected) << c.path.size();
  }
}

TEST(UserPathChecksTest, OverwriteModeNeedsAWritableExistingFile) {
  const fs::path home = std::getenv("HOME");
  for (const char* folder : {"pics/folder", ".config/autostart", "repo.git", ".ssh"}) {
    fs::create_directories(home / folder);
  }
  vk::test::write_file(home / "pics/photo.png", {1});
  vk::test::write_file(home / ".config/autostart/evil.png", {1});
  vk::test::write_file(home / "repo.git/photo.png", {1});
  vk::test::write_file(home / ".ssh/key.png", {1});
  fs::create_directories(home / "pics/folder");
  std::error_code ec;
  fs::create_symlink(home / ".config/autostart/evil.png", home / "pics/innocent.png", ec);
  fs::create_symlink(home / "pics/photo.png", home / "pics/link.png", ec);
  const std::string long_name = "/" + std::string(4096, 'a');
  struct Case {
    std::string path;
    UserPathMode mode;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {(home / "pics/photo.png").string(), UserPathMode::Overwrite, "ok"},
      {(home / "pics/link.png").string(), UserPathMode::Overwrite, "ok"},
      {(home / "pics/missing.png").string(), UserPathMode::Overwrite, "output does not exist"},
      {(home / "pics/folder").string(), UserPathMode::Overwrite, "output is not a regular file"},
      {(home / ".config/autostart/evil.png").string(), UserPathMode::Overwrite,
       "output points into a protected location"},
      {(home / "pics/innocent.png").string(), UserPathMode::Overwrite,
       "output points into a protected location"},
      {(home / "repo.git/photo.png").string(), UserPathMode::Overwrite,
       "output points into a protected location"},
      // Reading is allowed where writing is not, and the other way round for the key folder.
      {(home / ".config/autostart/evil.png").string(), UserPathMode::Read, "ok"},
      {(home / ".ssh/key.png").string(), UserPathMode::Read,
       "output points into a protected location"},
      {"pics/photo.png", UserPathMode::Overwrite, "output must be an absolute path"},
      {"", UserPathMode::Overwrite, "output must be empty"},
      {long_name, UserPathMode::Overwrite, "output too long (max 4096 chars, got 4097)"},
      {"/" + std::string(4095, 'a'), UserPathMode::Overwrite, "output does not exist"},
      {std::string("/a\0b", 4), UserPathMode::Overwrite,
       "output contains invalid characters (null byte)"},
  };
  for (const auto& c : cases) {
    const auto r = check_user_file_path_text(c.path, "output", c.mode);
    std::string want =
        c.expected == "output must be empty" ? "output must not be empty" : c.expected;
    EXPECT_EQ(r ? std::string("ok") : r.error().text(), want) << c.path.substr(0, 80);
  }
  EXPECT_EQ(*check_user_file_path_text((home / "pics/link.png").string(), "output",
                                       UserPathMode::Overwrite),
            fs::canonical(home / "pics/photo.png").string());
  // A name that is not UTF-8 passes every other rule but cannot be handed on as text.
  const fs::path odd = home / "pics" / std::string("bad\xff.png");
  vk::test::write_file(odd, {1});
  EXPECT_EQ(
      check_user_file_path_text(odd.string(), "output", UserPathMode::Overwrite).error().text(),
      "output is not valid UTF-8");
  EXPECT_TRUE(check_user_file_path(odd.string(), "output", UserPathMode::Overwrite));
}

// The two commands through the dispatcher, in an unlocked session.
class InspectionCommandTest : public CarrierInspectionTest {
 protected:
  void SetUp() override {
    CarrierInspectionTest::SetUp();
    install_carrier_key_source(keys(kOtherKey, {}));
    store_unlocked_ark(*state_, vk::memory::copy_secret_from_slice(vk::test::kLoginArk));
    (void)state_->is_unlocked.with([](bool& v) { v = true; });
  }
  test::Answer call(const std::string& name, const fs::path& path) {
    return test::run_command(state_, name, {{"path", path.string()}});
  }
  std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
};

TEST_F(InspectionCommandTest, CapacityAndAnalysis) {
  const fs::path small = put("small.png", plain_png(100, 100));
  auto answer = call("get_capacity", small);
  ASSERT_TRUE(answer.ok) << answer.wire;
  EXPECT_EQ(answer.wire,
            R"({"totalBytes":3738,"usedBytes":0,"availableBytes":3738,"percentageUsed":0.0})");
  answer = call("analyze_carrier", small);
  EXPECT_EQ(answer.value["code"], "INSUFFICIENT_CAPACITY");

  const fs::path big = put("PHOTO.PNG", lsb_png(2100, with_magic(30)));
  // 2100 x 2100 only just holds the bounds; the vault magic is found.
  answer = call("analyze_carrier", big);
  ASSERT_TRUE(answer.ok) << answer.wire;
  const auto size = fs::file_size(big);
  EXPECT_EQ(answer.wire, R"({"fileType":"PNG Image","fileSizeBytes":)" + std::to_string(size) +
                             R"(,"capacityBytes":1653738,"hasExistingData":true,)"
                             R"("existingPayloadKind":"vaultStego","qualityScore":95})");

  struct Case {
    std::string path;
    std::string code;
    std::string message;
  };
  const fs::path jpg = put("picture.jpg", plain_png(100, 100));
  const fs::path bare = put("picture", plain_png(100, 100));
  const fs::path broken = put("broken.png", Bytes(64, 7));
  const std::vector<Case> cases = {
      {jpg.string(), "INVALID_CARRIER",
       "Invalid carrier file: Unsupported Login-Stego format. Use PNG."},
      {bare.string(), "INVALID_CARRIER",
       "Invalid carrier file: Unsupported Login-Stego format. Use PNG."},
      {broken.string(), "INTERNAL_ERROR", "An internal error occurred"},
      {"  ", "VALIDATION_ERROR", "Validation error: Path must not be empty"},
      {"/" + std::string(4096, 'a'), "VALIDATION_ERROR",
       "Validation error: Path too long (max 4096 chars)"},
  };
  for (const auto& name : {"analyze_carrier", "get_capacity"}) {
    for (const auto& c : cases) {
      answer = test::run_command(state_, name, {{"path", c.path}});
      EXPECT_EQ(answer.value.value("code", ""), c.code) << name << " " << c.path.substr(0, 40);
      EXPECT_EQ(test::error_message(answer), c.message) << name << " " << c.path.substr(0, 40);
    }
  }
  // A header that promises too many pixels is refused from the header alone.
  Bytes header = plain_png(1, 1);
  header[16] = 0;
  header[17] = 0;
  header[18] = 0x27;
  header[19] = 0x11;  // width 10001
  header[20] = 0;
  header[21] = 0;
  header[22] = 0x27;
  header[23] = 0x10;  // height 10000
  answer = call("analyze_carrier", put("huge.png", Bytes(header.begin(), header.begin() + 33)));
  EXPECT_EQ(test::error_message(answer),
            "Validation error: Picture too large (10001x10000): a login picture may have at most "
            "100 megapixels. Choose an ordinary photo.");

  // Locked: get_capacity wants a session, analyze_carrier the App Root Key.
  (void)state_->is_unlocked.with([](bool& v) { v = false; });
  answer = call("get_capacity", small);
  EXPECT_EQ(test::error_message(answer),
            "Validation error: Not authenticated. Please log in first.");
}

}  // namespace
}  // namespace vk::app
