#include <gtest/gtest.h>
#include <zlib.h>

#include <msgpack.hpp>
#include <random>

#include "vk/stego/picture.hpp"
#include "vk/vault/carrier.hpp"

namespace vk::vault {
namespace {

Bytes small_png(std::uint32_t w = 8, std::uint32_t h = 8) {
  vk::stego::Picture p{w, h, vk::stego::PixelFormat::Rgb8, Bytes(std::size_t{w} * h * 3, 0x40)};
  return *vk::stego::encode_png(p);
}

std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

TEST(StegoVaultHeader, AllEmptyStillWritesEveryEntry) {
  StegoVaultHeader h;
  auto bytes = serialize_stego_header(h);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(Bytes(bytes->begin(), bytes->begin() + 3), (Bytes{0xde, 0x00, 0x19}));
  auto handle = msgpack::unpack(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  const auto& map = handle.get().via.map;
  ASSERT_EQ(map.size, 25u);
  const std::vector<std::string> keys = {"version",
                                         "stego_mode",
                                         "outer_offset",
                                         "outer_size",
                                         "hidden_offset",
                                         "hidden_size",
                                         "outer_nonce",
                                         "hidden_nonce",
                                         "salt",
                                         "outer_integrity",
                                         "hidden_integrity",
                                         "argon2_memory",
                                         "argon2_iterations",
                                         "argon2_parallelism",
                                         "hardware_binding_hash",
                                         "recovery_blob",
                                         "fido2_credential_id",
                                         "fido2_public_key",
                                         "fido2_aaguid",
                                         "fido2_encrypted_secret",
                                         "tpm_sealed_blob",
                                         "tpm_provider",
                                         "qr_recovery_blob",
                                         "qr_recovery_mode",
                                         "qr_recovery_setup_salt"};
  int empty_bins = 0, nils = 0;
  for (std::uint32_t i = 0; i < map.size; ++i) {
    EXPECT_EQ(map.ptr[i].key.as<std::string>(), keys[i]);
    const auto& v = map.ptr[i].val;
    if (v.type == msgpack::type::BIN && v.via.bin.size == 0) ++empty_bins;
    if (v.type == msgpack::type::NIL) ++nils;
  }
  EXPECT_EQ(empty_bins, 14);
  EXPECT_EQ(nils, 3);
  EXPECT_EQ(map.ptr[0].val.as<int>(), 8);
  EXPECT_EQ(map.ptr[1].val.as<std::string>(), "Default");
  EXPECT_EQ(map.ptr[21].val.as<std::string>(), "None");

  // Shortest forms: version 8 is the byte 0x08, outer_size 200 is 0xcc 0xc8.
  EXPECT_EQ((*bytes)[3 + 8], 0x08);
  h.outer_size = 200;
  h.stego_mode = vk::stego::StegoMode::Stealth;
  h.tpm_provider = TpmProvider::Tpm2Linux;
  h.argon2_memory = 70000;
  set_outer_integrity(h, Bytes{1, 2, 3});
  auto again = serialize_stego_header(h);
  auto h2 = msgpack::unpack(reinterpret_cast<const char*>(again->data()), again->size());
  const auto& m2 = h2.get().via.map;
  EXPECT_EQ(m2.ptr[1].val.as<std::string>(), "Stealth");
  EXPECT_EQ(m2.ptr[3].val.as<int>(), 200);
  EXPECT_EQ(m2.ptr[9].val.via.bin.size, 32u);
  EXPECT_EQ(m2.ptr[11].val.as<int>(), 70000);
  EXPECT_EQ(m2.ptr[21].val.as<std::string>(), "Tpm2Linux");
  const Bytes outer_size_form = {0xaa, 'o', 'u', 't', 'e',  'r', '_',
                                 's',  'i', 'z', 'e', 0xcc, 0xc8};
  EXPECT_NE(
      std::search(again->begin(), again->end(), outer_size_form.begin(), outer_size_form.end()),
      again->end());
}

TEST(StegoVaultContainer, LayoutPerMode) {
  StegoVaultHeader h;
  const Bytes outer = {1, 2, 3}, hidden = {4, 5};
  const Bytes head = *serialize_stego_header(h);
  auto d = build_container(vk::stego::StegoMode::Default, h, outer, hidden);
  auto s = build_container(vk::stego::StegoMode::Stealth, h, outer, hidden);
  ASSERT_TRUE(d && s);
  EXPECT_EQ(Bytes(d->begin(), d->begin() + 8), (Bytes{'v', 'K', 'N', 'T', 1, 0, 0, 0}));
  EXPECT_EQ(Bytes(d->begin() + 8, d->end()), *s);
  const std::uint32_t len = static_cast<std::uint32_t>(head.size());
  EXPECT_EQ(Bytes(s->begin(), s->begin() + 4),
            (Bytes{static_cast<std::uint8_t>(len), static_cast<std::uint8_t>(len >> 8), 0, 0}));
  EXPECT_EQ(Bytes(s->end() - 5, s->end()), (Bytes{1, 2, 3, 4, 5}));
}

TEST(MarkerChunk, InsertedAfterTheFirstChunkAndAcceptedByDecoders) {
  const Bytes png = small_png();
  auto marked = insert_marker_chunk(Bytes(png));
  ASSERT_TRUE(marked.has_value());
  ASSERT_EQ(marked->size(), png.size() + 16);
  const auto marker = marker_chunk();
  EXPECT_EQ(Bytes(marked->begin() + 33, marked->begin() + 49), Bytes(marker.begin(), marker.end()));
  EXPECT_EQ(Bytes(marker.begin(), marker.begin() + 12),
            (Bytes{0, 0, 0, 4, 'v', 'K', 'N', 'T', 1, 0, 0, 0}));
  EXPECT_EQ(be32(marker.data() + 12), crc32(0, marker.data() + 4, 8));
  auto decoded = vk::stego::decode_png(*marked);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->pixels, vk::stego::decode_png(png)->pixels);

  // Not a PNG: unchanged. A first chunk other than IHDR still gets the marker after it.
  const Bytes jpeg = {0xff, 0xd8, 0xff, 0xe0, 1, 2, 3};
  EXPECT_EQ(*insert_marker_chunk(Bytes(jpeg)), jpeg);
  Bytes odd = png;
  std::memcpy(odd.data() + 12, "abCD", 4);
  auto odd_marked = insert_marker_chunk(Bytes(odd));
  ASSERT_TRUE(odd_marked.has_value());
  EXPECT_EQ(Bytes(odd_marked->begin() + 33, odd_marked->begin() + 49),
            Bytes(marker.begin(), marker.end()));

  EXPECT_EQ(insert_marker_chunk(Bytes(png.begin(), png.begin() + 32)).error().text,
            "IO: File too small for PNG header");
  Bytes lying = png;
  lying[8] = 0x7f;  // first chunk claims about 2 GB
  EXPECT_EQ(insert_marker_chunk(std::move(lying)).error().debug_string(),
            "CryptoError(\"IO: Invalid PNG structure\")");
}

TEST(MarkerChunk, LegacySpellingIsRewritten) {
  auto marked = *insert_marker_chunk(small_png());
  Bytes legacy = marked;
  legacy[33 + 4] = 'V';
  // The older spelling is a critical chunk that decoders refuse.
  EXPECT_FALSE(vk::stego::decode_png(legacy).has_value());
  ASSERT_TRUE(rewrite_legacy_marker(legacy).has_value());
  EXPECT_EQ(legacy, marked);
  EXPECT_TRUE(vk::stego::decode_png(legacy).has_value());

  Bytes already = marked;
  ASSERT_TRUE(rewrite_legacy_marker(already).has_value());
  EXPECT_EQ(already, marked);

  Bytes cut(marked.begin(), marked.end() - 20);  // the last data chunk runs past the end
  EXPECT_EQ(rewrite_legacy_marker(cut).error().text, "IO: Invalid PNG structure");
}

}  // namespace
}  // namespace vk::vault
