// The device binding proof: a chip-resident P-256 key, kept wrapped in the app home folder, signs
// the server's challenge.
//
// The key file is the server's notion of "this computer": a new key is a new device, and carriers
// bound to the old one stop unlocking. The file is therefore replaced only when it is certainly
// unusable (malformed, or refused by the chip itself); a busy or unreachable chip leaves it alone.
// Finding, creating and writing the key run under one process-wide lock, so that concurrent first
// uses settle on one key.

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <tss2/tss2_esys.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

#include "device_key_internal.hpp"
#include "tpm_internal.hpp"
#include "vk/base/byte_order.hpp"
#include "vk/base/scope_exit.hpp"
#include "vk/base/try.hpp"
#include "vk/codec/json.hpp"
#include "vk/codec/utf8.hpp"
#include "vk/crypto/crypto.hpp"
#include "vk/hardware/app_home.hpp"
#include "vk/hardware/device_key.hpp"

namespace vk::hardware {
namespace {

constexpr std::string_view kMagic = "VKDSK1";
constexpr std::string_view kMessagePrefix = "vornakite-device-binding-v1:";
constexpr const char* kMalformed = "device key file is malformed";
constexpr const char* kNotP256Signature =
    "the chip returned a signature that is not a valid P-256 (r, s)";

// The order n of the NIST P-256 group, big-endian.
constexpr std::array<std::uint8_t, 32> kP256Order = {
    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17, 0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};

HardwareError failure(std::string text) {
  return HardwareError::security_module(std::move(text));
}

HardwareError errno_failure(const char* prefix, int error) {
  return failure(prefix + std::generic_category().message(error));
}

std::unexpected<DeviceSignFailure> fail(DeviceSignFailureKind kind, HardwareError cause) {
  return std::unexpected(DeviceSignFailure{kind, std::move(cause)});
}

// Finding, creating and writing the key file: one caller at a time in this process.
std::mutex& key_file_mutex() {
  static std::mutex mutex;
  return mutex;
}

// A 32-byte big-endian scalar from the chip's r or s: leading zeros may be dropped or added.
std::optional<std::array<std::uint8_t, 32>> p256_scalar(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty() && bytes.front() == 0) bytes = bytes.subspan(1);
  if (bytes.empty() || bytes.size() > 32) return std::nullopt;
  std::array<std::uint8_t, 32> out{};
  std::copy(bytes.begin(), bytes.end(), out.end() - static_cast<std::ptrdiff_t>(bytes.size()));
  if (!std::lexicographical_compare(out.begin(), out.end(), kP256Order.begin(), kP256Order.end())) {
    return std::nullopt;
  }
  return out;
}

void put_der_integer(std::vector<std::uint8_t>& out, const std::array<std::uint8_t, 32>& value) {
  auto first = std::find_if(value.begin(), value.end(), [](std::uint8_t b) { return b != 0; });
  const bool pad = (*first & 0x80) != 0;  // a set top bit would read as negative
  out.push_back(0x02);
  out.push_back(static_cast<std::uint8_t>((value.end() - first) + (pad ? 1 : 0)));
  if (pad) out.push_back(0x00);
  out.insert(out.end(), first, value.end());
}

std::string base64(std::span<const std::uint8_t> bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                      static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

std::string proof_json(const PublicPoint& point, std::string_view challenge,
                       std::span<const std::uint8_t> der) {
  std::string out = R"({"version":"vornakite_bind_v3","alg":"ecdsa-p256","device_pubkey_b64":)";
  vk::codec::json::append_string(out, base64(point));
  out += R"(,"challenge":)";
  vk::codec::json::append_string(out, challenge);
  out += R"(,"signature_b64":)";
  vk::codec::json::append_string(out, base64(der));
  out.push_back('}');
  return out;
}

// ---- Capability reads --------------------------------------------------------------------------

// Walks one capability list page by page. `visit` sees each page's data and returns the value
// after which the next page starts, or nullopt when the page was the last one worth reading.
template <class Visit>
TSS2_RC walk_capability(ESYS_CONTEXT* esys, TPM2_CAP capability, std::uint32_t first,
                        std::uint32_t count, Visit visit) {
  std::uint32_t property = first;
  // A chip that keeps answering "more" without moving on must not hold the lock forever.
  for (int page = 0; page < 64; ++page) {
    TPMI_YES_NO more = TPM2_NO;
    TPMS_CAPABILITY_DATA* data = nullptr;
    const TSS2_RC rc = Esys_GetCapability(esys, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE,
                                          capability, property, count, &more, &data);
    if (rc != TSS2_RC_SUCCESS) return rc;
    const std::optional<std::uint32_t> last = visit(*data);
    Esys_Free(data);
    if (more != TPM2_YES || !last || *last < property) break;
    property = *last + 1;
  }
  return TSS2_RC_SUCCESS;
}

HwResult<ChipCapabilities> read_chip_capabilities(LockedTpm& tpm) {
  ChipCapabilities found;
  TSS2_RC rc = walk_capability(
      tpm.esys(), TPM2_CAP_ALGS, TPM2_ALG_FIRST, TPM2_MAX_CAP_ALGS,
      [&](const TPMS_CAPABILITY_DATA& data) -> std::optional<std::uint32_t> {
        if (data.capability != TPM2_CAP_ALGS) return std::nullopt;
        const auto& list = data.data.algorithms;
        const std::uint32_t count = std::min<std::uint32_t>(list.count, TPM2_MAX_CAP_ALGS);
        for (std::uint32_t i = 0; i < count; ++i) {
          if (list.algProperties[i].alg == TPM2_ALG_ECDSA) found.ecdsa = true;
        }
        if (found.ecdsa || count == 0) return std::nullopt;
        return list.algProperties[count - 1].alg;
      });
  if (rc != TSS2_RC_SUCCESS)
    return std::unexpected(detail::tss_failure("algorithm capability read: ", rc));
  rc = walk_capability(tpm.esys(), TPM2_CAP_ECC_CURVES, TPM2_ECC_NONE, TPM2_MAX_ECC_CURVES,
                       [&](const TPMS_CAPABILITY_DATA& data) -> std::optional<std::uint32_t> {
                         // Any other kind of answer counts as a chip without the curve.
                         if (data.capability != TPM2_CAP_ECC_CURVES) return std::nullopt;
                         const auto& list = data.data.eccCurves;
                         const std::uint32_t count =
                             std::min<std::uint32_t>(list.count, TPM2_MAX_ECC_CURVES);
                         for (std::uint32_t i = 0; i < count; ++i) {
                           if (list.eccCurves[i] == TPM2_ECC_NIST_P256) found.nist_p256 = true;
                         }
                         if (found.nist_p256 || count == 0) return std::nullopt;
                         return list.eccCurves[count - 1];
                       });
  if (rc != TSS2_RC_SUCCESS)
    return std::unexpected(detail::tss_failure("curve capability read: ", rc));
  return found;
}

// ---- Key file ----------------------------------------------------------------------------------

// What step "use the existing file" found.
enum class FileVerdict { Absent, Usable, Unusable, KeepAndFail };

struct FileLook {
  FileVerdict verdict = FileVerdict::Absent;
  StoredDeviceKey key;
  HardwareError cause;
};

FileLook look_at_key_file(const std::filesystem::path& file, const TpmContextHandle& context) {
  FileLook look;
  struct stat info {};
  if (::lstat(file.c_str(), &info) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return look;
    look.verdict = FileVerdict::KeepAndFail;
    look.cause = errno_failure("device key unreadable: ", errno);
    return look;
  }
  if (!S_ISREG(info.st_mode)) return look;

  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    look.verdict = errno == ENOENT ? FileVerdict::Absent : FileVerdict::KeepAndFail;
    look.cause = errno_failure("device key unreadable: ", errno);
    return look;
  }
  std::vector<std::uint8_t> bytes;
  int read_error = 0;
  bool oversized = false;
  if (::fstat(fd, &info) != 0) {
    read_error = errno;
  } else if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    return look;
  } else if (static_cast<std::uint64_t>(info.st_size) > kDeviceKeyFileMaxSize) {
    oversized = true;
  } else {
    // One byte more than allowed shows a file that grew since fstat.
    bytes.resize(kDeviceKeyFileMaxSize + 1);
    std::size_t have = 0;
    while (have < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + have, bytes.size() - have);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        read_error = errno;
        break;
      }
      if (n == 0) break;
      have += static_cast<std::size_t>(n);
    }
    bytes.resize(have);
    oversized = have > kDeviceKeyFileMaxSize;
  }
  ::close(fd);
  if (read_error != 0) {
    look.verdict = FileVerdict::KeepAndFail;
    look.cause = errno_failure("device key unreadable: ", read_error);
    return look;
  }
  if (oversized) {
    look.verdict = FileVerdict::Unusable;
    look.cause = failure(kMalformed);
    return look;
  }
  auto parsed = parse_device_key_file(bytes);
  if (!parsed) {
    look.verdict = FileVerdict::Unusable;
    look.cause = parsed.error();
    return look;
  }
  bool key_invalid = false;
  auto checked = detail::check_chip_key_public_area(context, *parsed, &key_invalid);
  if (!checked) {
    look.verdict = key_invalid ? FileVerdict::Unusable : FileVerdict::KeepAndFail;
    look.cause = checked.error();
    return look;
  }
  look.verdict = FileVerdict::Usable;
  look.key = std::move(*parsed);
  return look;
}

