// Walks arbitrary input with every reader entry point: the generic skip, and a record whose
// fields exercise each value reader, nested records and lists. Nothing may crash, hang or
// allocate from a declared length.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vk/codec/msgpack.hpp"

namespace {

using vk::codec::FieldSpec;
using vk::codec::Presence;
using vk::codec::Reader;
using vk::codec::RecordSpec;
using vk::codec::Result;

constexpr std::string_view kVariants[] = {"localOnly", "cloud", "deviceOnly"};

constexpr FieldSpec kFields[] = {
    {"version", Presence::Required}, {"count", Presence::Defaulted},
    {"label", Presence::Optional},   {"blob", Presence::Defaulted},
    {"key", Presence::Defaulted},    {"mode", Presence::Defaulted},
    {"flag", Presence::Defaulted},   {"children", Presence::Defaulted},
    {"tags", Presence::Defaulted},   {"small", Presence::Defaulted},
};
constexpr RecordSpec kLayout{"FuzzRecord", kFields};

struct Node {
  std::vector<Node> children;
};

template <class T>
Result<void> drop(Result<T> r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<void> read_node(Reader& r, Node& node) {
  return r.read_record(kLayout, [&](Reader& fr, std::size_t i) -> Result<void> {
    auto nil = fr.take_nil();
    if (!nil) return std::unexpected(nil.error());
    if (*nil) return {};
    switch (i) {
      case 0:
        return drop(fr.read_u8());
      case 1:
        return drop(fr.read_u64());
      case 2: {
        vk::memory::SecretString s;
        return fr.read_text(s);
      }
      case 3:
        return drop(fr.read_secret_bytes());
      case 4: {
        std::array<std::uint8_t, 32> key{};
        return fr.read_fixed32(key);
      }
      case 5:
        return drop(fr.read_variant("Mode", kVariants));
      case 6:
        return drop(fr.read_bool());
      case 7:
        return vk::codec::read_list(fr, node.children,
                                    [](Reader& er, Node& child) { return read_node(er, child); });
      case 8: {
        std::vector<std::string> tags;
        return vk::codec::read_list(fr, tags,
                                    [](Reader& er, std::string& t) { return er.read_text(t); });
      }
      default:
        return drop(fr.read_u16());
    }
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  {
    Reader r(input);
    auto st = r.skip_value();
    if (st && r.offset() > size) __builtin_trap();
  }
  {
    Reader r(input);
    Node root;
    (void)read_node(r, root);
  }
  {
    Reader r(input);
    std::vector<std::uint8_t> bytes;
    (void)r.read_bytes(bytes);
  }
  return 0;
}
