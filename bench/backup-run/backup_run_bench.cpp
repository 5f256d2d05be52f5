// Timing helper of run.sh: refresh_automatic_backup through the dispatcher on a login with a plain
// backup file and a recovery picture made from a photo-like 12-megapixel cover, against the work
// such a run cannot avoid, done with the libraries directly in the same process:
//   six Argon2id derivations at the bundle cost (two bundles, each sealed and opened again, and
//   one proof per target), one keyed embed and one extract on the decoded cover, two libspng
//   decodes (the cover and the written picture read back), one libspng encode, and both files
//   written and flushed.
// Usage: bench_backup_run <folder> <rounds>. Prints one line per round:
//   "<refresh seconds> <reference seconds>"
#include <fcntl.h>
#include <spng.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "services/backup_writing/recovery_bundle_file.hpp"
#include "vk/app/backup_seed.hpp"
#include "../common/command_call.hpp"
#include "vk/app/dispatch.hpp"
#include "vk/app/login_carrier.hpp"
#include "vk/app/runtime.hpp"
#include "vk/app/session_guards.hpp"
#include "vk/app/session_store.hpp"
#include "vk/auth/login_payload.hpp"
#include "vk/crypto/crypto.hpp"
#include "vk/stego/picture.hpp"
#include "vk/stego/stego.hpp"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kCoverWidth = 4000;
constexpr std::uint32_t kCoverHeight = 3000;
const Bytes kMachineSeed(32, 0x5a);
const Bytes kArk(32, 0x42);
const Bytes kCapability(32, 0x11);
const Bytes kShare(32, 0x22);
// The bundle's key derivation as the backups run it.
const vk::crypto::Argon2idParams kBundleCost{32, 262144, 8, 4};

[[noreturn]] void die(const std::string& what) {
  std::cerr << "bench_backup_run: " << what << "\n";
  std::exit(1);
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

using vk::bench::call;

void write_file(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) die("cannot write " + path.string());
}

Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// A smooth picture with a little noise: compresses like a photograph.
vk::stego::Picture photo_like(std::uint32_t width, std::uint32_t height) {
  vk::stego::Picture p{width, height, vk::stego::PixelFormat::Rgba8,
                       Bytes(std::size_t{width} * height * 4)};
  std::mt19937 rng(7);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* px = p.pixels.data() + (std::size_t{y} * width + x) * 4;
      const double fx = x / 400.0, fy = y / 300.0;
      for (int c = 0; c < 3; ++c) {
        const double v =
            128 + 60 * std::sin(fx * (c + 1) + fy) + 40 * std::cos(fy * 1.7 - fx * 0.3 * c);
        const int noisy = static_cast<int>(v) + static_cast<int>(rng() % 7) - 3;
        px[c] = static_cast<std::uint8_t>(std::clamp(noisy, 0, 255));
      }
      px[3] = 255;
    }
  }
  return p;
}

Bytes noise_png(std::uint32_t side) {
  vk::stego::Picture picture{side, side, vk::stego::PixelFormat::Rgba8,
                             Bytes(std::size_t{side} * side * 4)};
  std::uint32_t x = 12345;
  for (auto& b : picture.pixels) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  auto png = vk::stego::encode_png(picture);
  if (!png) die("noise picture");
  return *png;
}

struct CtxFree {
  void operator()(spng_ctx* ctx) const noexcept { spng_ctx_free(ctx); }
};

// One plain libspng decode of a file into 8-bit RGBA.
vk::stego::Picture spng_decode(const fs::path& path) {
  const Bytes bytes = read_file(path);
  std::unique_ptr<spng_ctx, CtxFree> ctx(spng_ctx_new(0));
  spng_set_image_limits(ctx.get(), 0x7fffffffu, 0x7fffffffu);
  spng_set_png_buffer(ctx.get(), bytes.data(), bytes.size());
  spng_ihdr ihdr{};
  if (spng_get_ihdr(ctx.get(), &ihdr) != 0) die("reference decode header");
  std::size_t size = 0;
  spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size);
  vk::stego::Picture p{ihdr.width, ihdr.height, vk::stego::PixelFormat::Rgba8, Bytes(size)};
  if (spng_decode_image(ctx.get(), p.pixels.data(), size, SPNG_FMT_RGBA8, 0) != 0) {
    die("reference decode");
  }
  return p;
}

