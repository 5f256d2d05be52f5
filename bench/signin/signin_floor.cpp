// The floor of the password step and of the PIN check, each piece on its own in a process of its
// own, for the window benchmark (run.sh --window) to set beside what the program took:
//   derivation:      Argon2id of a password at the costs this machine's login pictures get;
//   save:            both envelopes of the smallest vault embedded into the picture, encoded,
//                    written beside it, flushed and renamed into place;
//   extraction:      the real half read back from that saved picture;
//   pin_derivation:  the PIN's Argon2id at the pass count of this home's key record (when one is
//                    there), as the PIN check runs it.
//
//   bench_signin_floor <picture.png>
// Prints one line: "memory_kib <n> passes <n> lanes <n> pin_passes <n> derivation <s>
// save <s> extraction <s> pin_derivation <s>" (pin_passes and pin_derivation 0 without a record).
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <vector>

#include "vk/auth/login_picture.hpp"
#include "vk/auth/seal_envelope.hpp"
#include "vk/crypto/crypto.hpp"
#include "vk/hardware/ark_backend.hpp"
#include "vk/hardware/ark_blob.hpp"
#include "vk/hardware/carrier_capability.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kPadded = 18432;  // the padded body of a new, empty vault

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_signin_floor <picture.png>\n");
    return 2;
  }
  const fs::path picture = argv[1];
  const fs::path saved = picture.parent_path() / (".floor-" + picture.filename().string());

  const auto params = vk::hardware::pick_argon2_params();
  const Bytes salt(32, 0x2a);
  const std::string password = "floor of the password step";
  auto t = Clock::now();
  auto derived = vk::crypto::argon2id_derive(vk::crypto::as_bytes(password), salt, params);
  const double derivation = seconds_since(t);
  if (!derived) {
    std::fprintf(stderr, "floor: the derivation failed\n");
    return 1;
  }

  std::mt19937 rng(3);
  vk::auth::StegoSealHeaderV2 header;
  header.wrapped_capability = Bytes(200, 1);
  Bytes payload(700), decoy(100);
  for (auto& b : payload) b = static_cast<std::uint8_t>(rng());
  const Bytes a(32, 1), b(32, 2), key(32, 0x3c);
  auto pair =
      vk::auth::seal_login_envelope_pair(payload, decoy, vk::auth::SealSecret(a.data(), 32),
                                         vk::auth::SealSecret(b.data(), 32), header, kPadded);
  if (!pair) return 1;
  t = Clock::now();
  if (!vk::auth::embed_login_envelopes_into_png(false, picture, saved, pair->real, pair->decoy, key,
                                                key)) {
    std::fprintf(stderr, "floor: the save failed\n");
    return 1;
  }
  const double save = seconds_since(t);
  t = Clock::now();
  auto real = vk::auth::extract_login_envelope_from_png(false, saved, key, 0);
  const double extraction = seconds_since(t);
  std::error_code ignored;
  fs::remove(saved, ignored);
  if (!real) {
    std::fprintf(stderr, "floor: the extraction failed\n");
    return 1;
  }

  std::uint32_t pin_passes = 0;
  double pin_derivation = 0;
  if (const auto path = vk::hardware::ark_blob_path()) {
    auto load = vk::hardware::load_ark_blob(*path);
    if (load.status == vk::hardware::ArkBlobLoad::Status::Loaded && load.blob) {
      pin_passes = load.blob->pin_argon2_iterations;
      const Bytes pin{'1', '3', '5', '7', '9', '0'};
      t = Clock::now();
      if (!vk::hardware::derive_pin_key(pin, load.blob->pin_salt, pin_passes)) return 1;
      pin_derivation = seconds_since(t);
    }
  }
  std::printf(
      "memory_kib %u passes %u lanes %u pin_passes %u derivation %.3f save %.3f extraction %.3f "
      "pin_derivation %.3f\n",
      params.memory_kib, params.iterations, params.parallelism, pin_passes, derivation, save,
      extraction, pin_derivation);
  return 0;
}