// Creates the missing folders of `dir` (each 0700: the key file's folder is nobody else's).
HwResult<void> make_private_dirs(const std::filesystem::path& dir) {
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(errno_failure("state directory: ", errno));
    }
  }
  struct stat info {};
  if (::stat(dir.c_str(), &info) != 0) {
    return std::unexpected(errno_failure("state directory: ", errno));
  }
  if (!S_ISDIR(info.st_mode)) {
    return std::unexpected(errno_failure("state directory: ", ENOTDIR));
  }
  return {};
}

HwResult<void> write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno_failure("device key write: ", errno));
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

// Writes the key through chipkey.tmp and renames it into place: readers see the old file, no
// file, or the whole new one.
HwResult<void> publish_key_file(const std::filesystem::path& dir, const StoredDeviceKey& key) {
  VK_TRY(make_private_dirs(dir));
  const std::filesystem::path temp = dir / kDeviceKeyTempName;
  const std::filesystem::path target = dir / kDeviceKeyFileName;
  // A leftover of an interrupted write is ours to replace; never follow or reuse it.
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(errno_failure("device key create: ", errno));
  }
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(errno_failure("device key create: ", errno));
  const std::vector<std::uint8_t> file = encode_device_key_file(key);
  HwResult<void> result = write_all(fd, file);
  if (result && ::fsync(fd) != 0) {
    result = std::unexpected(errno_failure("device key flush: ", errno));
  }
  (void)::fchmod(fd, 0600);  // already so unless the umask is odd; not worth failing for
  if (::close(fd) != 0 && result) {
    result = std::unexpected(errno_failure("device key flush: ", errno));
  }
  if (result && ::rename(temp.c_str(), target.c_str()) != 0) {
    result = std::unexpected(make_device_key_publish_error({errno, std::generic_category()}));
  }
  if (!result) {
    (void)::unlink(temp.c_str());
    return result;
  }
  // The rename is what must survive a power cut; the key is usable either way.
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    (void)::fsync(dir_fd);
    ::close(dir_fd);
  }
  return {};
}

