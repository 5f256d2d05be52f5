#include "vk/hidden_vault/headers.hpp"

#include <algorithm>
#include <cstring>

#include "vk/crypto/crypto.hpp"
#include "vk/hidden_vault/layout.hpp"

namespace vk::hidden_vault {
namespace {

using vk::crypto::as_bytes;

void put_le(std::uint8_t* p, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint64_t get_le(const std::uint8_t* p, int width) {
  std::uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
bool overlaps(std::uint64_t a, std::uint64_t a_end, std::uint64_t b, std::uint64_t b_end) {
  return a < b_end && b < a_end;
}

// A buffer of random bytes for a plain text whose unlisted bytes must be random.
HvResult<SecretBuffer> random_plain(std::size_t n) {
  SecretBuffer out = vk::memory::alloc_secret_buffer(n);
  if (int e = vk::crypto::fill_os_random(out.bytes()); e != 0) {
    return std::unexpected(hidden_vault_error_from_random(e));
  }
  return out;
}

void put_rescue(std::uint8_t* p, const RescueFields& r) {
  p[2] = r.rescue_proven;
  p[152] = r.recovery_mode;
  std::memcpy(p + 153, r.setup_salt.data(), 32);
  if (r.recovery_mode != 0) {
    put_le(p + 185, r.recovery_blob.size(), 2);
    std::memcpy(p + 187, r.recovery_blob.data(), r.recovery_blob.size());
  }
}

// Reads the rescue fields; false when the blob length is out of range with a mode set.
bool get_rescue(const std::uint8_t* p, RescueFields& r) {
  r.rescue_proven = p[2];
  r.recovery_mode = p[152];
  std::memcpy(r.setup_salt.data(), p + 153, 32);
  r.recovery_blob.clear();
  if (r.recovery_mode != 0) {
    const auto n = static_cast<std::size_t>(get_le(p + 185, 2));
    if (n < 1 || n > kMaxRecoveryBlob) return false;
    r.recovery_blob.assign(p + 187, p + 187 + n);
  }
  return true;
}

}  // namespace

Bytes locator_aad(std::uint8_t volume_byte) {
  const std::string_view label = "VORNAKITE_LOCATOR_V14";
  Bytes out(label.begin(), label.end());
  out.push_back(volume_byte);
  out.push_back(0x01);
  return out;
}

HvResult<Bytes> seal_v14_locator(const V14Locator& r, ByteView locator_key) {
  if (r.params.output_length >= (std::uint64_t{1} << 32)) {
    return std::unexpected(HiddenVaultError::corrupted("locator_output_length"));
  }
  auto plain = random_plain(128);
  if (!plain) return std::unexpected(plain.error());
  std::uint8_t* p = plain->data();
  p[0] = 1;
  p[1] = r.volume_byte;
  p[2] = 0;
  p[3] = 0;
  put_le(p + 4, r.params.memory_kib, 4);
  put_le(p + 8, r.params.iterations, 4);
  put_le(p + 12, r.params.parallelism, 4);
  put_le(p + 16, r.params.output_length, 4);
  std::memcpy(p + 20, r.salt.data(), 32);
  put_le(p + 52, r.region_start, 8);
  put_le(p + 60, r.region_len, 8);
  put_le(p + 68, r.blob_a, 8);
  put_le(p + 76, r.blob_b, 8);
  put_le(p + 84, r.blob_len, 4);
  auto sealed =
      vk::crypto::chacha20poly1305_seal(locator_key, plain->bytes(), locator_aad(r.volume_byte));
  if (!sealed) return std::unexpected(hidden_vault_error_from_crypto(sealed.error()));
  if (sealed->size() != kSealedLocatorLen)
    return std::unexpected(HiddenVaultError::corrupted("locator_sealed_len"));
  return std::move(*sealed);
}

HvResult<std::optional<V14Locator>> open_v14_locator(ByteView sealed, ByteView locator_key,
                                                     std::uint64_t file_size) {
  if (sealed.size() != kSealedLocatorLen) return std::nullopt;
  auto plain = vk::crypto::chacha20poly1305_open(locator_key, sealed, locator_aad(0));
  if (!plain) return std::nullopt;
  auto parsed = parse_v14_locator_plain(plain->bytes(), file_size);
  if (!parsed) return std::unexpected(parsed.error());
  return *parsed;
}

HvResult<V14Locator> parse_v14_locator_plain(ByteView plain, std::uint64_t file_size) {
  const auto bad = [](const char* why) {
    return std::unexpected(HiddenVaultError::corrupted(why));
  };
  if (plain.size() != 128) return bad("locator_len");
  const std::uint8_t* p = plain.data();
  if (p[0] != 1) return bad("locator_version");
  if (p[1] != 0 || p[2] != 0 || p[3] != 0) return bad("locator_type");
  V14Locator r;
  r.volume_byte = p[1];
  r.params.memory_kib = static_cast<std::uint32_t>(get_le(p + 4, 4));
  r.params.iterations = static_cast<std::uint32_t>(get_le(p + 8, 4));
  r.params.parallelism = static_cast<std::uint32_t>(get_le(p + 12, 4));
  r.params.output_length = static_cast<std::size_t>(get_le(p + 16, 4));
  if (!vk::crypto::validate_argon2_params(r.params)) return bad("locator_argon2");
  if (r.params.output_length != 32) return bad("locator_output_length");
  std::memcpy(r.salt.data(), p + 20, 32);
  r.region_start = get_le(p + 52, 8);
  r.region_len = get_le(p + 60, 8);
  r.blob_a = get_le(p + 68, 8);
  r.blob_b = get_le(p + 76, 8);
  r.blob_len = static_cast<std::uint32_t>(get_le(p + 84, 4));
  if (r.region_start > UINT64_MAX - r.region_len) return bad("locator_region_overflow");
  if (r.region_len == 0 || r.region_start < kRegionStart || r.region_start % 4096 != 0 ||
      r.region_start + r.region_len > file_size) {
    return bad("locator_region");
  }
  if (r.blob_len != 0) {
    for (std::uint64_t place : {r.blob_a, r.blob_b}) {
      if (place == 0) continue;
      if (place > UINT64_MAX - r.blob_len) return bad("locator_blob_overflow");
      if (place + r.blob_len > kKeyZoneStart) return bad("locator_blob_span");
    }
    if (r.blob_a != 0 && r.blob_b != 0 &&
        overlaps(r.blob_a, r.blob_a + r.blob_len, r.blob_b, r.blob_b + r.blob_len)) {
      return bad("locator_blob_overlap");
    }
  } else if (r.blob_a != 0 || r.blob_b != 0) {
    return bad("locator_blob_span");
  }
  return r;
}

HvResult<std::optional<V14Locator>> find_v14_locator(FileIo& file, std::uint64_t file_size,
                                                     ByteView cek) {
  auto keys = derive_v14_keys(cek);
  if (!keys) return std::unexpected(keys.error());
  const std::uint64_t zone = key_zone_start(file_size);
  for (std::uint64_t rel : kLocatorOffsets) {
    const std::uint64_t at = zone + rel;
    if (file_size < at + kSealedLocatorLen) continue;
    auto sealed = pread_exact_vec(file, at, kSealedLocatorLen);
    if (!sealed) continue;
    auto opened = open_v14_locator(*sealed, keys->locator_key.bytes(), file_size);
    if (opened && *opened) return opened;
  }
  return std::nullopt;
}

HvResult<Bytes> seal_v14_header(const V14Header& h, ByteView volume_key) {
  auto filler = RandomFiller::create();
  if (!filler) return std::unexpected(filler.error());
  return seal_v14_header(h, volume_key, *filler);
}

HvResult<Bytes> seal_v14_header(const V14Header& h, ByteView volume_key, RandomFiller& filler) {
  if (h.rescue.recovery_mode != 0 &&
      (h.rescue.recovery_blob.empty() || h.rescue.recovery_blob.size() > kMaxRecoveryBlob)) {
    return std::unexpected(HiddenVaultError::crypto("qr_recovery_blob_len"));
  }
  auto plain = random_plain(256);
  if (!plain) return std::unexpected(plain.error());
  std::uint8_t* p = plain->data();
  p[0] = 14;
  p[1] = h.volume_byte;
  std::memset(p + 3, 0, 5);
  put_le(p + 8, h.region_start, 8);
  put_le(p + 16, h.region_len, 8);
  put_le(p + 24, h.sealed_len, 8);
  put_le(p + 32, h.capacity, 8);
  std::memcpy(p + 40, h.hw_digest.data(), 32);
  put_le(p + 72, h.generation, 8);
  std::memcpy(p + 80, h.metadata_digest.data(), 32);
  put_rescue(p, h.rescue);
  const std::string_view aad =
      h.volume_byte == kHiddenVolume ? kHiddenHeaderAadV14 : kOuterHeaderAadV14;
  auto sealed = vk::crypto::chacha20poly1305_seal(volume_key, plain->bytes(), as_bytes(aad));
  if (!sealed) return std::unexpected(hidden_vault_error_from_crypto(sealed.error()));
  if (sealed->size() != kSealedHeaderLen)
    return std::unexpected(HiddenVaultError::corrupted("header_cipher_len"));
  Bytes slot(kHeaderSlotLen);
  filler.fill(std::span(slot).subspan(kSealedHeaderLen));
  std::copy(sealed->begin(), sealed->end(), slot.begin());
  return slot;
}

std::optional<V14Header> open_v14_header(ByteView slot, ByteView volume_key) {
  if (slot.size() < kSealedHeaderLen) return std::nullopt;
  auto plain = vk::crypto::chacha20poly1305_open(volume_key, slot.first(kSealedHeaderLen),
                                                 as_bytes(kOuterHeaderAadV14));
  if (!plain) return std::nullopt;
  return parse_v14_header_plain(plain->bytes());
}

std::optional<V14Header> parse_v14_header_plain(ByteView plain) {
  if (plain.size() != 256) return std::nullopt;
  const std::uint8_t* p = plain.data();
  if (p[0] != 14 || p[1] != 0) return std::nullopt;
  for (int i = 3; i < 8; ++i) {
    if (p[i] != 0) return std::nullopt;
  }
  V14Header h;
  h.volume_byte = p[1];
  h.region_start = get_le(p + 8, 8);
  h.region_len = get_le(p + 16, 8);
  h.sealed_len = get_le(p + 24, 8);
  h.capacity = get_le(p + 32, 8);
  std::memcpy(h.hw_digest.data(), p + 40, 32);
  h.generation = get_le(p + 72, 8);
  std::memcpy(h.metadata_digest.data(), p + 80, 32);
  if (!get_rescue(p, h.rescue)) return std::nullopt;
  return h;
}

HvResult<Bytes> seal_v13_header(const V13Header& h, ByteView key, std::string_view aad) {
  if (h.rescue.recovery_mode != 0 && h.rescue.recovery_blob.size() > kMaxRecoveryBlob) {
    return std::unexpected(HiddenVaultError::crypto("qr_recovery_blob_too_large"));
  }
  auto plain = random_plain(256);
  if (!plain) return std::unexpected(plain.error());
  std::uint8_t* p = plain->data();
  p[0] = 13;
  p[1] = h.volume_byte;
  p[3] = h.generation;
  put_le(p + 8, h.region_start, 8);
  put_le(p + 16, h.region_len, 8);
  put_le(p + 24, h.sealed_len, 8);
  put_le(p + 32, h.capacity, 8);
  std::memcpy(p + 40, h.hw_digest.data(), 32);
  std::memcpy(p + 72, h.opaque.data(), 80);
  put_rescue(p, h.rescue);
  auto sealed = vk::crypto::chacha20poly1305_seal(key, plain->bytes(), as_bytes(aad));
  if (!sealed) return std::unexpected(hidden_vault_error_from_crypto(sealed.error()));
  if (sealed->size() != kSealedHeaderLen)
    return std::unexpected(HiddenVaultError::corrupted("header_cipher_len"));
  return std::move(*sealed);
}

std::optional<V13Header> open_v13_header(ByteView sealed, ByteView key, std::string_view aad) {
  if (sealed.size() != kSealedHeaderLen) return std::nullopt;
  auto plain = vk::crypto::chacha20poly1305_open(key, sealed, as_bytes(aad));
  if (!plain) return std::nullopt;
  return parse_v13_header_plain(plain->bytes());
}

std::optional<V13Header> parse_v13_header_plain(ByteView plain) {
  if (plain.size() != 256) return std::nullopt;
  const std::uint8_t* p = plain.data();
  if (p[0] != 13 || p[1] > 1) return std::nullopt;
  V13Header h;
  h.volume_byte = p[1];
  h.generation = p[3];
  h.region_start = get_le(p + 8, 8);
  h.region_len = get_le(p + 16, 8);
  h.sealed_len = get_le(p + 24, 8);
  h.capacity = get_le(p + 32, 8);
  std::memcpy(h.hw_digest.data(), p + 40, 32);
  std::memcpy(h.opaque.data(), p + 72, 80);
  if (!get_rescue(p, h.rescue)) return std::nullopt;
  return h;
}

namespace {
HvResult<std::vector<std::uint64_t>> keyed_candidates(ByteView key, ByteView label,
                                                      std::uint64_t file_size,
                                                      std::uint64_t modulus, std::uint64_t tries,
                                                      std::size_t want) {
  std::vector<std::uint64_t> out;
  Bytes input(label.begin(), label.end());
  input.resize(label.size() + 16);
  put_le(input.data() + label.size(), file_size, 8);
  for (std::uint64_t k = 0; k < tries && out.size() < want; ++k) {
    put_le(input.data() + label.size() + 8, k, 8);
    auto h = vk::crypto::blake3_keyed_hash(key, input);
    if (!h) return std::unexpected(hidden_vault_error_from_crypto(h.error()));
    const std::uint64_t v = get_le(h->data(), 8) % modulus;
    if (std::find(out.begin(), out.end(), v) == out.end()) out.push_back(v);
  }
  return out;
}
}  // namespace

HvResult<std::vector<std::uint64_t>> header_slot_candidates(ByteView password_key,
                                                            std::string_view label,
                                                            std::uint64_t file_size) {
  if (password_key.size() != 32)
    return std::unexpected(HiddenVaultError::crypto("invalid_key_len"));
  if (file_size < 285) return std::unexpected(HiddenVaultError::size_too_small(file_size, 285));
  const std::uint64_t m = file_size < kMiB ? file_size - 283 : 1048293;
  auto out = keyed_candidates(password_key, as_bytes(label), file_size, m, 256, 64);
  if (!out) return out;
  if (out->size() < 3)
    return std::unexpected(HiddenVaultError::corrupted("header_slot_candidates_banded"));
  return out;
}

HvResult<std::vector<std::uint64_t>> hydra_blob_candidates(ByteView envelope_root,
                                                           std::uint64_t file_size) {
  const std::uint64_t span = std::min(file_size, kMiB);
  const std::uint64_t modulus = span > 16387 ? span - 16387 : 1;
  return keyed_candidates(envelope_root, as_bytes("VORNAKITE_HYDRA_KEY_POS_V1_2026"), file_size,
                          modulus, 128, 32);
}

HvResult<std::vector<std::uint64_t>> choose_non_overlapping(
    const std::vector<std::uint64_t>& candidates, std::uint64_t length, std::size_t count,
    std::vector<ByteRange>& taken) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t x : candidates) {
    if (out.size() == count) break;
    if (x > UINT64_MAX - length) continue;
    const bool clash = std::any_of(taken.begin(), taken.end(), [&](const ByteRange& r) {
      return overlaps(x, x + length, r.start, r.end);
    });
    if (clash) continue;
    out.push_back(x);
    taken.push_back({x, x + length});
  }
  if (out.size() < count) {
    return std::unexpected(HiddenVaultError::config("insufficient_non_overlapping_markers"));
  }
  return out;
}

std::vector<ByteRange> free_gaps(std::vector<ByteRange> used, std::uint64_t total) {
  std::sort(used.begin(), used.end(), [](const ByteRange& a, const ByteRange& b) {
    return a.start < b.start || (a.start == b.start && a.end < b.end);
  });
  std::vector<ByteRange> gaps;
  std::uint64_t cursor = 0;
  for (const auto& r : used) {
    if (r.end <= r.start) continue;
    if (r.start > cursor) gaps.push_back({cursor, std::min(r.start, total)});
    cursor = std::max(cursor, r.end);
    if (cursor >= total) break;
  }
  if (cursor < total) gaps.push_back({cursor, total});
  std::erase_if(gaps, [](const ByteRange& g) { return g.end <= g.start; });
  std::stable_sort(gaps.begin(), gaps.end(), [](const ByteRange& a, const ByteRange& b) {
    return a.end - a.start > b.end - b.start;
  });
  return gaps;
}

HvResult<std::uint64_t> best_fit_place(std::uint64_t total, std::uint64_t need,
                                       const std::vector<ByteRange>& used) {
  std::optional<ByteRange> best;
  for (const auto& g : free_gaps(used, total)) {
    const std::uint64_t len = g.end - g.start;
    if (len < need) continue;
    if (!best || len < best->end - best->start ||
        (len == best->end - best->start && g.start < best->start)) {
      best = g;
    }
  }
  if (!best) return std::unexpected(HiddenVaultError::volume_conflict());
  return best->start;
}

HvResult<std::uint64_t> random_hidden_place(std::uint64_t total, std::uint64_t need,
                                            const std::vector<ByteRange>& used) {
  const auto gaps = free_gaps(used, total);
  std::uint64_t positions = 0;
  for (const auto& g : gaps) {
    if (g.end - g.start >= need) positions += g.end - g.start - need + 1;
  }
  if (positions == 0) return std::unexpected(HiddenVaultError::volume_conflict());
  if (positions < 65536) {
    return std::unexpected(HiddenVaultError::config(
        "hidden_offset_entropy_floor: only " + std::to_string(positions) +
        " legal positions for the hidden region (minimum 65536); its offset would be predictable"));
  }
  auto pick = random_below(positions);
  if (!pick) return std::unexpected(pick.error());
  std::uint64_t left = *pick;
  for (const auto& g : gaps) {
    if (g.end - g.start < need) continue;
    const std::uint64_t n = g.end - g.start - need + 1;
    if (left < n) return g.start + left;
    left -= n;
  }
  return std::unexpected(HiddenVaultError::volume_conflict());
}

}  // namespace vk::hidden_vault

static_assert(sizeof(vk::hidden_vault::V14Locator) == 104, "V14Locator must have no tail padding");
