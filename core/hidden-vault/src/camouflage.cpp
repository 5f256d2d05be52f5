#include "vk/hidden_vault/camouflage.hpp"

#include <algorithm>
#include <cctype>
#include <string>

#include "vk/crypto/crypto.hpp"
#include "vk/hidden_vault/layout.hpp"

namespace vk::hidden_vault {
namespace {

void put_be(std::vector<std::uint8_t>& out, std::size_t at, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) {
    out[at + static_cast<std::size_t>(i)] =
        static_cast<std::uint8_t>(value >> (8 * (width - 1 - i)));
  }
}
void put_text(std::vector<std::uint8_t>& out, std::size_t at, std::string_view text) {
  std::copy(text.begin(), text.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
}

}  // namespace

std::uint8_t camouflage_kind_from_extension(std::string_view extension) {
  while (!extension.empty() && extension.front() == '.') extension.remove_prefix(1);
  std::string lower(extension);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "zip") return 0;
  if (lower == "vmdk") return 2;
  if (lower == "vhd") return 3;
  if (lower == "dmg") return 4;
  return 1;
}

std::vector<std::uint8_t> camouflage_head(std::uint8_t kind) {
  switch (kind) {
    case 0: {
      std::vector<std::uint8_t> h(30, 0);
      h[0] = 'P';
      h[1] = 'K';
      h[2] = 0x03;
      h[3] = 0x04;
      h[4] = 0x0a;
      return h;
    }
    case 1: {
      std::vector<std::uint8_t> h(32775, 0);
      h[32768] = 0x01;
      put_text(h, 32769, "CD001");
      h[32774] = 0x01;
      return h;
    }
    case 2:
      return {'K', 'D', 'M', 'V'};
    case 3:
      return {'c', 'o', 'n', 'n', 'e', 'c', 't', 'i', 'x'};
    case 4:
      return {'E', 'R', 0x02, 0x00};
    default:
      return {};
  }
}

std::uint64_t camouflage_head_len(std::uint8_t kind) {
  switch (kind) {
    case 0:
      return 30;
    case 1:
      return 32775;
    case 2:
      return 4;
    case 3:
      return 9;
    case 4:
      return 4;
    default:
      return 0;
  }
}

HvResult<std::optional<std::vector<std::uint8_t>>> build_camouflage_trailer(std::uint8_t kind,
                                                                            std::uint64_t size) {
  if (kind == 0) {
    std::vector<std::uint8_t> t(22, 0);
    t[0] = 'P';
    t[1] = 'K';
    t[2] = 0x05;
    t[3] = 0x06;
    return t;
  }
  if (kind != 3 && kind != 4) return std::nullopt;
  std::uint8_t id[16];
  if (int e = vk::crypto::fill_os_random(id); e != 0) {
    return std::unexpected(hidden_vault_error_from_random(e));
  }
  std::vector<std::uint8_t> t(512, 0);
  if (kind == 3) {
    put_text(t, 0, "conectix");
    put_be(t, 8, 2, 4);
    put_be(t, 12, 0x00010000, 4);
    put_be(t, 16, 0xFFFFFFFFFFFFFFFFULL, 8);
    put_text(t, 28, "vrnk");
    put_be(t, 32, 0x00010000, 4);
    put_text(t, 36, "Wi2k");
    put_be(t, 40, size, 8);
    put_be(t, 48, size, 8);
    put_be(t, 56, std::min<std::uint64_t>(size / 8225280, 65535), 2);
    t[58] = 255;
    t[59] = 63;
    put_be(t, 60, 2, 4);
    std::copy(id, id + 16, t.begin() + 68);
    std::uint32_t sum = 0;
    for (auto b : t) sum += b;
    put_be(t, 64, ~sum, 4);
  } else {
    put_text(t, 0, "koly");
    put_be(t, 4, 4, 4);
    put_be(t, 8, 512, 4);
    put_be(t, 12, 1, 4);
    put_be(t, 32, size, 8);
    put_be(t, 56, 1, 4);
    put_be(t, 60, 1, 4);
    std::copy(id, id + 16, t.begin() + 64);
  }
  return t;
}

std::uint64_t camouflage_trailer_len(std::uint8_t kind) {
  switch (kind) {
    case 0:
      return 22;
    case 3:
    case 4:
      return 512;
    default:
      return 0;
  }
}

std::optional<std::uint64_t> min_container_size(std::uint64_t requested,
                                                std::uint64_t trailer_len) {
  if (requested == 0) return kMiB;
  const std::uint64_t reserve = trailer_len + kMiB;
  const auto usable = [&](std::uint64_t s) -> std::uint64_t {
    const std::uint64_t r = s > reserve ? s - reserve : 0;
    const std::uint64_t band = metadata_band_len(r);
    return r > band ? r - band : 0;
  };
  constexpr std::uint64_t kTiB = std::uint64_t{1} << 40;
  std::uint64_t hi = kMiB;
  while (usable(hi) < requested) {
    if (hi >= kTiB) return std::nullopt;
    hi = std::min(2 * hi, kTiB);
  }
  std::uint64_t lo = kMiB;
  while (lo + 1 < hi) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    if (usable(mid) < requested) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return (hi + kMiB - 1) / kMiB * kMiB;
}

}  // namespace vk::hidden_vault
