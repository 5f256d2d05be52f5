// Recovery pictures on a real login session: writing and proving one target, reading it back from
// a copy, and every way a target can fail without touching the picture already there.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "services/backup_writing/backup_targets.hpp"
#include "services/backup_writing/recovery_bundle_file.hpp"
#include "vk/auth/backup_bundle.hpp"
#include "vk/auth/backup_payload.hpp"
#include "vk/codec/base64.hpp"
#include "vk/test/login_session.hpp"

namespace vk::app {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

Bytes read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

vk::stego::Picture noise_picture(std::uint32_t side, std::uint32_t seed = 99) {
  vk::stego::Picture picture;
  picture.width = side;
  picture.height = side;
  picture.format = vk::stego::PixelFormat::Rgba8;
  picture.pixels.resize(std::size_t{side} * side * 4);
  for (auto& b : picture.pixels) {
    seed = seed * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(seed >> 24);
  }
  return picture;
}

void write_cover(const fs::path& path, std::uint32_t side) {
  auto png = vk::stego::encode_png(noise_picture(side));
  ASSERT_TRUE(png);
  vk::test::write_file(path, *png);
}

class RecoveryPictureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_carrier_services(vk::test::test_carrier_services());
    fs::create_directories(dir_.path() / "login");
    fs::create_directories(dir_.path() / "backups");
    picture_ = dir_.path() / "login" / "login.png";
    vk::test::create_login_picture(picture_, {}, {});
    state_ = std::make_shared<AppState>();
    vk::test::open_login_session(*state_, picture_, {}, {});
    for (std::size_t i = 0; i < seed_.size(); ++i) seed_[i] = static_cast<std::uint8_t>(3 * i + 1);
    vk::auth::BackupPayloadV1 payload;
    payload.entries.push_back(vk::test::make_entry("e1", "pw"));
    auto encoded = vk::auth::encode_backup_payload(payload);
    ASSERT_TRUE(encoded);
    vk::auth::testing::set_backup_seal_cost(vk::crypto::Argon2idParams{
        .output_length = 32, .memory_kib = 8192, .iterations = 1, .parallelism = 1});
    auto sealed = vk::auth::seal_login_backup_with_master_phrase(encoded->bytes(), seed_);
    vk::auth::testing::set_backup_seal_cost(std::nullopt);
    ASSERT_TRUE(sealed);
    file_ = write_recovery_bundle_file(*sealed);
    cover_ = dir_.path() / "cover.png";
    write_cover(cover_, 128);
  }
  void TearDown() override { install_carrier_services(vk::test::test_carrier_services()); }

  vk::auth::BackupLocationV1 location(const fs::path& carrier, const fs::path& cover) {
    vk::auth::BackupLocationV1 l;
    l.coverPath = cover.string();
    l.carrierPath = carrier.string();
    return l;
  }

  vk::test::TempDir dir_;
  fs::path picture_;
  fs::path cover_;
  std::shared_ptr<AppState> state_;
  std::array<std::uint8_t, 16> seed_{};
  Bytes file_;
};

TEST_F(RecoveryPictureTest, WrittenPictureIsProvenPrivateAndReadableFromACopy) {
  const fs::path target = dir_.path() / "backups" / "Backup.png";
  auto result = write_png_backup_target(*state_, location(target, cover_), file_, seed_);
  EXPECT_EQ(backup_target_result_json(result).dump(),
            R"({"directory":")" + (dir_.path() / "backups").string() +
                R"(","written":true,"proven":true,"error":null})");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(dir_.path() / "backups" /
                          (".Backup.png.tmp-" + std::to_string(::getpid()))));

  // A copy in another folder still carries the bundle.
  const fs::path copy = dir_.path() / "copy.PNG";
  fs::copy_file(target, copy);
  auto text = extract_recovery_backup_png(*state_, copy.string());
  ASSERT_TRUE(text) << text.error().debug();
  EXPECT_EQ(vk::codec::base64_decode_strict(*text), file_);

  // Edited pixels lose the frame.
  auto edited = vk::stego::load_picture_rgba(copy);
  ASSERT_TRUE(edited);
  for (std::size_t i = 0; i < edited->pixels.size(); i += 3) edited->pixels[i] ^= 1;
  vk::test::write_file(copy, *vk::stego::encode_png(*edited));
  auto gone = extract_recovery_backup_png(*state_, copy.string());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "RECOVERY_BACKUP_PNG_EXTRACT_FAILED");
}