// One plain libspng encode (zlib level 1, adaptive filters).
Bytes spng_encode(const vk::stego::Picture& p) {
  std::unique_ptr<spng_ctx, CtxFree> ctx(spng_ctx_new(SPNG_CTX_ENCODER));
  spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_LEVEL, 1);
  spng_ihdr ihdr{};
  ihdr.width = p.width;
  ihdr.height = p.height;
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  spng_set_ihdr(ctx.get(), &ihdr);
  if (spng_encode_image(ctx.get(), p.pixels.data(), p.pixels.size(), SPNG_FMT_PNG,
                        SPNG_ENCODE_FINALIZE) != 0) {
    die("reference encode");
  }
  std::size_t len = 0;
  int error = 0;
  auto* out = static_cast<std::uint8_t*>(spng_get_png_buffer(ctx.get(), &len, &error));
  if (out == nullptr) die("reference encode buffer");
  Bytes png(out, out + len);
  std::free(out);
  return png;
}

void write_flushed(const fs::path& path, const Bytes& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) die("reference write");
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) die("reference write");
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) die("reference fsync");
  ::close(fd);
}

struct Login {
  std::shared_ptr<vk::app::AppState> state;
  fs::path folder;
  fs::path cover;
  fs::path plain_target;
  fs::path picture_target;
  std::size_t bundle_bytes = 0;
};

// A signed-in login with enrolled recovery words (wrapped to this machine as the enrolment does,
// without a QR factor), three entries, and two backup locations.
Login make_login(const fs::path& folder) {
  vk::app::CarrierServices services{
      vk::app::make_login_carrier_codec(),
      [] {
        return std::expected<vk::memory::SecretBuffer, std::string>(
            vk::memory::copy_secret_from_slice(kMachineSeed));
      },
      [](std::span<std::uint8_t> out) { return vk::crypto::fill_os_random(out); },
      [](const fs::path& from, const fs::path& to) {
        return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
      },
      [](const fs::path& dir) {
        const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return errno;
        const int rc = ::fsync(fd);
        const int err = rc != 0 ? errno : 0;
        ::close(fd);
        return err;
      }};
  vk::app::install_carrier_services(services);

  Login login;
  login.folder = folder;
  for (const char* sub : {"login", "plain", "pictures"}) fs::create_directories(folder / sub);
  const fs::path picture = folder / "login" / "login.png";
  login.cover = folder / "cover.png";
  login.plain_target = folder / "plain" / "vault.vornakite-backup";
  login.picture_target = folder / "pictures" / "backup.png";

  vk::auth::StegoEntryList entries;
  for (int i = 0; i < 3; ++i) {
    using vk::auth::SecretText;
    vk::auth::StegoEntryV1 e;
    e.id = SecretText("entry-" + std::to_string(i));
    e.name = SecretText("Entry " + std::to_string(i));
    e.entry_type = SecretText("login");
    e.username = SecretText("user" + std::to_string(i));
    e.password = SecretText("pw-" + std::to_string(i));
    e.created_at = SecretText("2026-01-01T00:00:00Z");
    e.updated_at = SecretText("2026-01-02T00:00:00Z");
    entries.push_back(std::move(e));
  }

  // The login picture, sealed as the creation does.
  auto codec = vk::app::make_login_carrier_codec();
  const fs::path login_cover = folder / "login" / "cover.png";
  write_file(login_cover, noise_png(512));
  vk::auth::LoginStegoPayloadV1 payload;
  payload.entries = vk::app::clone_stego_entries(entries);
  auto encoded = vk::auth::encode_login_stego_payload(payload);
  if (!encoded) die("payload encode");
  auto decoy = codec->encode_decoy_payload({});
  if (!decoy) die("decoy encode");
  vk::auth::StegoSealHeaderV2 header;
  header.wrapped_capability = {1, 2, 3, 4};
  header.envelope_id.fill(7);
  header.envelope_number = 3;
  auto pair = codec->seal_login_envelope_pair(encoded->bytes(), decoy->bytes(), kCapability, kShare,
                                              header, 16384);
  if (!pair) die("seal: " + pair.error());
  write_file(picture, {});
  auto embedded = codec->embed_login_envelopes_into_png(vk::app::CarrierKind::Png, login_cover,
                                                        picture, pair->first, pair->second,
                                                        kMachineSeed, kMachineSeed);
  if (!embedded) die("embed: " + embedded.error());
  fs::remove(login_cover);

  // The session the sign-in leaves.
  login.state = std::make_shared<vk::app::AppState>();
  auto& state = *login.state;
  (void)state.is_unlocked.with([](bool& v) { v = true; });
  vk::app::store_unlocked_ark(state, vk::memory::copy_secret_from_slice(kArk));
  (void)state.session.with([&](auto& s) {
    s.emplace();
    s->path = vk::memory::SecretString(picture.string());
  });
  auto store = vk::app::build_session_entry_store(kArk, vk::app::clone_stego_entries(entries));
  if (!store) die("store");
  (void)state.session_entry_store.with([&](auto& s) { s = std::move(*store); });
  (void)state.login_stego_v2_session.with([&](auto& v) {
    v.emplace();
    v->wrapped_capability = header.wrapped_capability;
    v->capability_secret = vk::memory::copy_secret_from_slice(kCapability);
    v->server_share = vk::memory::copy_secret_from_slice(kShare);
    v->x25519_secret = vk::memory::copy_secret_from_slice(kShare);
  });
  (void)state.carrier_pin.with(
      [&](auto& pin) { pin.emplace(::open(picture.c_str(), O_RDONLY | O_CLOEXEC)); });
  if (!vk::app::cache_login_stego_key(state, kMachineSeed)) die("key cache");

  // Recovery words enrolled: the seed wrapped under this machine's at-rest key.
  Bytes entropy(16);
  if (vk::crypto::fill_os_random(entropy) != 0) die("random");
  auto kek = vk::crypto::hkdf_sha256(kMachineSeed, {}, vk::crypto::as_bytes(vk::app::kBackupSeedKekInfo), 32);
  if (!kek) die("kek");
  auto wrapped = vk::crypto::chacha20poly1305_seal(kek->bytes(), entropy,
                                                   vk::crypto::as_bytes(vk::app::kBackupSeedWrapAad));
  if (!wrapped) die("seed wrap");

  // The cover: photo-like, 12 megapixels.
  auto cover_png = vk::stego::encode_png(photo_like(kCoverWidth, kCoverHeight));
  if (!cover_png) die("cover");
  write_file(login.cover, *cover_png);

  (void)state.login_stego_payload.with([&](auto& p) {
    p.emplace();
    p->login_backup_seed_wrapped = *wrapped;
    p->recovery_hash = vk::crypto::blake3_hash(entropy);
    p->changes_since_backup = 1;
    p->backup_locations = {
        vk::auth::BackupLocationV1{"", login.plain_target.string(), vk::auth::BackupSyncKindV1::deviceOnly},
        vk::auth::BackupLocationV1{login.cover.string(), login.picture_target.string(),
                                   vk::auth::BackupSyncKindV1::deviceOnly}};
  });
  return login;
}

