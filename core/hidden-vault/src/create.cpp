#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <filesystem>

#include "vk/base/try.hpp"
#include "vk/crypto/crypto.hpp"
#include "vk/crypto/hydra.hpp"
#include "vk/hidden_vault/container.hpp"
#include "vk/hidden_vault/testing.hpp"

namespace vk::hidden_vault {
namespace {

using vk::crypto::as_bytes;

std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) {
  return a > b ? a - b : 0;
}

HvResult<void> fail(HiddenVaultError e) {
  return std::unexpected(std::move(e));
}

std::string parent_folder(const std::string& path) {
  std::filesystem::path p(path);
  auto parent = p.parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

bool path_exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Free-space check of the folder that will hold the file; a failed query skips the check.
HvResult<void> check_free_space(const std::string& path, std::uint64_t size) {
  auto available = available_bytes_at(parent_folder(path));
  if (available && *available < size) {
    return fail(HiddenVaultError::insufficient_disk_space(size, *available));
  }
  return {};
}

HvResult<std::unique_ptr<FileIo>> create_file(const std::string& path, bool& created) {
  auto file = PosixFileIo::create_exclusive(path);
  if (!file) {
    if (file.error().code == EEXIST) return std::unexpected(HiddenVaultError::already_exists(path));
    return std::unexpected(HiddenVaultError::from_io(file.error()));
  }
  created = true;
  std::unique_ptr<FileIo> io = std::move(*file);
  return io;
}

// Sets the length and fills the whole file with random bytes, in order, 64 KiB at a time.
HvResult<void> size_and_fill(FileIo& file, std::uint64_t size, RandomFiller& filler) {
  if (auto t = file.truncate(size); !t) return fail(HiddenVaultError::from_io(t.error()));
  WriteSet all;
  VK_TRY(add_write_range(all, 0, size));
  return fill_random_within_ranges(file, 0, size, all, filler);
}

// The camouflage trailer and head bytes, each through its own range of the write set.
HvResult<void> write_camouflage(FileIo& file, std::uint8_t kind, std::uint64_t size,
                                WriteSet& set) {
  auto trailer = build_camouflage_trailer(kind, size);
  if (!trailer) return std::unexpected(trailer.error());
  if (*trailer) {
    const std::uint64_t t = (*trailer)->size();
    VK_TRY(add_write_range(set, size - t, t));
    VK_TRY(pwrite_within_ranges(file, size - t, **trailer, set));
  }
  const Bytes head = camouflage_head(kind);
  if (!head.empty()) {
    VK_TRY(add_write_range(set, 0, head.size()));
    VK_TRY(pwrite_within_ranges(file, 0, head, set));
  }
  return {};
}

// The stored Hydra key blob of a volume: a fresh key pair for the password key, its secret keys
// sealed under it. Failures carry `prefix`.
HvResult<SecretBuffer> stored_hydra_blob(const SecretBuffer& password_key,
                                         const Argon2idParams& params, std::string_view prefix) {
  auto pair = vk::crypto::generate_hydra_keypair(vk::memory::duplicate(password_key));
  if (!pair) return std::unexpected(hidden_vault_error_from_crypto(pair.error(), prefix));
  auto blob = vk::crypto::seal_hydra_secret_keys(*pair, params);
  if (!blob) return std::unexpected(hidden_vault_error_from_crypto(blob.error(), prefix));
  return vk::memory::adopt_vec_as_secret(vk::crypto::write_hydra_key_blob(*blob));
}

HvResult<Bytes> seal_blob(const SecretBuffer& stored, ByteView key, ByteView aad,
                          std::string_view prefix) {
  auto sealed = vk::crypto::chacha20poly1305_seal(key, stored.bytes(), aad);
  if (!sealed) return std::unexpected(hidden_vault_error_from_crypto(sealed.error(), prefix));
  return std::move(*sealed);
}

Digest digest_of(const SecretBuffer& material) {
  return vk::crypto::blake3_hash(material.bytes());
}

HvResult<void> sync_and_close(std::unique_ptr<FileIo>& file, const std::string& path) {
  VK_TRY(sync_file(*file));
  file->close();
  // The new name must survive a power loss too.
  if (auto d = sync_directory(parent_folder(path)); !d)
    return fail(HiddenVaultError::from_io(d.error()));
  return {};
}

// ---- v14 ---------------------------------------------------------------------------------------

HvResult<OpenContainer> create_v14(ContainerCreateOptions& o, bool& created) {
  using E = HiddenVaultError;
  if (!o.outer_password) return std::unexpected(E::config("password_required"));
  if (o.explicit_lengths || o.hidden_secret) return std::unexpected(E::config("v14_outer_only"));
  if (!o.app_root_key) return std::unexpected(E::config("v14_needs_hardware_key"));
  const std::uint64_t region_len =
      sat_sub(sat_sub(o.size, kMiB), camouflage_trailer_len(o.camouflage));
  auto layout = compute_v14_layout(kMiB, region_len);
  if (!layout) return std::unexpected(E::config("v14_area_too_small"));
  const Argon2idParams params = container_argon2_params(
      raise_v14_params(o.custom_argon2 ? *o.custom_argon2 : kdf_level_params(o.kdf_level)));
  if (path_exists(o.path)) return std::unexpected(E::already_exists(o.path));
  VK_TRY(check_free_space(o.path, o.size));

  auto file = create_file(o.path, created);
  if (!file) return std::unexpected(file.error());
  VK_HV_FAIL_POINT("create:file-created");
  const ByteView password = o.outer_password->bytes();

  auto cek = generate_content_key();
  if (!cek) return std::unexpected(cek.error());
  auto envelope_root = derive_hydra_envelope_root(password);
  if (!envelope_root) return std::unexpected(envelope_root.error());
  const SecretBuffer volume_salt = derive_volume_salt(password, kOuterVolume);
  auto hw = derive_hw_contribution(o.app_root_key->bytes(), volume_salt.bytes());
  if (!hw) return std::unexpected(hw.error());
  auto keys = derive_v14_keys(cek->bytes());
  if (!keys) return std::unexpected(keys.error());

  V14Locator locator;
  locator.params = params;
  if (int e = vk::crypto::fill_os_random(locator.salt); e != 0) {
    return std::unexpected(hidden_vault_error_from_random(e));
  }
  auto password_key = derive_password_key(password, locator.salt, params);
  if (!password_key) return std::unexpected(password_key.error());
  auto volume_key = derive_v14_volume_key(password_key->bytes(), keys->vk_salt.bytes());
  if (!volume_key) return std::unexpected(volume_key.error());
  auto storage = derive_volume_storage_key_v2(volume_key->bytes(), kOuterVolume);
  if (!storage) return std::unexpected(storage.error());

  const Bytes blob_aad = hydra_key_enc_v14_label(kOuterVolume);
  auto stored = stored_hydra_blob(*password_key, params, "");
  if (!stored) return std::unexpected(stored.error());
  auto blob_a = seal_blob(*stored, keys->blob_key.bytes(), blob_aad, "");
  if (!blob_a) return std::unexpected(blob_a.error());
  if (blob_a->size() > UINT32_MAX) return std::unexpected(hidden_vault_error_from_int());
  const std::uint64_t L = blob_a->size();
  constexpr std::uint64_t P = kKeyZoneStart;
  if (P - kBlobSpanStart < L) return std::unexpected(E::config("v14_band_too_small"));
  const std::uint64_t c = P - L - kBlobSpanStart;
  if (!(2 * L < c)) return std::unexpected(E::config("v14_band_too_small"));
  auto a_draw = random_below(c);
  if (!a_draw) return std::unexpected(a_draw.error());
  const std::uint64_t A = kBlobSpanStart + *a_draw;
  std::optional<std::uint64_t> B;
  for (int draw = 0; draw < 64 && !B; ++draw) {
    auto b_draw = random_below(c);
    if (!b_draw) return std::unexpected(b_draw.error());
    const std::uint64_t b = kBlobSpanStart + *b_draw;
    if (b + L <= A || A + L <= b) B = b;
  }
  if (!B) return std::unexpected(E::config("v14_blob_placement"));
  locator.region_start = kMiB;
  locator.region_len = region_len;
  locator.blob_a = A;
  locator.blob_b = *B;
  locator.blob_len = static_cast<std::uint32_t>(L);
  locator.volume_byte = kOuterVolume;

  const std::uint64_t capacity = region_len - metadata_band_len(region_len);
  auto volume = new_volume_data(VolumeType::Outer, capacity);
  if (!volume) return std::unexpected(volume.error());
  auto plain = encode_volume_data(*volume);
  if (!plain) return std::unexpected(plain.error());
  auto sealed_meta = vk::crypto::chacha20poly1305_seal(storage->bytes(), plain->bytes(),
                                                       volume_index_label(kOuterVolume));
  if (!sealed_meta) return std::unexpected(hidden_vault_error_from_crypto(sealed_meta.error()));
  if (sealed_meta->size() > layout->area_len)
    return std::unexpected(E::config("v14_index_too_large"));

  auto filler = RandomFiller::create();
  if (!filler) return std::unexpected(filler.error());
  FileIo& io = **file;
  VK_TRY(size_and_fill(io, o.size, *filler));

  WriteSet set;
  const auto add = [&](std::uint64_t off, std::uint64_t len) {
    return add_write_range(set, off, len);
  };
  for (std::uint64_t off : {P, P + 64, P + 128}) {
    VK_TRY(add(off, kWrappedCekLen));
  }
  for (std::uint64_t rel : kLocatorOffsets) {
    VK_TRY(add(P + rel, kSealedLocatorLen));
  }
  for (std::uint64_t off : {A, *B}) {
    VK_TRY(add(off, L));
  }
  VK_TRY(add(layout->h0, layout->area_len));
  for (std::uint64_t off : {layout->s0, layout->s1, layout->s2}) {
    VK_TRY(add(off, kHeaderSlotLen));
  }

  for (std::uint64_t off : {P, P + 64, P + 128}) {
    auto wrapped =
        wrap_cek_with_hardware_key(cek->bytes(), envelope_root->bytes(), hw->bytes(), kOuterVolume);
    if (!wrapped) return std::unexpected(wrapped.error());
    VK_TRY(pwrite_within_ranges(io, off, *wrapped, set));
  }
  for (std::uint64_t rel : kLocatorOffsets) {
    auto sealed = seal_v14_locator(locator, keys->locator_key.bytes());
    if (!sealed) return std::unexpected(sealed.error());
    VK_TRY(pwrite_within_ranges(io, P + rel, *sealed, set));
  }
  VK_TRY(pwrite_within_ranges(io, A, *blob_a, set));
  auto blob_b = seal_blob(*stored, keys->blob_key.bytes(), blob_aad, "");
  if (!blob_b) return std::unexpected(blob_b.error());
  VK_TRY(pwrite_within_ranges(io, *B, *blob_b, set));

  Bytes area(static_cast<std::size_t>(layout->area_len));
  filler->fill(area);
  std::copy(sealed_meta->begin(), sealed_meta->end(), area.begin());
  VK_TRY(pwrite_within_ranges(io, layout->h0, area, set));

  V14Header header;
  header.volume_byte = kOuterVolume;
  header.region_start = kMiB;
  header.region_len = region_len;
  header.sealed_len = sealed_meta->size();
  header.capacity = capacity;
  header.hw_digest = digest_of(*o.app_root_key);
  header.generation = 0;
  header.metadata_digest = vk::crypto::blake3_hash(*sealed_meta);
  for (std::uint64_t off : {layout->s0, layout->s1, layout->s2}) {
    auto slot = seal_v14_header(header, volume_key->bytes());
    if (!slot) return std::unexpected(slot.error());
    VK_TRY(pwrite_within_ranges(io, off, *slot, set));
  }
  VK_TRY(write_camouflage(io, o.camouflage, o.size, set));
  VK_HV_FAIL_POINT("create:written");
  VK_TRY(sync_and_close(*file, o.path));

  auto reopened = PosixFileIo::open_read_write(o.path);
  if (!reopened) return std::unexpected(E::from_io(reopened.error()));
  auto size = (*reopened)->size();
  if (!size) return std::unexpected(E::from_io(size.error()));
  auto opened = open_v14_volume(o.path, std::move(*reopened), *size, cek->bytes(), locator,
                                password_key->bytes());
  if (!opened) return std::unexpected(opened.error());
  if (!*opened) return std::unexpected(E::corrupted("v14_create_unopenable"));
  return std::move(**opened);
}

// ---- Legacy ------------------------------------------------------------------------------------

struct LegacyVolume {
  std::uint8_t volume_byte = 0;
  std::string_view header_aad;
  SecretBuffer password_key;
  SecretBuffer envelope_root;
  SecretBuffer cek;
  SecretBuffer hw;
  SecretBuffer stored_blob;
  Bytes sealed_blob;
  std::vector<std::uint64_t> slots;
  std::vector<std::uint64_t> blob_places;
  std::uint64_t region_start = 0;
  std::uint64_t region_len = 0;
  std::uint64_t sealed_meta_len = 0;
  std::uint64_t capacity = 0;
  std::optional<VolumeData> volume;
  V13Header header;
};

HvResult<OpenContainer> create_legacy(ContainerCreateOptions& o, bool& created) {
  using E = HiddenVaultError;
  if (!o.outer_password) return std::unexpected(E::config("password_required"));
  const std::uint64_t t = camouflage_trailer_len(o.camouflage);
  const std::uint64_t available = sat_sub(sat_sub(o.size, t), kMiB);
  std::uint64_t outer = 0;
  std::uint64_t hidden = 0;
  if (o.hidden_secret) {
    if (vk::crypto::constant_time_eq(o.hidden_secret->bytes(), o.outer_password->bytes())) {
      return std::unexpected(
          E::config("hidden_password_equals_outer: the two volumes must not share a password"));
    }
    if (!o.explicit_lengths) {
      const auto slack = static_cast<std::uint64_t>(std::trunc(static_cast<double>(o.size) * 0.05));
      const std::uint64_t rest = sat_sub(o.size, t + slack + kMiB);
      outer = static_cast<std::uint64_t>(std::trunc(static_cast<double>(rest) * 0.8));
      hidden = rest - outer;
    } else {
      outer = o.outer_region_len;
      hidden = o.hidden_region_len;
    }
    if (hidden == 0) {
      return std::unexpected(
          E::config("hidden_password_without_hidden_region: hidden_password() needs a hidden "
                    "region; omit the password for Option AUS"));
    }
  } else {
    if (o.explicit_lengths && o.hidden_region_len > 0) {
      return std::unexpected(E::config(
          "hidden_password_required: a hidden region needs its password via hidden_password() "
          "(work in it) or "
          "discarded_hidden_password() (shape only); omit the hidden region for Option AUS"));
    }
    outer = o.explicit_lengths ? o.outer_region_len : available;
  }
  SecretBuffer material;
  if (o.app_root_key) {
    material = vk::memory::duplicate(*o.app_root_key);
  } else if (o.platform_key_fallback) {
    auto seed = load_container_hw_seed();
    if (!seed) return std::unexpected(seed.error());
    material = std::move(*seed);
  } else {
    return std::unexpected(
        E::config("ark_required: refusing to create a container without an App Root Key; call "
                  "with_ark() (production) or "
                  "with_platform_key_fallback() (legacy/test only)"));
  }
  const Argon2idParams params = creation_argon2_params(o);
  if (path_exists(o.path)) return std::unexpected(E::already_exists(o.path));
  if (o.size < kMiB) return std::unexpected(E::size_too_small(o.size, kMiB));
  if (o.size > (std::uint64_t{1} << 40))
    return std::unexpected(E::size_too_large(o.size, std::uint64_t{1} << 40));
  if (o.size <= t + 1048860)
    return std::unexpected(E::config("container_too_small_for_metadata_band"));
  if (outer == 0) return std::unexpected(E::config("outer_region_len_zero"));
  if (outer > UINT64_MAX - hidden || outer + hidden > available) {
    return std::unexpected(E::config("volumes_too_large: outer(" + std::to_string(outer) +
                                     ") + hidden(" + std::to_string(hidden) +
                                     ") = " + std::to_string(outer + hidden) + " exceeds max " +
                                     std::to_string(available)));
  }
  if (outer <= 284) return std::unexpected(E::config("outer_region_too_small"));
  if (hidden >= 1 && hidden <= 284) return std::unexpected(E::config("hidden_region_too_small"));
  if (hidden > 0 && !o.hidden_secret) {
    return std::unexpected(
        E::config("hidden_password_required: a hidden region needs its password"));
  }
  if (hidden == 0 && o.hidden_is_primary) {
    return std::unexpected(E::config("hidden_is_primary_without_hidden_region"));
  }

  std::vector<LegacyVolume> vols(hidden > 0 ? 2 : 1);
  for (std::size_t i = 0; i < vols.size(); ++i) {
    LegacyVolume& v = vols[i];
    v.volume_byte = static_cast<std::uint8_t>(i);
    v.header_aad = i == 0 ? kOuterHeaderAadV13 : kHiddenHeaderAadV13;
    const ByteView password = (i == 0 ? *o.outer_password : *o.hidden_secret).bytes();
    const std::string_view prefix =
        i == 0 ? "Outer Hydra key generation failed: " : "Hidden Hydra key generation failed: ";
    const SecretBuffer salt = derive_volume_salt(password, v.volume_byte);
    auto key = vk::crypto::argon2id_derive(password, salt.bytes(), params);
    if (!key) return std::unexpected(hidden_vault_error_from_crypto(key.error(), prefix));
    v.password_key = std::move(*key);
  }

  // Header slots of both volumes, avoiding the camouflage head and the key zone.
  const std::uint64_t head = o.camouflage == kNoCamouflage ? 0 : camouflage_head_len(o.camouflage);
  const std::uint64_t P = key_zone_start(o.size);
  std::vector<ByteRange> taken;
  if (head > 0) taken.push_back({0, head});
  taken.push_back({P, std::min(o.size, kMiB)});
  for (auto& v : vols) {
    auto candidates = header_slot_candidates(v.password_key.bytes(), v.header_aad, o.size);
    if (!candidates) return std::unexpected(candidates.error());
    auto slots = choose_non_overlapping(*candidates, kSealedHeaderLen, 3, taken);
    if (!slots) return std::unexpected(slots.error());
    v.slots = std::move(*slots);
  }

  for (auto& v : vols) {
    const ByteView password = (v.volume_byte == 0 ? *o.outer_password : *o.hidden_secret).bytes();
    auto root = derive_hydra_envelope_root(password);
    if (!root) return std::unexpected(root.error());
    v.envelope_root = std::move(*root);
    auto cek = generate_content_key();
    if (!cek) return std::unexpected(cek.error());
    v.cek = std::move(*cek);
    const SecretBuffer salt = derive_volume_salt(password, v.volume_byte);
    auto hw = derive_hw_contribution(material.bytes(), salt.bytes());
    if (!hw) return std::unexpected(hw.error());
    v.hw = std::move(*hw);
    auto stored = stored_hydra_blob(v.password_key, params,
                                    v.volume_byte == 0 ? "Outer key blob: " : "Hidden key blob: ");
    if (!stored) return std::unexpected(stored.error());
    v.stored_blob = std::move(*stored);
    auto sealed = seal_blob(v.stored_blob, v.cek.bytes(), as_bytes(kHydraKeyEncV3Aad),
                            "hydra key blob v9 encryption: ");
    if (!sealed) return std::unexpected(sealed.error());
    v.sealed_blob = std::move(*sealed);
  }

  // Key-blob places, then the marker checks and the regions.
  for (auto& v : vols) {
    auto candidates = hydra_blob_candidates(v.envelope_root.bytes(), o.size);
    if (!candidates) return std::unexpected(candidates.error());
    auto places = choose_non_overlapping(*candidates, v.sealed_blob.size() + 4, 2, taken);
    if (!places) return std::unexpected(places.error());
    v.blob_places = std::move(*places);
  }
  std::vector<ByteRange> markers;
  for (const auto& v : vols) {
    for (auto s : v.slots) markers.push_back({s, s + kSealedHeaderLen});
    for (auto b : v.blob_places) markers.push_back({b, b + v.sealed_blob.size() + 4});
  }
  markers.push_back({P, std::min(o.size, kMiB)});
  for (std::size_t i = 0; i < markers.size(); ++i) {
    if (markers[i].end > kMiB) return std::unexpected(E::config("metadata_marker_out_of_band"));
    if (markers[i].start < head)
      return std::unexpected(E::config("metadata_marker_under_cover_header"));
    for (std::size_t j = i + 1; j < markers.size(); ++j) {
      if (markers[i].start < markers[j].end && markers[j].start < markers[i].end) {
        return std::unexpected(E::config("metadata_marker_overlap"));
      }
    }
  }
  std::vector<ByteRange> used = {{0, kMiB}};
  if (t > 0) used.push_back({o.size - t, o.size});
  auto outer_start = best_fit_place(o.size, outer, used);
  if (!outer_start) return std::unexpected(outer_start.error());
  if (*outer_start != kMiB) {
    return std::unexpected(E::corrupted(
        "outer_region_misplaced: outer volume starts at " + std::to_string(*outer_start) +
        " instead of the band boundary 1048576 (contiguous-interior invariant)"));
  }
  vols[0].region_start = kMiB;
  vols[0].region_len = outer;
  used.push_back({kMiB, kMiB + outer});
  if (vols.size() == 2) {
    auto hidden_start = random_hidden_place(o.size, hidden, used);
    if (!hidden_start) return std::unexpected(hidden_start.error());
    vols[1].region_start = *hidden_start;
    vols[1].region_len = hidden;
  }

  VK_TRY(check_free_space(o.path, o.size));
  auto file = create_file(o.path, created);
  if (!file) return std::unexpected(file.error());
  VK_HV_FAIL_POINT("create:file-created");
  FileIo& io = **file;
  auto filler = RandomFiller::create();
  if (!filler) return std::unexpected(filler.error());
  VK_TRY(size_and_fill(io, o.size, *filler));

  WriteSet set;
  for (const auto& v : vols) {
    for (auto b : v.blob_places) {
      VK_TRY(add_write_range(set, b, v.sealed_blob.size() + 4));
    }
    for (int i = 0; i < 3; ++i) {
      VK_TRY(add_write_range(set, wrapped_cek_offset(P, v.volume_byte, i), kWrappedCekLen));
    }
    for (auto s : v.slots) {
      VK_TRY(add_write_range(set, s, kSealedHeaderLen));
    }
  }
  for (auto& v : vols) {
    for (std::size_t k = 0; k < v.blob_places.size(); ++k) {
      Bytes copy;
      if (k == 0) {
        copy = v.sealed_blob;
      } else {
        auto again = seal_blob(v.stored_blob, v.cek.bytes(), as_bytes(kHydraKeyEncV3Aad),
                               "hydra key blob v9 encryption: ");
        if (!again) return std::unexpected(again.error());
        copy = std::move(*again);
      }
      Bytes record(4);
      for (int b = 0; b < 4; ++b)
        record[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(copy.size() >> (8 * b));
      record.insert(record.end(), copy.begin(), copy.end());
      VK_TRY(pwrite_within_ranges(io, v.blob_places[k], record, set));
    }
  }
  for (auto& v : vols) {
    for (int i = 0; i < 3; ++i) {
      auto wrapped = wrap_cek_with_hardware_key(v.cek.bytes(), v.envelope_root.bytes(),
                                                v.hw.bytes(), v.volume_byte);
      if (!wrapped) return std::unexpected(wrapped.error());
      VK_TRY(pwrite_within_ranges(io, wrapped_cek_offset(P, v.volume_byte, i), *wrapped, set));
    }
  }
  for (auto& v : vols) {
    v.capacity = v.region_len - metadata_band_len(v.region_len);
    auto volume =
        new_volume_data(v.volume_byte == 0 ? VolumeType::Outer : VolumeType::Hidden, v.capacity);
    if (!volume) return std::unexpected(volume.error());
    auto plain = encode_volume_data(*volume);
    if (!plain) return std::unexpected(plain.error());
    auto storage = derive_volume_storage_key_v1(v.password_key.bytes(), v.volume_byte);
    if (!storage) return std::unexpected(storage.error());
    auto sealed = vk::crypto::chacha20poly1305_seal(storage->bytes(), plain->bytes(),
                                                    volume_index_label(v.volume_byte));
    if (!sealed) {
      return std::unexpected(hidden_vault_error_from_crypto(
          sealed.error(), v.volume_byte == 0 ? "outer index encrypt: " : "hidden index encrypt: "));
    }
    VK_TRY(write_legacy_metadata(io, v.region_start, v.region_len, 0, *sealed, *filler));
    v.sealed_meta_len = sealed->size();
    v.volume = std::move(*volume);
  }
  const Digest hw_digest = digest_of(material);
  for (auto& v : vols) {
    V13Header& h = v.header;
    h.volume_byte = v.volume_byte;
    h.generation = 0;
    h.region_start = v.region_start;
    h.region_len = v.region_len;
    h.sealed_len = v.sealed_meta_len;
    h.capacity = v.capacity;
    h.hw_digest = hw_digest;
    if (int e = vk::crypto::fill_os_random(h.opaque); e != 0)
      return std::unexpected(hidden_vault_error_from_random(e));
    for (auto s : v.slots) {
      auto sealed = seal_v13_header(h, v.password_key.bytes(), v.header_aad);
      if (!sealed) return std::unexpected(sealed.error());
      VK_TRY(pwrite_within_ranges(io, s, *sealed, set));
    }
  }
  VK_TRY(write_camouflage(io, o.camouflage, o.size, set));
  VK_HV_FAIL_POINT("create:written");
  VK_TRY(sync_file(io));
  if (auto d = sync_directory(parent_folder(o.path)); !d)
    return std::unexpected(E::from_io(d.error()));

  const std::size_t primary = o.hidden_is_primary ? 1 : 0;
  if (primary >= vols.size())
    return std::unexpected(E::config("hidden_is_primary_without_hidden_volume"));
  LegacyVolume& v = vols[primary];
  if (v.password_key.empty())
    return std::unexpected(E::config("hidden_is_primary_without_hidden_key"));
  if (v.cek.empty()) return std::unexpected(E::config("hidden_is_primary_without_hidden_cek"));
  OpenContainer c;
  c.path = o.path;
  c.file = std::move(*file);
  c.file_len = o.size;
  c.placement = Placement{v.region_start, v.region_len, v.sealed_meta_len};
  c.volume = std::move(v.volume);
  c.volume_key = std::move(v.password_key);
  c.content_key = std::move(v.cek);
  c.volume_byte = v.volume_byte;
  c.legacy.counter = 0;
  c.legacy.header_slots = v.slots;
  c.legacy.header_aad = std::string(v.header_aad);
  c.legacy.header = v.header;
  return c;
}

}  // namespace

ContainerCreateOptions& ContainerCreateOptions::with_outer_password(std::string_view password) {
  outer_password = vk::memory::copy_secret_from_slice(password);
  return *this;
}

ContainerCreateOptions& ContainerCreateOptions::hidden_password(std::string_view password) {
  hidden_secret = vk::memory::copy_secret_from_slice(password);
  return *this;
}

ContainerCreateOptions& ContainerCreateOptions::discarded_hidden_password() {
  // 32 random bytes: nobody ever types it, and it leaves this object only wiped.
  auto random = vk::crypto::generate_random_secret(32);
  hidden_secret = random ? std::move(*random) : vk::memory::alloc_secret_buffer(0);
  return *this;
}

ContainerCreateOptions& ContainerCreateOptions::with_ark(SecretBuffer app_root_key) {
  this->app_root_key.reset();
  this->app_root_key = std::move(app_root_key);
  return *this;
}

ContainerCreateOptions& ContainerCreateOptions::with_platform_key_fallback() {
  platform_key_fallback = true;
  return *this;
}

Argon2idParams creation_argon2_params(const ContainerCreateOptions& o) {
  return container_argon2_params(o.custom_argon2 ? *o.custom_argon2
                                                 : kdf_level_params(o.kdf_level));
}

HvResult<OpenContainer> create_container_v14(ContainerCreateOptions options) {
  bool created = false;
  auto result = options.v14 ? create_v14(options, created) : create_legacy(options, created);
  options.outer_password.reset();
  options.hidden_secret.reset();
  options.app_root_key.reset();
  if (result || !created) return result;
  if (::unlink(options.path.c_str()) != 0 && errno != ENOENT) {
    const int removal = errno;
    return std::unexpected(HiddenVaultError::from_io(IoError::other(
        removal, result.error().message() + "; additionally the incomplete container file " +
                     options.path + " could not be removed: " + IoError::os(removal).message())));
  }
  return result;
}

}  // namespace vk::hidden_vault