TEST_F(RecoveryPictureTest, JpegCoverIsAccepted) {
  // A PNG renamed .JPEG is still recognised by its content; the name only has to be allowed.
  const fs::path jpeg_named = dir_.path() / "cover.JPEG";
  fs::copy_file(cover_, jpeg_named);
  const fs::path target = dir_.path() / "backups" / "b.png";
  auto result = write_png_backup_target(*state_, location(target, jpeg_named), file_, seed_);
  EXPECT_TRUE(result.proven);
}

TEST_F(RecoveryPictureTest, UnreachableTargetsLeaveTheOldPicture) {
  const fs::path target = dir_.path() / "backups" / "Backup.png";
  ASSERT_TRUE(write_png_backup_target(*state_, location(target, cover_), file_, seed_).proven);
  const Bytes before = read_all(target);

  const fs::path small = dir_.path() / "small.png";
  write_cover(small, 40);  // capacity 257 bytes: the bundle does not fit
  const fs::path linked = dir_.path() / "linked.png";
  fs::create_symlink(cover_, linked);
  struct Case {
    const char* name;
    fs::path carrier;
    fs::path cover;
  };
  const std::vector<Case> cases = {
      {"cover moved away", target, dir_.path() / "gone.png"},
      {"cover too small", target, small},
      {"cover is a link", target, linked},
      {"cover with a text extension", target, dir_.path() / "cover.txt"},
      {"target .jpg", dir_.path() / "backups" / "Backup.jpg", cover_},
      {"target named .png only", dir_.path() / "backups" / ".png", cover_},
      {"target folder removed", dir_.path() / "nowhere" / "Backup.png", cover_},
      {"target in the login folder", dir_.path() / "login" / "Backup.png", cover_},
      {"target in the login folder, other case", dir_.path() / "LOGIN" / "Backup.png", cover_},
  };
  fs::copy_file(cover_, dir_.path() / "cover.txt");
  fs::create_directories(dir_.path() / "LOGIN");
  // The login folder test is by text; make the upper-case spelling a real, different folder.
  for (const auto& c : cases) {
    auto result = write_png_backup_target(*state_, location(c.carrier, c.cover), file_, seed_);
    EXPECT_FALSE(result.written) << c.name;
    EXPECT_FALSE(result.proven) << c.name;
    EXPECT_EQ(result.error, std::optional<std::string>("unreachable")) << c.name;
  }
  EXPECT_EQ(read_all(target), before);
  EXPECT_FALSE(fs::exists(dir_.path() / "backups" / "Backup.jpg"));
  EXPECT_FALSE(fs::exists(dir_.path() / "login" / "Backup.png"));
}

TEST_F(RecoveryPictureTest, SixteenBySixteenCoverTakesThirtyOneBytes) {
  const fs::path tiny = dir_.path() / "tiny.png";
  write_cover(tiny, 16);
  const fs::path target = dir_.path() / "backups" / "tiny-backup.png";
  const Bytes fits(31, 0x42), too_big(32, 0x42);
  auto small = write_png_backup_target(*state_, location(target, tiny), fits, seed_);
  EXPECT_TRUE(small.written);  // written, but 31 bytes are no bundle: the proof fails
  EXPECT_EQ(small.error, std::optional<std::string>("proof_failed"));
  auto text = extract_recovery_backup_png(*state_, target.string());
  ASSERT_TRUE(text);
  EXPECT_EQ(vk::codec::base64_decode_strict(*text), fits);
  auto big = write_png_backup_target(*state_, location(target, tiny), too_big, seed_);
  EXPECT_FALSE(big.written);
  EXPECT_EQ(big.error, std::optional<std::string>("unreachable"));
}