HwResult<StoredDeviceKey> create_key(const TpmContextHandle& context,
                                     const DeviceSigningEnvironment& environment) {
  auto locked = lock_tpm_context(context);
  if (!locked) return std::unexpected(locked.error());
  auto reported = read_chip_capabilities(*locked);
  if (!reported) return std::unexpected(reported.error());
  const ChipCapabilities offered = environment.offered ? environment.offered(*reported) : *reported;
  if (auto refusal = missing_capability_refusal(offered)) {
    return std::unexpected(failure(std::move(*refusal)));
  }
  return detail::create_chip_device_key(*locked);
}

// Steps up to a usable key on disk; any failure means no key could be had.
HwResult<StoredDeviceKey> obtain_key(const std::filesystem::path& dir,
                                     const TpmContextHandle& context,
                                     const DeviceSigningEnvironment& environment) {
  std::lock_guard lock(key_file_mutex());
  const std::filesystem::path file = dir / kDeviceKeyFileName;
  FileLook look = look_at_key_file(file, context);
  switch (look.verdict) {
    case FileVerdict::Usable:
      return std::move(look.key);
    case FileVerdict::KeepAndFail:
      return std::unexpected(std::move(look.cause));
    case FileVerdict::Unusable:
      if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
        return std::unexpected(errno_failure("could not clear an unusable device key: ", errno));
      }
      break;
    case FileVerdict::Absent:
      break;
  }
  auto key = create_key(context, environment);
  if (!key) return key;
  VK_TRY(publish_key_file(dir, *key));
  return key;
}

