/*
 * Turns the JSON text of a call into an nlohmann tree and writes answers back as JSON text in a
 * SecureString. On the way in, the parsed document is copied node by node into the tree and its
 * strings are then zeroed. On the way out, one recursive writer walks the value and appends
 * strings and object keys straight to the secure buffer, escaping them to plain ASCII. Only
 * numbers, booleans, null and binary values pass through an ordinary string from dump().
 */
#include "vk/app/call_text.hpp"

#include <cstdint>

#include "vk/codec/json.hpp"
#include "vk/memory/secret_buffer.hpp"

namespace vk::app {

namespace {

namespace cj = vk::codec::json;
using nlohmann::json;

// Works down through arrays and the values of objects; numbers, booleans and null are left as they
// are.
void wipe_texts(json& value) noexcept {
  if (value.is_string()) {
    auto& text = value.get_ref<std::string&>();
    // The whole capacity is zeroed, not just the size, because a longer text held earlier may have
    // left bytes beyond the current end. This must come before any call that could free or replace
    // the buffer.
    vk::memory::secure_zero(text.data(), text.capacity());
    text.clear();
  } else if (value.is_structured()) {
    for (auto& item : value) wipe_texts(item);
  }
}

// The parsed document goes once its tree is made (the reader hands its texts out as plain strings).
void wipe_document(cj::Value& value) noexcept {
  vk::memory::secure_zero(value.string.data(), value.string.capacity());
  for (auto& item : value.array) wipe_document(item);
  for (auto& member : value.object) {
    vk::memory::secure_zero(member.key.data(), member.key.capacity());
    wipe_document(member.value);
  }
}

// The string value's own text is sized once, so no grown copy is left behind.
json string_node(std::string_view text) {
  // The node starts with an empty string that is filled in place, so no temporary std::string
  // holding the text is freed without being zeroed.
  json node(json::value_t::string);
  node.get_ref<std::string&>().assign(text.data(), text.size());
  return node;
}

// Copies one parsed value and everything below it. Unsigned, negative and float numbers keep their
// own types, so a large integer does not lose digits by passing through a double. When an object
// repeats a key the last value wins: {"a":1,"a":2} gives a = 2.
json tree_of(const cj::Value& value) {
  switch (value.kind) {
    case cj::Kind::Null: return json(nullptr);
    case cj::Kind::Bool: return json(value.boolean);
    case cj::Kind::Unsigned: return json(value.unsigned_value);
    case cj::Kind::Negative: return json(value.negative_value);
    case cj::Kind::Float: return json(value.float_value);
    case cj::Kind::String: return string_node(value.string);
    case cj::Kind::Array: {
      json out = json::array();
      out.get_ref<json::array_t&>().reserve(value.array.size());
      for (const auto& item : value.array) out.push_back(tree_of(item));
      return out;
    }
    case cj::Kind::Object: {
      json out = json::object();
      auto& members = out.get_ref<json::object_t&>();
      for (const auto& member : value.object) {
        const std::string key(member.key.data(), member.key.size());
        auto found = members.find(key);
        if (found != members.end()) {
          // Assigning over the earlier value would free its strings with their contents intact, so
          // they are zeroed first.
          wipe_texts(found->second);
          found->second = tree_of(member.value);
        } else {
          members.emplace(key, tree_of(member.value));
        }
      }
      return out;
    }
  }
  // Reached only when the kind is none of the enumerators handled above.
  return json(nullptr);
}

constexpr char kHex[] = "0123456789abcdef";

void append_u_escape(vk::memory::SecureString& out, std::uint32_t unit) {
  const char text[6] = {'\\', 'u', kHex[(unit >> 12) & 0xF], kHex[(unit >> 8) & 0xF],
                        kHex[(unit >> 4) & 0xF], kHex[unit & 0xF]};
  // The array has no terminating NUL, so the length has to be passed.
  out.append(text, sizeof text);
}

void append_code_point(vk::memory::SecureString& out, std::uint32_t cp) {
  switch (cp) {
    case '\b': out += "\\b"; return;
    case '\t': out += "\\t"; return;
    case '\n': out += "\\n"; return;
    case '\f': out += "\\f"; return;
    case '\r': out += "\\r"; return;
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    default: break;
  }
  // DEL and everything above it is escaped along with the control characters, which leaves only
  // 0x20 to 0x7E to be written as they are.
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0xFFFF)) {
    append_u_escape(out, cp);
  } else if (cp > 0xFFFF) {
    // Surrogate pair: 0xD7C0 is 0xD800 less 0x40, which takes off the 0x10000 offset in the same
    // addition. For U+1F600 the shift gives 0x7D, so the units are 0xD83D and 0xDC00 + 0x200 =
    // 0xDE00.
    append_u_escape(out, 0xD7C0 + (cp >> 10));
    append_u_escape(out, 0xDC00 + (cp & 0x3FF));
  } else {
    out.push_back(static_cast<char>(cp));
  }
}