TEST_F(RecoveryPictureTest, ProofFailsForAnotherSeedOrReplacedContent) {
  const fs::path target = dir_.path() / "backups" / "Backup.png";
  auto other_seed = seed_;
  other_seed[0] ^= 1;
  auto wrong = write_png_backup_target(*state_, location(target, cover_), file_, other_seed);
  EXPECT_TRUE(wrong.written);
  EXPECT_FALSE(wrong.proven);
  EXPECT_EQ(wrong.error, std::optional<std::string>("proof_failed"));

  // Another program puts different content in place between the flush and the rename.
  auto services = vk::test::test_carrier_services();
  services.before_rename = [&](const fs::path& temp) {
    auto other = vk::stego::encode_png(noise_picture(128, 7));
    vk::test::write_file(temp, *other);
  };
  install_carrier_services(services);
  auto replaced = write_png_backup_target(*state_, location(target, cover_), file_, seed_);
  EXPECT_TRUE(replaced.written);
  EXPECT_EQ(replaced.error, std::optional<std::string>("proof_failed"));
}

TEST_F(RecoveryPictureTest, FailedFolderFlushIsAFailedWrite) {
  auto services = vk::test::test_carrier_services();
  services.sync_folder = [](const fs::path&) { return EIO; };
  install_carrier_services(services);
  const fs::path target = dir_.path() / "backups" / "Backup.png";
  auto result = write_png_backup_target(*state_, location(target, cover_), file_, seed_);
  EXPECT_FALSE(result.written);
  EXPECT_EQ(result.error, std::optional<std::string>("unreachable"));
  auto direct = write_png_file_atomically(target, Bytes{1, 2, 3});
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().kind(), AppError::Kind::Io);
}

TEST_F(RecoveryPictureTest, StagingNeverFollowsALink) {
  const fs::path target = dir_.path() / "backups" / "Backup.png";
  const fs::path victim = dir_.path() / "victim";
  vk::test::write_file(victim, Bytes{7});
  // A leftover temporary is removed first; a link put there is removed, not written through.
  const fs::path temp =
      dir_.path() / "backups" / (".Backup.png.tmp-" + std::to_string(::getpid()));
  fs::create_symlink(victim, temp);
  ASSERT_TRUE(write_png_file_atomically(target, Bytes{1, 2, 3}));
  EXPECT_EQ(read_all(victim), Bytes{7});
  EXPECT_EQ(read_all(target), (Bytes{1, 2, 3}));
}

TEST_F(RecoveryPictureTest, PathChecksName) {
  fs::create_directories(dir_.path() / "pics");
  vk::test::write_file(dir_.path() / "pics" / "a.png", Bytes{1});
  struct Case {
    std::string path;
    bool must_exist, jpeg;
    std::string error;  // empty: accepted
  };
  const std::string d = (dir_.path() / "pics").string();
  const std::vector<Case> cases = {
      {d + "/a.png", true, false, ""},
      {d + "/A.PnG", false, false, ""},
      {d + "/b.jpeg", false, true, ""},
      {d + "/b.jpeg", false, false, "RECOVERY_BACKUP_PNG_EXTENSION_INVALID"},
      {d + "/.png", false, false, "RECOVERY_BACKUP_PNG_EXTENSION_INVALID"},
      {d + "/png", false, false, "RECOVERY_BACKUP_PNG_EXTENSION_INVALID"},
      {d + "/missing.png", true, false, "RECOVERY_BACKUP_PNG_NOT_FOUND"},
      {d + "/nowhere/a.png", false, false, "RECOVERY_BACKUP_PNG_PATH_INVALID"},
      {d + "/..", false, false, "RECOVERY_BACKUP_PNG_PATH_INVALID"},
      {"a.png", false, false, "RECOVERY_BACKUP_PNG_PATH_INVALID"},
      {"", false, false, "PNG path must not be empty"},
  };
  for (const auto& c : cases) {
    auto checked = check_recovery_png_path(c.path, c.must_exist, c.jpeg);
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << c.path << ": " << checked.error().text();
    } else {
      ASSERT_FALSE(checked) << c.path;
      EXPECT_EQ(checked.error().text(), c.error) << c.path;
    }
  }
}

}  // namespace
}  // namespace vk::app
