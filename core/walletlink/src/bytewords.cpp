#include "vk/walletlink/bytewords.hpp"

#include <zlib.h>

#include <algorithm>

namespace vk::walletlink {

const std::array<std::string_view, 256> kBytewords = {
    "able", "acid", "also", "apex", "aqua", "arch", "atom", "aunt",
    "away", "axis", "back", "bald", "barn", "belt", "beta", "bias",
    "blue", "body", "brag", "brew", "bulb", "buzz", "calm", "cash",
    "cats", "chef", "city", "claw", "code", "cola", "cook", "cost",
    "crux", "curl", "cusp", "cyan", "dark", "data", "days", "deli",
    "dice", "diet", "door", "down", "draw", "drop", "drum", "dull",
    "duty", "each", "easy", "echo", "edge", "epic", "even", "exam",
    "exit", "eyes", "fact", "fair", "fern", "figs", "film", "fish",
    "fizz", "flap", "flew", "flux", "foxy", "free", "frog", "fuel",
    "fund", "gala", "game", "gear", "gems", "gift", "girl", "glow",
    "good", "gray", "grim", "guru", "gush", "gyro", "half", "hang",
    "hard", "hawk", "heat", "help", "high", "hill", "holy", "hope",
    "horn", "huts", "iced", "idea", "idle", "inch", "inky", "into",
    "iris", "iron", "item", "jade", "jazz", "join", "jolt", "jowl",
    "judo", "jugs", "jump", "junk", "jury", "keep", "keno", "kept",
    "keys", "kick", "kiln", "king", "kite", "kiwi", "knob", "lamb",
    "lava", "lazy", "leaf", "legs", "liar", "limp", "lion", "list",
    "logo", "loud", "love", "luau", "luck", "lung", "main", "many",
    "math", "maze", "memo", "menu", "meow", "mild", "mint", "miss",
    "monk", "nail", "navy", "need", "news", "next", "noon", "note",
    "numb", "obey", "oboe", "omit", "onyx", "open", "oval", "owls",
    "paid", "part", "peck", "play", "plus", "poem", "pool", "pose",
    "puff", "puma", "purr", "quad", "quiz", "race", "ramp", "real",
    "redo", "rich", "road", "rock", "roof", "ruby", "ruin", "runs",
    "rust", "safe", "saga", "scar", "sets", "silk", "skew", "slot",
    "soap", "solo", "song", "stub", "surf", "swan", "taco", "task",
    "taxi", "tent", "tied", "time", "tiny", "toil", "tomb", "toys",
    "trip", "tuna", "twin", "ugly", "undo", "unit", "urge", "user",
    "vast", "very", "veto", "vial", "vibe", "view", "visa", "void",
    "vows", "wall", "wand", "warm", "wasp", "wave", "waxy", "webs",
    "what", "when", "whiz", "wolf", "work", "yank", "yawn", "yell",
    "yoga", "yurt", "zaps", "zero", "zest", "zinc", "zone", "zoom",
};

namespace {

constexpr std::uint16_t kNoPair = 0xffff;

// (first letter, last letter) -> byte value; the 420 pairs that are no word hold kNoPair.
struct PairTable {
  std::array<std::uint16_t, 26 * 26> cell{};
  PairTable() {
    cell.fill(kNoPair);
    for (std::size_t v = 0; v < kBytewords.size(); ++v) {
      const auto w = kBytewords[v];
      cell[static_cast<std::size_t>(w.front() - 'a') * 26 + static_cast<std::size_t>(w.back() - 'a')] =
          static_cast<std::uint16_t>(v);
    }
  }
};

const PairTable& pair_table() {
  static const PairTable table;
  return table;
}

bool is_lower(char c) { return c >= 'a' && c <= 'z'; }

}  // namespace

std::uint32_t crc32(ByteView data) {
  uLong crc = ::crc32(0L, Z_NULL, 0);
  // zlib takes lengths as uInt: feed long inputs in slices.
  std::size_t done = 0;
  while (done < data.size()) {
    const std::size_t n = std::min<std::size_t>(data.size() - done, 1u << 30);
    crc = ::crc32(crc, data.data() + done, static_cast<uInt>(n));
    done += n;
  }
  return static_cast<std::uint32_t>(crc);
}

Result<Bytes> decode_minimal_bytewords(std::string_view letters) {
  if (letters.empty() || letters.size() % 2 != 0) {
    return std::unexpected(make_error(WalletLinkErrorKind::InvalidBytewords,
                                      "minimal bytewords need an even, non-zero letter count"));
  }
  const auto& table = pair_table();
  Bytes out;
  out.reserve(letters.size() / 2);
  for (std::size_t i = 0; i < letters.size(); i += 2) {
    const char a = letters[i];
    const char b = letters[i + 1];
    if (!is_lower(a) || !is_lower(b)) {
      return std::unexpected(
          make_error(WalletLinkErrorKind::InvalidBytewords, "letters must be lower-case a-z"));
    }
    const auto v = table.cell[static_cast<std::size_t>(a - 'a') * 26 + static_cast<std::size_t>(b - 'a')];
    if (v == kNoPair) {
      return std::unexpected(make_error(WalletLinkErrorKind::InvalidBytewords, "unknown letter pair"));
    }
    out.push_back(static_cast<std::uint8_t>(v));
  }
  if (out.size() < 4) {
    return std::unexpected(
        make_error(WalletLinkErrorKind::InvalidBytewords, "shorter than the four-word checksum"));
  }
  const std::size_t body = out.size() - 4;
  const std::uint32_t stated = (std::uint32_t{out[body]} << 24) | (std::uint32_t{out[body + 1]} << 16) |
                               (std::uint32_t{out[body + 2]} << 8) | std::uint32_t{out[body + 3]};
  if (stated != crc32(ByteView(out.data(), body))) {
    return std::unexpected(make_error(WalletLinkErrorKind::BytewordsChecksum));
  }
  out.resize(body);
  return out;
}

std::string encode_minimal_bytewords(ByteView payload) {
  std::string out;
  out.reserve((payload.size() + 4) * 2);
  auto put = [&](std::uint8_t v) {
    out.push_back(kBytewords[v].front());
    out.push_back(kBytewords[v].back());
  };
  for (auto b : payload) put(b);
  const std::uint32_t c = crc32(payload);
  for (int s = 24; s >= 0; s -= 8) put(static_cast<std::uint8_t>(c >> s));
  return out;
}

}  // namespace vk::walletlink