HwResult<std::vector<std::uint8_t>> sign_digest(const TpmContextHandle& context,
                                                const StoredDeviceKey& key,
                                                const std::array<std::uint8_t, 32>& digest) {
  auto locked = lock_tpm_context(context);
  if (!locked) return std::unexpected(locked.error());
  auto loaded = detail::load_device_key(*locked, key, nullptr);
  if (!loaded) return std::unexpected(loaded.error());
  ESYS_CONTEXT* esys = locked->esys();
  ESYS_TR object = *loaded;

  TPM2B_DIGEST in_digest{};
  in_digest.size = static_cast<UINT16>(digest.size());
  std::memcpy(in_digest.buffer, digest.data(), digest.size());
  TPMT_SIG_SCHEME scheme{};
  scheme.scheme = TPM2_ALG_NULL;  // the key's own scheme: ECDSA over SHA-256
  // The digest was made outside the chip; the key is not restricted, so the null ticket serves.
  TPMT_TK_HASHCHECK validation{};
  validation.tag = TPM2_ST_HASHCHECK;
  validation.hierarchy = TPM2_RH_NULL;
  validation.digest.size = 0;
  TPMT_SIGNATURE* signature = nullptr;
  const TSS2_RC rc = Esys_Sign(esys, object, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE,
                               &in_digest, &scheme, &validation, &signature);
  (void)Esys_FlushContext(esys, object);
  if (rc != TSS2_RC_SUCCESS) return std::unexpected(detail::tss_failure("sign failed: ", rc));
  vk::base::ScopeExit freed([s = signature] { Esys_Free(s); });
  if (signature->sigAlg != TPM2_ALG_ECDSA) {
    return std::unexpected(failure("the chip answered with a signature that is not ECDSA"));
  }
  const auto& ecdsa = signature->signature.ecdsa;
  return chip_signature_to_der({ecdsa.signatureR.buffer, ecdsa.signatureR.size},
                               {ecdsa.signatureS.buffer, ecdsa.signatureS.size});
}

std::unexpected<DeviceSignFailure> no_key(const DeviceSigningEnvironment& environment,
                                          HardwareError cause) {
  const auto exists = [&](const char* node) {
    if (environment.node_exists) return environment.node_exists(node);
    struct stat info {};
    return ::stat(node, &info) == 0;
  };
  const bool node = exists("/dev/tpmrm0") || exists("/dev/tpm0");
  return fail(node ? DeviceSignFailureKind::ChipUnavailable : DeviceSignFailureKind::NoSecurityChip,
              std::move(cause));
}

}  // namespace

