// Looking at a picture the user offers as a carrier: its size from the header, its pixels decoded
// once, and whether it already carries a login payload (one of this machine's carrier keys finds
// a login envelope in either keyed region) or an older vault (an LSB frame with the vault
// magic). The inspection commands and login-picture creation share these routines.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vk/app/app_error.hpp"
#include "vk/memory/secret_buffer.hpp"
#include "vk/memory/zeroizing_allocator.hpp"
#include "vk/stego/picture.hpp"
#include "vk/stego/region.hpp"

namespace vk::app {

enum class ExistingPayloadKind { None, LoginStego, VaultStego };

// "none", "loginStego", "vaultStego".
[[nodiscard]] std::string_view existing_payload_kind_text(ExistingPayloadKind kind);

inline constexpr std::string_view kVaultStegoMagic = "VORNAKITE_VAULT_STEGO_V1";
inline constexpr std::uint64_t kMinLoginPicturePixels = 4'400'000;
inline constexpr std::uint64_t kMaxLoginPicturePixels = 100'000'000;
inline constexpr std::string_view kHardwareTrustRootUnavailable =
    "Hardware trust root unavailable.";

// True when the file's status can be read (links followed).
[[nodiscard]] bool check_path_exists(const std::filesystem::path& path);

// The pixel bounds of a login picture: fewer than 4,400,000 pixels InsufficientCapacity, more
// than 100,000,000 the "Picture too large" Validation.
[[nodiscard]] std::expected<void, AppError> check_login_picture_pixels(std::uint32_t width,
                                                                       std::uint32_t height);

struct PictureDimensions {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
// Width and height from a picture's header, the format told by the first bytes (PNG is the one
// known). The error is the I/O or image text.
[[nodiscard]] std::expected<PictureDimensions, std::string> read_picture_dimensions(
    const std::filesystem::path& path);
[[nodiscard]] std::expected<PictureDimensions, std::string> read_picture_dimensions(
    std::span<const std::uint8_t> head);

// The carrier keys this machine holds, as the classifier asks for them. Installed once; tests and
// the fuzz target put fixed keys in.
struct CarrierKeySource {
  // The hardware-binding seed (32 bytes), or its failure.
  std::function<std::expected<vk::memory::SecureBytes, AppError>()> hardware_seed;
  // The stored carrier position keys, newest first; none when they cannot be loaded.
  std::function<std::optional<std::vector<vk::memory::SecureBytes>>()> position_keys;
};
[[nodiscard]] CarrierKeySource machine_carrier_keys();
void install_carrier_key_source(CarrierKeySource source);

// A picture decoded once into 8-bit RGBA, with the keyed region orders that were asked for when
// it was opened (prepared side by side with the decoding) and any built later, so that every
// probe, read and write of one command shares one decoding and builds each order once.
class CarrierPicture {
 public:
  struct OrderWish {
    std::span<const std::uint8_t> key;
    int half = 0;
    std::uint64_t frame_bytes = 0;  // the frame expected in that half (traced ahead)
  };
  // Decodes the picture file (limits of the picture layer) and prepares the wished orders.
  [[nodiscard]] static vk::stego::PictureResult<CarrierPicture> open(
      const std::filesystem::path& path, std::span<const OrderWish> wishes = {});
  CarrierPicture(CarrierPicture&&) noexcept;
  CarrierPicture& operator=(CarrierPicture&&) noexcept;
  ~CarrierPicture();

  [[nodiscard]] std::uint32_t width() const;
  [[nodiscard]] std::uint32_t height() const;
  [[nodiscard]] const vk::stego::Picture& picture() const;  // 8-bit RGBA

  // The frame carried in one half under a key (the keyed order of that half).
  [[nodiscard]] std::expected<vk::memory::SecretBuffer, vk::stego::StegoError> extract(
      std::span<const std::uint8_t> key, int half);
  // Either half holds a well-formed login envelope under this key.
  [[nodiscard]] bool holds_login_envelopes(std::span<const std::uint8_t> key);
  // Drops the orders built under a key (a probe that is done with it); they hold four bytes per
  // slot of their half.
  void forget_orders(std::span<const std::uint8_t> key);
  // An LSB frame whose data begins with the vault magic.
  [[nodiscard]] bool holds_vault_frame() const;
  // Writes the real envelope into half 0 and the decoy into half 1 under one key and encodes the
  // result as an 8-bit RGBA PNG. The pixels are changed: call it once, after every read.
  [[nodiscard]] std::expected<vk::stego::Bytes, std::string> embed_and_encode(
      std::span<const std::uint8_t> real_envelope, std::span<const std::uint8_t> decoy_envelope,
      std::span<const std::uint8_t> key);

  struct State;

 private:
  explicit CarrierPicture(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Classifies a file. `decoded`, when given, is the same file already decoded by the caller (its
// orders are reused); otherwise a PNG is decoded here, once. Only a seed that cannot be loaded at
// the start is an error (HardwareRequired "Hardware trust root unavailable."); anything unreadable
// while looking is None.
[[nodiscard]] std::expected<ExistingPayloadKind, AppError> classify_carrier_file(
    const std::filesystem::path& path, CarrierPicture* decoded = nullptr);
[[nodiscard]] std::expected<ExistingPayloadKind, AppError> classify_carrier_file_with(
    const std::filesystem::path& path, const CarrierKeySource& keys,
    CarrierPicture* decoded = nullptr);

// The frame length traced ahead for a probe: the smallest login envelope and its frame bytes.
[[nodiscard]] std::uint64_t login_probe_frame_bytes();

}  // namespace vk::app
