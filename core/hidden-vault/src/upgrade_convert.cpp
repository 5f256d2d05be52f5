// The one-shot conversion of a legacy outer volume to format 14: pre-checks, the new key material
// and metadata, the header set, verification by reopening through the format 14 path, and either
// the roll-back or the two finishing stages.
#include <algorithm>
#include <cstring>

#include "vk/base/byte_order.hpp"
#include "vk/base/try.hpp"
#include "vk/crypto/crypto.hpp"
#include "vk/crypto/hydra.hpp"
#include "vk/hidden_vault/camouflage.hpp"
#include "vk/hidden_vault/testing.hpp"
#include "vk/hidden_vault/upgrade.hpp"

namespace vk::hidden_vault {
namespace {

using E = HiddenVaultError;
using Kind = ConversionOutcome::Kind;

constexpr std::string_view kMlKemSecretAad = "EIYKO_LSE_MB_J7";
constexpr std::string_view kMlDsaSecretAad = "PIETL_CMU_XM_G7";
constexpr std::uint64_t kPage = 4096;
constexpr std::size_t kTailImageLen = 65536;

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

struct LegacyBlob {
  std::uint64_t at = 0;
  std::uint32_t len = 0;
};

struct Plan {
  std::vector<std::uint64_t> free_slots;
  std::vector<std::uint64_t> accepted_slots;
  std::vector<std::uint64_t> candidate_slots;
  std::vector<LegacyBlob> blobs;
  Bytes head_image;
  Bytes tail_image;
  V14Layout layout;
  std::uint64_t index_cipher_len = 0;
  std::uint64_t conversion_generation = 0;
  std::optional<std::uint8_t> camouflage;
  std::uint8_t legacy_half = 0;
};

struct NewVolume {
  V14Locator locator;
  SecretBuffer password_key;  // the Argon2id output the locator's parameters give
  SecretBuffer volume_key;
  SecretBuffer locator_key;
  Bytes metadata_image;
  std::uint64_t sealed_len = 0;
  Digest digest{};
  V14Header header;
  std::optional<Bytes> sealed_blob;  // handed to the finishing step when it fits the locator
};

ConversionOutcome precheck(OpenContainer c, PrecheckCode code, std::uint64_t amount = 0) {
  ConversionOutcome o;
  o.kind = Kind::PrecheckFailed;
  o.code = code;
  o.amount = amount;
  o.container = std::move(c);
  return o;
}

ConversionOutcome outcome(Kind kind, std::optional<OpenContainer> c = std::nullopt) {
  ConversionOutcome o;
  o.kind = kind;
  o.container = std::move(c);
  return o;
}

bool handle_usable(const OpenContainer& c) {
  return c.file && c.file->is_open() && c.volume_key && !c.content_key.empty() && c.placement &&
         c.volume;
}

// The three places the legacy scheme uses for this volume's header copies that hold none of them.
HvResult<std::vector<std::uint64_t>> legacy_candidate_header_slots(
    const OpenContainer& c, std::uint64_t head_len, const std::vector<std::uint64_t>& accepted) {
  const std::uint64_t w = key_zone_start(c.file_len);
  auto candidates = header_slot_candidates(c.volume_key->bytes(), kOuterHeaderAadV13, c.file_len);
  if (!candidates) return std::unexpected(candidates.error());
  std::vector<ByteRange> taken;
  taken.push_back({w, std::min(c.file_len, kMiB)});
  if (head_len != 0) taken.push_back({0, head_len});
  auto three = choose_non_overlapping(*candidates, kSealedHeaderLen, 3, taken);
  if (!three) return std::vector<std::uint64_t>();
  for (auto s : accepted) {
    if (std::find(three->begin(), three->end(), s) == three->end())
      return std::vector<std::uint64_t>();
  }
  std::vector<std::uint64_t> out;
  for (auto s : *three) {
    if (std::find(accepted.begin(), accepted.end(), s) != accepted.end()) continue;
    if (s < kBlobSpanStart || s + kSealedHeaderLen > w) continue;
    out.push_back(s);
  }
  return out;
}

HvResult<std::vector<LegacyBlob>> locate_legacy_key_blobs(const OpenContainer& c,
                                                          ByteView password) {
  auto root = derive_hydra_envelope_root(password);
  if (!root) return std::unexpected(root.error());
  auto candidates = hydra_blob_candidates(root->bytes(), c.file_len);
  if (!candidates) return std::unexpected(candidates.error());
  std::vector<LegacyBlob> out;
  for (const std::uint64_t p : *candidates) {
    auto prefix = pread_exact_vec(*c.file, p, 4);
    std::uint32_t n = 0;
    if (!prefix || !vk::base::ByteReader(*prefix).read_le32(n)) continue;
    if (n < 1 || n > 16384 || p > c.file_len || c.file_len - p < 4 + std::uint64_t{n}) continue;
    auto sealed = pread_exact_vec(*c.file, p + 4, n);
    if (!sealed) continue;
    if (!open_hydra_key_envelope_v3(*sealed, c.content_key.bytes())) continue;
    out.push_back({p, n});
  }
  std::sort(out.begin(), out.end(), [](const LegacyBlob& a, const LegacyBlob& b) {
    return a.at < b.at || (a.at == b.at && a.len < b.len);
  });
  if (out.empty()) return std::unexpected(E::authentication_failed());
  return out;
}

// The record the metadata can grow to at most while the upgrade runs.
UpgradeState worst_case_state(const Plan& plan, std::uint64_t journal_extents) {
  UpgradeState u;
  u.version = 1;
  std::array<std::uint8_t, 32> ff;
  ff.fill(0xFF);
  u.legacy_storage_key = WipedKey32(ff);
  u.legacy_index_half = 1;
  u.legacy_index_len = UINT64_MAX;
  u.conversion_generation = UINT64_MAX;
  u.headers_wiped = true;
  Cleanup cl;
  cl.header_slots.assign(plan.accepted_slots.size(), UINT64_MAX);
  cl.candidate_slots.assign(plan.candidate_slots.size(), UINT64_MAX);
  cl.key_blobs.assign(plan.blobs.size(), {UINT64_MAX, UINT32_MAX});
  cl.camouflage_code = 255;
  u.cleanup = std::move(cl);
  Wal wal;
  wal.scratch_offset = UINT64_MAX;
  wal.scratch_len = UINT64_MAX;
  WalExtent x;
  x.target_offset = UINT64_MAX;
  x.target_len = UINT32_MAX;
  x.content_hash.fill(0xFF);
  WalPiece piece;
  piece.file_id.fill(0xFF);
  piece.chunk_index = UINT32_MAX;
  piece.piece_offset = UINT64_MAX;
  piece.piece_len = UINT32_MAX;
  x.pieces.push_back(piece);
  wal.extents.assign(static_cast<std::size_t>(journal_extents), x);
  u.wal = std::move(wal);
  u.wipe_cursor = UINT64_MAX;
  return u;
}

struct PrecheckResult {
  std::optional<Plan> plan;
  PrecheckCode code = PrecheckCode::TooSmall;
  std::uint64_t amount = 0;
  bool not_eligible = false;
};

// Part A: nothing is written.
HvResult<PrecheckResult> run_prechecks(OpenContainer& c, ByteView password) {
  PrecheckResult res;
  const auto refuse = [&](PrecheckCode code, std::uint64_t amount = 0) {
    res.code = code;
    res.amount = amount;
    return res;
  };
  const std::uint64_t start = c.placement->base_offset;
  const std::uint64_t region_len = c.placement->length;
  Plan plan;
  plan.camouflage = detect_camouflage(*c.file, c.file_len);
  const std::uint64_t head_len =
      plan.camouflage ? camouflage_signature(*plan.camouflage).size() : 0;
  const std::uint64_t trailer = plan.camouflage ? camouflage_trailer_len(*plan.camouflage) : 0;
  if (c.file_len != sat_add(sat_add(start, region_len), trailer)) {
    res.not_eligible = true;
    return res;
  }
  auto layout = compute_v14_layout(start, region_len);
  if (!layout) return refuse(PrecheckCode::TooSmall);
  plan.layout = *layout;
  plan.accepted_slots = c.legacy.header_slots;
  auto candidates = legacy_candidate_header_slots(c, head_len, plan.accepted_slots);
  if (!candidates) return std::unexpected(candidates.error());
  plan.candidate_slots = std::move(*candidates);
  auto blobs = locate_legacy_key_blobs(c, password);
  if (!blobs) return std::unexpected(blobs.error());
  plan.blobs = std::move(*blobs);

  const std::uint64_t w = key_zone_start(c.file_len);
  std::vector<ByteRange> ranges;
  for (auto s : plan.accepted_slots) ranges.push_back({s, s + kSealedHeaderLen});
  for (auto s : plan.candidate_slots) ranges.push_back({s, s + kSealedHeaderLen});
  for (const auto& b : plan.blobs) ranges.push_back({b.at, b.at + 4 + b.len});
  std::sort(ranges.begin(), ranges.end(), [](const ByteRange& a, const ByteRange& b) {
    return a.start < b.start || (a.start == b.start && a.end < b.end);
  });
  bool inconsistent = plan.accepted_slots.empty();
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    if (ranges[i].start < head_len || ranges[i].end > w) inconsistent = true;
    if (i > 0 && ranges[i].start < ranges[i - 1].end) inconsistent = true;
  }
  auto extents = collect_file_extents(c.volume->file_table, layout->band, region_len);
  if (!extents) inconsistent = true;
  if (inconsistent) return refuse(PrecheckCode::InconsistentTable);