HwResult<std::vector<std::uint8_t>> chip_signature_to_der(std::span<const std::uint8_t> r,
                                                          std::span<const std::uint8_t> s) {
  const auto r_value = p256_scalar(r);
  const auto s_value = p256_scalar(s);
  if (!r_value || !s_value) return std::unexpected(failure(kNotP256Signature));
  std::vector<std::uint8_t> body;
  put_der_integer(body, *r_value);
  put_der_integer(body, *s_value);
  std::vector<std::uint8_t> out{0x30, static_cast<std::uint8_t>(body.size())};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::vector<std::uint8_t> encode_device_key_file(const StoredDeviceKey& key) {
  std::vector<std::uint8_t> out(kMagic.begin(), kMagic.end());
  vk::base::append_be32(out, static_cast<std::uint32_t>(key.private_area.size()));
  out.insert(out.end(), key.private_area.begin(), key.private_area.end());
  vk::base::append_be32(out, static_cast<std::uint32_t>(key.public_area.size()));
  out.insert(out.end(), key.public_area.begin(), key.public_area.end());
  return out;
}

HwResult<StoredDeviceKey> parse_device_key_file(std::span<const std::uint8_t> file) {
  const auto malformed = [] { return std::unexpected(failure(kMalformed)); };
  // The magic, then each area after its big-endian length; nothing may follow the second.
  vk::base::ByteReader in(file);
  const auto magic = in.read_bytes(kMagic.size());
  std::uint32_t private_size = 0;
  if (!magic || !std::equal(kMagic.begin(), kMagic.end(), magic->begin()) ||
      !in.read_be32(private_size) || private_size == 0) {
    return malformed();
  }
  const auto private_area = in.read_bytes(private_size);
  std::uint32_t public_size = 0;
  if (!private_area || !in.read_be32(public_size) || public_size == 0 ||
      public_size != in.remaining()) {
    return malformed();
  }
  const auto public_area = in.read_bytes(public_size);
  StoredDeviceKey key;
  key.private_area.assign(private_area->begin(), private_area->end());
  key.public_area.assign(public_area->begin(), public_area->end());
  return key;
}

std::optional<std::string> missing_capability_refusal(ChipCapabilities offered) {
  const char* missing = nullptr;
  if (!offered.ecdsa && !offered.nist_p256) {
    missing = "ECDSA and the NIST P-256 curve";
  } else if (!offered.ecdsa) {
    missing = "ECDSA";
  } else if (!offered.nist_p256) {
    missing = "the NIST P-256 curve";
  } else {
    return std::nullopt;
  }
  return std::string("this TPM does not offer ") + missing +
         " \u2014 a chip-resident device key cannot be created";
}

const DeviceSigningEnvironment& shipped_device_signing_environment() {
  static const DeviceSigningEnvironment environment{};
  return environment;
}

std::expected<std::string, DeviceSignFailure> sign_device_challenge(
    std::string_view challenge, const DeviceSigningEnvironment& environment) {
  // The proof repeats the challenge as JSON text; a caller that hands over arbitrary bytes gets
  // no signature rather than a proof the server cannot read.
  if (!vk::codec::is_valid_utf8(challenge)) {
    return fail(DeviceSignFailureKind::SignFailed, failure("challenge is not UTF-8 text"));
  }
  auto dir = data_dir_path();
  if (!dir) return no_key(environment, dir.error());
  auto context = open_tpm_context();
  if (!context) return no_key(environment, context.error());

  auto key = obtain_key(*dir, *context, environment);
  if (!key) return no_key(environment, key.error());

  auto point = check_chip_key_public_area(*context, *key);
  if (!point) return fail(DeviceSignFailureKind::PublicKeyFailed, point.error());

  std::string message(kMessagePrefix);
  message.append(challenge);
  const auto digest =
      vk::crypto::sha256({reinterpret_cast<const std::uint8_t*>(message.data()), message.size()});
  auto der = sign_digest(*context, *key, digest);
  if (!der) return fail(DeviceSignFailureKind::SignFailed, der.error());
  return proof_json(*point, challenge, *der);
}

}  // namespace vk::hardware