double time_refresh(Login& login) {
  const auto start = Clock::now();
  auto answer = call(login.state, "refresh_automatic_backup", {{"locale", "en"}});
  const double t = seconds_since(start);
  if (!answer.first) die("refresh_automatic_backup: " + answer.second.dump());
  const auto& targets = answer.second["targets"];
  if (!answer.second["healthy"].get<bool>() || targets.size() != 2 ||
      !targets[0]["proven"].get<bool>() || !targets[1]["proven"].get<bool>()) {
    die("the run was not healthy: " + answer.second.dump());
  }
  login.bundle_bytes = fs::file_size(login.plain_target);
  return t;
}

double time_reference(const Login& login) {
  const fs::path plain_copy = login.folder / "plain" / "reference.bin";
  const fs::path picture_copy = login.folder / "pictures" / "reference.png";
  Bytes password(16, 0x33);
  Bytes salt(32, 0x44);
  Bytes data(login.bundle_bytes + 10, 0x55);
  const auto start = Clock::now();
  for (int i = 0; i < 6; ++i) {
    auto key = vk::crypto::argon2id_derive(password, salt, kBundleCost);
    if (!key) die("argon2id");
  }
  auto cover = spng_decode(login.cover);
  const auto& picture_key = vk::app::recovery_picture_key();
  if (!vk::stego::stego_embed(vk::stego::StegoMode::Stealth, cover, data, picture_key)) die("embed");
  const Bytes png = spng_encode(cover);
  write_flushed(picture_copy, png);
  write_flushed(plain_copy, Bytes(login.bundle_bytes, 0x66));
  auto back = spng_decode(picture_copy);
  if (!vk::stego::stego_extract(vk::stego::StegoMode::Stealth, back, picture_key)) die("extract");
  const double t = seconds_since(start);
  fs::remove(plain_copy);
  fs::remove(picture_copy);
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: bench_backup_run <folder> <rounds>\n";
    return 2;
  }
  const fs::path folder = argv[1];
  const int rounds = std::atoi(argv[2]);
  Login login = make_login(folder);
  for (int round = 0; round < rounds; ++round) {
    // Alternate the two, so cache and device state even out.
    const double refresh = time_refresh(login);
    const double reference = time_reference(login);
    std::printf("%.6f %.6f\n", refresh, reference);
    std::fflush(stdout);
  }
  return 0;
}
