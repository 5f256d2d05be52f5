// A real login picture session for tests of the write path and of every command that writes the
// vault: a PNG picture made with the record model's codec, an unlocked state whose entries live
// only in the session store (as a login leaves it), and a reader that extracts and opens what the
// picture on disk holds. Header-only: it needs the application state, which only the tests that
// include it link.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "vk/app/login_carrier.hpp"
#include "vk/app/session_guards.hpp"
#include "vk/auth/seal_envelope.hpp"
#include "vk/crypto/crypto.hpp"
#include "vk/stego/picture.hpp"
#include "vk/stego/region.hpp"
#include "vk/stego/stego.hpp"
#include "vk/test/temp_dir.hpp"

namespace vk::test {

namespace login_session_detail {
using Bytes = std::vector<std::uint8_t>;
}

// Fixed key material of the test session.
inline const login_session_detail::Bytes kLoginArk(32, 0x42);
inline const login_session_detail::Bytes kLoginCarrierKey(32, 0x5a);
inline const login_session_detail::Bytes kLoginCapability(32, 0x11);
inline const login_session_detail::Bytes kLoginShare(32, 0x22);

// A small full entry; `with_lists` adds notes, a tag, a custom field and a history item.
inline vk::auth::StegoEntryV1 make_entry(const std::string& id, const std::string& password,
                                         bool with_lists = true) {
  using vk::auth::SecretText;
  vk::auth::StegoEntryV1 e;
  e.id = SecretText(id);
  e.name = SecretText("name-" + id);
  e.entry_type = SecretText("login");
  e.username = SecretText("user-" + id);
  e.password = SecretText(password);
  e.url = SecretText("https://example.org/" + id);
  e.category = SecretText("web");
  e.created_at = SecretText("2026-01-01T00:00:00Z");
  e.updated_at = SecretText("2026-01-02T00:00:00Z");
  if (with_lists) {
    e.notes = SecretText("notes of " + id);
    e.tags.push_back(SecretText("tag"));
    e.custom_fields.push_back(
        {SecretText("pin"), SecretText("0000"), true, vk::auth::CustomFieldKind::password});
    e.password_history.push_back({SecretText("old-" + password), SecretText("2025-12-31")});
    e.favorite = true;
  }
  return e;
}

inline int real_sync_folder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int rc = ::fsync(fd);
  const int err = rc != 0 ? errno : 0;
  ::close(fd);
  return err;
}

inline int real_rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// The real codec, the fixed carrier key as the machine's seed, the system's randomness, the write
// path's own rename and the folder flush.
inline vk::app::CarrierServices test_carrier_services() {
  return {vk::app::make_login_carrier_codec(),
          [] {
            return std::expected<vk::memory::SecretBuffer, std::string>(
                vk::memory::copy_secret_from_slice(kLoginCarrierKey));
          },
          [](std::span<std::uint8_t> out) { return vk::crypto::fill_os_random(out); }, nullptr,
          real_sync_folder};
}

// A noise picture: large enough for two regions of a 16,384-byte padded envelope each at 512.
inline login_session_detail::Bytes noise_png(std::uint32_t side) {
  vk::stego::Picture picture;
  picture.width = side;
  picture.height = side;
  picture.format = vk::stego::PixelFormat::Rgba8;
  picture.pixels.resize(std::size_t{side} * side * 4);
  std::uint32_t x = 12345;
  for (auto& b : picture.pixels) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  auto png = vk::stego::encode_png(picture);
  EXPECT_TRUE(png);
  return png ? *png : login_session_detail::Bytes{};
}

inline vk::auth::StegoSealHeaderV2 login_seal_header() {
  vk::auth::StegoSealHeaderV2 h;
  h.wrapped_capability = {1, 2, 3, 4};
  h.envelope_id.fill(7);
  h.envelope_number = 3;
  return h;
}

// Writes a login picture at `path`: `entries` in the real envelope, `decoy` in the decoy one,
// embedded with `carrier_key` (the machine's seed).
inline void create_login_picture(const std::filesystem::path& path,
                                 const vk::auth::StegoEntryList& entries,
                                 const vk::auth::StegoEntryList& decoy, std::size_t padded = 16384,
                                 std::uint32_t side = 512,
                                 const login_session_detail::Bytes& carrier_key = kLoginCarrierKey) {
  auto codec = vk::app::make_login_carrier_codec();
  const std::filesystem::path cover = path.parent_path() / "cover.png";
  write_file(cover, noise_png(side));
  vk::auth::LoginStegoPayloadV1 payload;
  payload.entries = vk::app::clone_stego_entries(entries);
  auto encoded = vk::auth::encode_login_stego_payload(payload);
  ASSERT_TRUE(encoded);
  auto decoy_bytes = codec->encode_decoy_payload(decoy);
  ASSERT_TRUE(decoy_bytes);
  auto pair =
      codec->seal_login_envelope_pair(encoded->bytes(), decoy_bytes->bytes(), kLoginCapability,
                                      kLoginShare, login_seal_header(), padded);
  ASSERT_TRUE(pair) << pair.error();
  write_file(path, {});
  auto embedded =
      codec->embed_login_envelopes_into_png(vk::app::CarrierKind::Png, cover, path, pair->first,
                                            pair->second, carrier_key, carrier_key);
  ASSERT_TRUE(embedded) << embedded.error();
  ::chmod(path.c_str(), 0644);
  std::filesystem::remove(cover);
}

// The RGBA byte of each colour channel (slot) of one half of a login picture.
inline std::vector<std::size_t> login_half_bytes(std::uint32_t width, std::uint32_t height,
                                                 int half) {
  const auto region = vk::stego::picture_half(vk::stego::slot_count(width, height), half);
  std::vector<std::size_t> out;
  out.reserve(region.count);
  for (std::uint64_t slot = region.start; slot < region.start + region.count; ++slot) {
    out.push_back(static_cast<std::size_t>(slot + slot / 3));
  }
  return out;
}