  // The metadata must hold the record at its largest, a full journal and the damage reserve.
  const std::uint64_t bound = std::min(c.file_len - start, (region_len + kPage - 1) & ~(kPage - 1));
  const std::uint64_t journal_extents =
      std::max<std::uint64_t>(1, max_pieces_per_page_span(*extents, bound));
  std::uint64_t total_pieces = 0;
  for (const auto& x : *extents) total_pieces += x.count;
  std::vector<DamagedPiece> damaged = c.volume->damaged;
  DamagedPiece worst;
  worst.file_id.fill(0xFF);
  worst.chunk_index = UINT32_MAX;
  damaged.insert(damaged.end(), static_cast<std::size_t>(conversion_damage_reserve(total_pieces)),
                 worst);
  plan.conversion_generation = 1 - (c.legacy.counter & 1);
  auto encoded =
      encode_volume_data_checked(*c.volume, worst_case_state(plan, journal_extents), damaged,
                                 c.encoding);
  if (!encoded) return std::unexpected(encoded.error());
  if (*encoded + 28 > layout->area_len)
    return refuse(PrecheckCode::FileListTooLong, *encoded + 28 - layout->area_len);

  if (auto lack = staging_shortfall(*extents, layout->band, region_len); lack != 0)
    return refuse(PrecheckCode::NoStagingSpace, lack);