// The bytes of one UTF-8 sequence that starts with `lead`, with the range its second byte must be
// in (RFC 3629: no overlong forms, no surrogates, nothing beyond U+10FFFF); 0 for a byte that
// starts none.
struct Lead {
  int length;
  unsigned char second_min;
  unsigned char second_max;
};

// 0xED has to be tested before the range 0xE1 to 0xEF that contains it, or encoded surrogates
// would be accepted. Continuation bytes, 0xC0, 0xC1 and anything from 0xF5 up fall through to
// length 0.
Lead lead_of(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, 0xBF};
  if (lead == 0xE0) return {3, 0xA0, 0xBF};
  if (lead == 0xED) return {3, 0x80, 0x9F};
  if (lead >= 0xE1 && lead <= 0xEF) return {3, 0x80, 0xBF};
  if (lead == 0xF0) return {4, 0x90, 0xBF};
  if (lead >= 0xF1 && lead <= 0xF3) return {4, 0x80, 0xBF};
  if (lead == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

// A broken sequence becomes one U+FFFD; the byte that broke it starts the next one.
void append_string(vk::memory::SecureString& out, std::string_view text) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      append_code_point(out, byte);
      ++i;
      continue;
    }
    const Lead lead = lead_of(byte);
    if (lead.length == 0) {
      append_u_escape(out, 0xFFFD);
      ++i;
      continue;
    }
    std::uint32_t cp = byte & (0xFF >> (lead.length + 1));
    int taken = 1;
    for (; taken < lead.length && i + taken < text.size(); ++taken) {
      const auto next = static_cast<unsigned char>(text[i + taken]);
      const unsigned char lo = taken == 1 ? lead.second_min : 0x80;
      const unsigned char hi = taken == 1 ? lead.second_max : 0xBF;
      if (next < lo || next > hi) break;
      cp = (cp << 6) | (next & 0x3F);
    }
    if (taken < lead.length) {
      append_u_escape(out, 0xFFFD);
      i += static_cast<std::size_t>(taken);
      continue;
    }
    append_code_point(out, cp);
    i += static_cast<std::size_t>(lead.length);
  }
  out.push_back('"');
}

}  // namespace

// Gives nullopt when the parser refuses the text. The document is wiped only after the tree has
// its own copies; the texts in the returned tree are the caller's to wipe.
std::optional<json> read_call_text(std::string_view text) {
  auto parsed = cj::parse(text);
  if (!parsed) return std::nullopt;
  json tree = tree_of(*parsed);
  wipe_document(*parsed);
  return tree;
}

// Members are written in the order they were inserted, without spaces. Strings are read by
// reference, so writing them makes no further copy outside the secure buffer.
void append_wire_text(vk::memory::SecureString& out, const nlohmann::ordered_json& value) {
  switch (value.type()) {
    case json::value_t::string:
      append_string(out, value.get_ref<const std::string&>());
      return;
    case json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : value) {
        if (!first) out.push_back(',');
        first = false;
        append_wire_text(out, item);
      }
      out.push_back(']');
      return;
    }
    case json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out.push_back(',');
        first = false;
        append_string(out, key);
        out.push_back(':');
        append_wire_text(out, item);
      }
      out.push_back('}');
      return;
    }
    case json::value_t::binary: {
      // Not a JSON value; nlohmann's own form, which carries no text of the program's.
      const std::string text = value.dump(-1, ' ', true, json::error_handler_t::replace);
      out.append(text);
      return;
    }
    // A float that is not finite comes out as null, since JSON has no spelling for it.
    default: {
      // Numbers, booleans and null in nlohmann's own spelling (no secret is a number).
      const std::string text = value.dump();
      out.append(text);
      return;
    }
  }
}

vk::memory::SecureString answer_envelope_text(bool ok, const nlohmann::ordered_json& value) {
  vk::memory::SecureString out;
  out.reserve(64);
  out += ok ? "{\"ok\":true,\"value\":" : "{\"ok\":false,\"error\":";
  append_wire_text(out, value);
  out.push_back('}');
  return out;
}

// The success form for a value that is already JSON text. It is inserted unchanged and unchecked,
// so the caller must pass one complete JSON value. The reserved size is exact: for "null" it is 19
// + 4 + 1 = 24 bytes.
vk::memory::SecureString answer_envelope_text(std::string_view value_text) {
  constexpr std::string_view head = "{\"ok\":true,\"value\":";
  vk::memory::SecureString out;
  out.reserve(head.size() + value_text.size() + 1);
  out.append(head);
  out.append(value_text);
  out.push_back('}');
  return out;
}

}  // namespace vk::app