// The colour channels of one half of the login picture on disk, in slot order: what a write that
// leaves that half alone must keep byte for byte.
inline login_session_detail::Bytes login_half_channels(const std::filesystem::path& path,
                                                       int half) {
  auto picture = vk::stego::decode_png(read_file(path));
  EXPECT_TRUE(picture);
  if (!picture) return {};
  EXPECT_EQ(picture->format, vk::stego::PixelFormat::Rgba8);
  login_session_detail::Bytes out;
  for (auto at : login_half_bytes(picture->width, picture->height, half)) {
    out.push_back(picture->pixels[at]);
  }
  return out;
}

// Breaks one half of the login picture on disk the way a damaged copy is broken: the lowest bit
// of every other colour channel of that half flips (flipping all seven of a group would leave its
// three bits as they were), so no key finds a frame there any more. The other half is left as it
// was.
inline void damage_login_half(const std::filesystem::path& path, int half) {
  auto picture = vk::stego::decode_png(read_file(path));
  ASSERT_TRUE(picture);
  ASSERT_EQ(picture->format, vk::stego::PixelFormat::Rgba8);
  const auto bytes = login_half_bytes(picture->width, picture->height, half);
  for (std::size_t i = 0; i < bytes.size(); i += 2) picture->pixels[bytes[i]] ^= 1;
  auto png = vk::stego::encode_png(*picture);
  ASSERT_TRUE(png);
  write_file(path, *png);
}

// An unlocked session as the login leaves it: the payload without entries, the entries only in
// the store, the decoy list in memory and the picture pinned.
inline void open_login_session(vk::app::AppState& state, const std::filesystem::path& path,
                               const vk::auth::StegoEntryList& entries,
                               const vk::auth::StegoEntryList& decoy) {
  (void)state.is_unlocked.with([](bool& v) { v = true; });
  vk::app::store_unlocked_ark(state, vk::memory::copy_secret_from_slice(kLoginArk));
  (void)state.session.with([&](auto& s) {
    s.emplace();
    s->path = vk::memory::SecretString(path.string());
  });
  (void)state.login_stego_payload.with([](auto& p) { p.emplace(); });
  auto store = vk::app::build_session_entry_store(kLoginArk, vk::app::clone_stego_entries(entries));
  ASSERT_TRUE(store);
  (void)state.session_entry_store.with([&](auto& s) { s = std::move(*store); });
  (void)state.login_stego_v2_session.with([](auto& v) {
    v.emplace();
    v->wrapped_capability = login_seal_header().wrapped_capability;
    v->capability_secret = vk::memory::copy_secret_from_slice(kLoginCapability);
    v->server_share = vk::memory::copy_secret_from_slice(kLoginShare);
  });
  (void)state.decoy_entries.with([&](auto& d) { d = vk::app::clone_stego_entries(decoy); });
  (void)state.carrier_pin.with(
      [&](auto& pin) { pin.emplace(::open(path.c_str(), O_RDONLY | O_CLOEXEC)); });
}

// What the picture on disk holds.
struct LoginDiskState {
  vk::auth::LoginStegoPayloadV1 payload;
  login_session_detail::Bytes decoy_plain;
  std::size_t envelope_size = 0;
};

inline std::expected<LoginDiskState, std::string> read_login_disk(
    const std::filesystem::path& path,
    const login_session_detail::Bytes& carrier_key = kLoginCarrierKey) {
  auto codec = vk::app::make_login_carrier_codec();
  auto real_env =
      codec->extract_login_envelope(vk::app::CarrierKind::Png, path, carrier_key, 0);
  if (!real_env) return std::unexpected("region 0: " + real_env.error());
  auto decoy_env =
      codec->extract_login_envelope(vk::app::CarrierKind::Png, path, carrier_key, 1);
  if (!decoy_env) return std::unexpected("region 1: " + decoy_env.error());
  const vk::auth::SealSecret a(kLoginCapability.data(), 32);
  const vk::auth::SealSecret b(kLoginShare.data(), 32);
  auto real = vk::auth::open_stego_seal_v2(a, b, 0, real_env->bytes());
  if (!real) return std::unexpected("real envelope does not open");
  auto decoy = vk::auth::open_stego_seal_v2(a, b, 1, decoy_env->bytes());
  if (!decoy) return std::unexpected("decoy envelope does not open");
  auto payload = vk::auth::read_login_stego_payload(real->bytes());
  if (!payload) return std::unexpected("payload does not decode");
  if (real_env->size() != decoy_env->size()) return std::unexpected("envelope sizes differ");
  return LoginDiskState{std::move(*payload),
                        login_session_detail::Bytes(decoy->bytes().begin(), decoy->bytes().end()),
                        real_env->size()};
}

// The store's entries, opened.
inline vk::auth::StegoEntryList open_store_entries(vk::app::AppState& state) {
  vk::auth::StegoEntryList out;
  state.session_entry_store.with_even_if_poisoned([&](auto& store) {
    ASSERT_TRUE(store.has_value());
    auto all = vk::app::open_all_store_entries(*store);
    ASSERT_TRUE(all) << all.error().debug();
    out = std::move(*all);
  });
  return out;
}

inline vk::auth::LoginStegoPayloadV1 copy_memory_payload(vk::app::AppState& state) {
  vk::auth::LoginStegoPayloadV1 out;
  state.login_stego_payload.with_even_if_poisoned([&](auto& p) {
    ASSERT_TRUE(p.has_value());
    out = *p;
  });
  return out;
}

}  // namespace vk::test