  if (auto s = c.file->fsync(); !s) return refuse(PrecheckCode::UnsafeDrive);

  plan.legacy_half = c.legacy.counter & 1;
  plan.index_cipher_len = c.placement->sealed_len;
  for (const auto& r :
       collect_region_iovecs(c.file_len, *layout, plan.legacy_half, plan.index_cipher_len)) {
    if (r.end - r.start == kPage) plan.free_slots.push_back(r.start);
  }
  auto head = pread_exact_vec(*c.file, 0, static_cast<std::size_t>(std::min(c.file_len, kMiB)));
  if (!head) return std::unexpected(head.error());
  plan.head_image = std::move(*head);
  const std::uint64_t tail_len = std::min<std::uint64_t>(c.file_len, kTailImageLen);
  auto tail = pread_exact_vec(*c.file, c.file_len - tail_len, static_cast<std::size_t>(tail_len));
  if (!tail) return std::unexpected(tail.error());
  plan.tail_image = std::move(*tail);
  res.plan = std::move(plan);
  return res;
}

// Part B: the new key material and metadata. Still nothing is written. A refusal comes back as a
// pre-check code in `code`.
struct KeyResult {
  std::optional<NewVolume> volume;
  std::optional<std::pair<PrecheckCode, std::uint64_t>> refusal;
};

HvResult<KeyResult> build_new_volume(OpenContainer& c, const Plan& plan, ByteView password) {
  KeyResult res;
  if (!handle_usable(c)) return std::unexpected(E::locked());
  auto keys = derive_v14_keys(c.content_key.bytes());
  if (!keys) return std::unexpected(keys.error());

  std::optional<vk::crypto::HydraKeyBlob> legacy;
  for (const auto& b : plan.blobs) {
    auto sealed = pread_exact_vec(*c.file, b.at + 4, b.len);
    if (!sealed) continue;
    auto plain = open_hydra_key_envelope_v3(*sealed, c.content_key.bytes());
    if (!plain) continue;
    auto parsed = vk::crypto::parse_hydra_key_blob(plain->bytes());
    if (!parsed) continue;
    legacy = std::move(*parsed);
    break;
  }
  if (!legacy) {
    res.refusal = {PrecheckCode::InconsistentTable, 1};
    return res;
  }
  auto kem =
      vk::crypto::chacha20poly1305_open(c.volume_key->bytes(), legacy->sealed_ml_kem_secret_key,
                                        vk::crypto::as_bytes(kMlKemSecretAad));
  if (!kem) return std::unexpected(E::authentication_failed());
  auto dsa =
      vk::crypto::chacha20poly1305_open(c.volume_key->bytes(), legacy->sealed_ml_dsa_secret_key,
                                        vk::crypto::as_bytes(kMlDsaSecretAad));
  if (!dsa) return std::unexpected(E::authentication_failed());

  NewVolume nv;
  V14Locator& loc = nv.locator;
  auto found = find_v14_locator(*c.file, c.file_len, c.content_key.bytes());
  if (!found) return std::unexpected(found.error());
  const bool reused = found->has_value();
  if (reused) {
    // An earlier attempt stopped after its locator: its salt and places are the ones on disk.
    loc = **found;
    if (loc.region_start != c.placement->base_offset || loc.region_len != c.placement->length) {
      res.refusal = {PrecheckCode::InconsistentTable, 0};
      return res;
    }
  } else {
    loc.volume_byte = kOuterVolume;
    loc.params = container_argon2_params(raise_v14_params(legacy->params));
    loc.params.output_length = 32;
    if (int e = vk::crypto::fill_os_random(loc.salt); e != 0)
      return std::unexpected(upgrade_error_from_code(e));
    loc.region_start = c.placement->base_offset;
    loc.region_len = c.placement->length;
    loc.blob_a = plan.blobs[0].at + 4;
    loc.blob_b = plan.blobs.size() > 1 ? plan.blobs[1].at + 4 : 0;
  }
  auto a = derive_password_key(password, loc.salt, loc.params);
  if (!a) return std::unexpected(a.error());
  nv.password_key = std::move(*a);
  auto volume_key = derive_v14_volume_key(nv.password_key.bytes(), keys->vk_salt.bytes());
  if (!volume_key) return std::unexpected(volume_key.error());
  nv.volume_key = std::move(*volume_key);
  auto storage = derive_volume_storage_key_v2(nv.volume_key.bytes(), kOuterVolume);
  if (!storage) return std::unexpected(storage.error());

  vk::crypto::HydraKeypair pair{
      .ml_kem_public_key = legacy->ml_kem_public_key,
      .ml_kem_secret_key = std::move(*kem),
      .ml_dsa_public_key = legacy->ml_dsa_public_key,
      .ml_dsa_secret_key = std::move(*dsa),
      .wrap_key = vk::memory::duplicate(nv.password_key),
  };
  auto resealed = vk::crypto::seal_hydra_secret_keys(pair, loc.params);
  if (!resealed) return std::unexpected(hidden_vault_error_from_crypto(resealed.error()));
  const Bytes stored = vk::crypto::write_hydra_key_blob(*resealed);
  auto sealed_blob = vk::crypto::chacha20poly1305_seal(keys->blob_key.bytes(), stored,
                                                       hydra_key_enc_v14_label(kOuterVolume));
  if (!sealed_blob) return std::unexpected(hidden_vault_error_from_crypto(sealed_blob.error()));
  if (sealed_blob->size() > UINT32_MAX) return std::unexpected(hidden_vault_error_from_int());
  const auto s_len = static_cast<std::uint32_t>(sealed_blob->size());
  for (const auto& b : plan.blobs) {
    if (b.len < s_len) {
      res.refusal = {PrecheckCode::InconsistentTable, 1};
      return res;
    }
  }
  if (!reused) loc.blob_len = s_len;
  if (loc.blob_len == s_len) nv.sealed_blob = std::move(*sealed_blob);

  UpgradeState u;
  u.version = 1;
  auto legacy_storage = derive_volume_storage_key_v1(c.volume_key->bytes(), kOuterVolume);
  if (!legacy_storage) return std::unexpected(legacy_storage.error());
  std::array<std::uint8_t, 32> lk{};
  std::copy_n(legacy_storage->bytes().begin(), 32, lk.begin());
  u.legacy_storage_key = WipedKey32(lk);
  vk::memory::secure_zero(lk.data(), lk.size());
  u.legacy_index_half = plan.legacy_half;
  u.legacy_index_len = plan.index_cipher_len;
  u.conversion_generation = plan.conversion_generation;
  u.headers_wiped = false;
  Cleanup cl;
  cl.header_slots = plan.accepted_slots;
  cl.candidate_slots = plan.candidate_slots;
  for (const auto& b : plan.blobs) cl.key_blobs.emplace_back(b.at, b.len);
  cl.camouflage_code = plan.camouflage ? static_cast<std::uint8_t>(*plan.camouflage + 1) : 0;
  u.cleanup = std::move(cl);

  VolumeData next;
  next.info = c.volume->info;
  next.file_table = c.volume->file_table;
  next.root_id = c.volume->root_id;
  next.upgrade = std::move(u);
  next.damaged = c.volume->damaged;
  auto plain = encode_volume_data(next);
  if (!plain) return std::unexpected(plain.error());
  auto sealed_meta = vk::crypto::chacha20poly1305_seal(storage->bytes(), plain->bytes(),
                                                       volume_index_label(kOuterVolume));
  if (!sealed_meta) return std::unexpected(hidden_vault_error_from_crypto(sealed_meta.error()));
  const std::uint64_t half = plan.layout.area_len;
  if (sealed_meta->size() > half) {
    res.refusal = {PrecheckCode::FileListTooLong, sealed_meta->size() - half};
    return res;
  }
  nv.sealed_len = sealed_meta->size();
  nv.digest = vk::crypto::blake3_hash(*sealed_meta);
  nv.metadata_image = std::move(*sealed_meta);
  const std::size_t filled = nv.metadata_image.size();
  nv.metadata_image.resize(static_cast<std::size_t>(half));
  if (int e = vk::crypto::fill_os_random(std::span(nv.metadata_image).subspan(filled)); e != 0)
    return std::unexpected(upgrade_error_from_code(e));

  V14Header& h = nv.header;
  h.volume_byte = kOuterVolume;
  h.region_start = loc.region_start;
  h.region_len = loc.region_len;
  h.sealed_len = nv.sealed_len;
  h.capacity = c.volume->info.capacity;
  h.hw_digest = c.legacy.header.hw_digest;
  h.generation = plan.conversion_generation;
  h.metadata_digest = nv.digest;
  h.rescue = c.rescue;
  nv.locator_key = std::move(keys->locator_key);
  res.volume = std::move(nv);
  return res;
}

// Part C: metadata image, header slots, then the two locator copies, each group synced.
HvResult<void> write_v14_headers_and_locator(FileIo& file, std::uint64_t file_len, const Plan& plan,
                                             const NewVolume& nv) {
  const std::uint64_t w = key_zone_start(file_len);
  const std::uint64_t h = plan.layout.area(plan.conversion_generation);
  WriteSet set;
  VK_TRY(add_write_range(set, h, plan.layout.area_len));
  for (auto s : plan.free_slots) {
    VK_TRY(add_write_range(set, s, kPage));
  }
  for (int i = 0; i < 2; ++i) {
    VK_TRY(add_write_range(set, w + kLocatorOffsets[i], kSealedLocatorLen));
  }
  VK_TRY(pwrite_within_ranges(file, h, nv.metadata_image, set));
  VK_TRY(sync_file(file));
  VK_HV_FAIL_POINT("convert:metadata-synced");
  for (auto s : plan.free_slots) {
    auto image = seal_v14_header(nv.header, nv.volume_key.bytes());
    if (!image) return std::unexpected(image.error());
    VK_TRY(pwrite_within_ranges(file, s, *image, set));
  }
  VK_TRY(sync_file(file));
  VK_HV_FAIL_POINT("convert:headers-synced");
  for (int i = 0; i < 2; ++i) {
    auto sealed = seal_v14_locator(nv.locator, nv.locator_key.bytes());
    if (!sealed) return std::unexpected(sealed.error());
    VK_TRY(pwrite_within_ranges(file, w + kLocatorOffsets[i], *sealed, set));
    VK_TRY(sync_file(file));
    VK_HV_FAIL_POINT(i == 0 ? "convert:locator-a-synced" : "convert:locator-b-synced");
  }
  return {};
}

// The bytes both handles must agree on: the tree without the upgrade record and damage list.
HvResult<SecretBuffer> comparable_encoding(const VolumeData& v) {
  VolumeData probe;
  probe.info = v.info;
  probe.file_table = v.file_table;
  probe.root_id = v.root_id;
  return encode_volume_data(probe);
}

// Part D: the new header set must open through the format 14 path and describe the same volume.
std::optional<OpenContainer> verify_upgraded_container(const OpenContainer& legacy,
                                                       std::uint64_t conversion_generation,
                                                       const NewVolume& nv,
                                                       const FileOpener& opener) {
#if defined(VORNAKITE_TEST_HOOKS)
  if (testing::hit_fail_point("convert:verify")) return std::nullopt;
#endif
  auto file = opener();
  if (!file) return std::nullopt;
  auto reopened = open_v14_volume(legacy.path, std::move(*file), legacy.file_len,
                                  legacy.content_key.bytes(), nv.locator, nv.password_key.bytes());
  if (!reopened || !*reopened) return std::nullopt;
  OpenContainer& r = **reopened;
  if (!r.v14 || !r.volume || !r.volume->upgrade) return std::nullopt;
  if (r.v14->generation != conversion_generation || r.volume->upgrade->headers_wiped)
    return std::nullopt;
  auto mine = comparable_encoding(*r.volume);
  auto theirs = comparable_encoding(*legacy.volume);
  if (!mine || !theirs) return std::nullopt;
  if (mine->size() != theirs->size() ||
      !std::equal(mine->bytes().begin(), mine->bytes().end(), theirs->bytes().begin()))
    return std::nullopt;
  return std::move(**reopened);
}

HvResult<ConversionOutcome> convert(OpenContainer c, ByteView password, const FileOpener& opener) {
  VK_TRY(flush_container(c));
  if (c.v14 || c.volume_byte != kOuterVolume) return outcome(Kind::NotEligible, std::move(c));
  if (!handle_usable(c)) return std::unexpected(E::locked());

  auto pre = run_prechecks(c, password);
  if (!pre) return std::unexpected(pre.error());
  if (pre->not_eligible) return outcome(Kind::NotEligible, std::move(c));
  if (!pre->plan) return precheck(std::move(c), pre->code, pre->amount);
  const Plan& plan = *pre->plan;

  auto built = build_new_volume(c, plan, password);
  if (!built) return std::unexpected(built.error());
  if (built->refusal) return precheck(std::move(c), built->refusal->first, built->refusal->second);
  const NewVolume& nv = *built->volume;

  if (auto r = write_v14_headers_and_locator(*c.file, c.file_len, plan, nv); !r)
    return outcome(Kind::Failed);

  auto verified = verify_upgraded_container(c, plan.conversion_generation, nv, opener);
  if (!verified) {
    if (!c.file || !c.file->is_open()) return std::unexpected(E::locked());
    auto pieces =
        collect_region_iovecs(c.file_len, plan.layout, plan.legacy_half, plan.index_cipher_len);
    if (auto r = write_pieces_and_sync(*c.file, pieces); !r) return outcome(Kind::Failed);
    return outcome(Kind::RolledBack, std::move(c));
  }
  drop_container(std::move(c));
  OpenContainer v14 = std::move(*verified);
  if (auto r = wipe_headers_and_commit(v14); !r) return outcome(Kind::Failed);
  auto migrated = migrate_headers_to_v14(v14, nv.sealed_blob, std::nullopt,
                                         ByteView(plan.head_image), ByteView(plan.tail_image));
  if (!migrated) return outcome(Kind::Failed);
  ConversionOutcome done = outcome(Kind::Converted, std::move(v14));
  done.camouflage_changed = *migrated;
  return done;
}

}  // namespace

HvResult<ConversionOutcome> convert_container_to_v14(OpenContainer container, SecretBuffer password,
                                                     std::unique_ptr<FileIo> upgrade_lock,
                                                     const FileOpener& opener) {
  const std::string path = container.path;
  const FileOpener reopen =
      opener ? opener : FileOpener([path]() -> HvResult<std::unique_ptr<FileIo>> {
        auto f = PosixFileIo::open_read_write(path);
        if (!f) return std::unexpected(HiddenVaultError::from_io(f.error()));
        return std::unique_ptr<FileIo>(std::move(*f));
      });
  auto result = convert(std::move(container), password.bytes(), reopen);
  if (upgrade_lock) {
    (void)upgrade_lock->unlock();
    upgrade_lock->close();
  }
  password = SecretBuffer();  // zeroed as it is released
  return result;
}

}  // namespace vk::hidden_vault
