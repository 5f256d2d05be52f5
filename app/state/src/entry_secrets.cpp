#include "vk/app/entry_secrets.hpp"

#include <utility>

namespace vk::app {
namespace {

using vk::codec::FieldSpec;
using vk::codec::Presence;
using vk::codec::Reader;
using vk::codec::RecordSpec;
using vk::codec::Result;
using vk::codec::Writer;

// Field order is the written order, the array-form position and the integer key. `notes` may be
// left out of a map but must be there in the array form.
constexpr FieldSpec kSecretsFields[] = {
    {"password", Presence::Required},
    {"notes", Presence::Optional},
    {"custom_fields", Presence::Defaulted},
    {"password_history", Presence::Defaulted},
};
constexpr RecordSpec kSecretsSpec{"EntrySecretsV1", kSecretsFields};
constexpr std::size_t kSecretsDepthLimit = 1023;

template <class Vec, class F>
void wipe_list(Vec& list, F&& zeroize) noexcept {
  vk::auth::wipe_spare_capacity(list);
  for (auto& item : list) zeroize(item);
  list.clear();
  vk::auth::wipe_spare_capacity(list);
}

}  // namespace

void EntrySecretsV1::wipe() noexcept {
  password.wipe();
  if (notes) notes->wipe();
  notes.reset();
  wipe_list(custom_fields, [](vk::auth::CustomFieldV1& f) {
    vk::auth::zeroize_custom_field(f);
    f.sensitive = false;
  });
  wipe_list(password_history, vk::auth::zeroize_password_history);
}

Result<vk::memory::SecretBuffer> encode_entry_secrets(const EntrySecretsV1& secrets) {
  Writer w;
  w.map_header(4);
  w.key("password");
  w.text(secrets.password.view());
  w.key("notes");
  if (secrets.notes) {
    w.text(secrets.notes->view());
  } else {
    w.nil();
  }
  w.key("custom_fields");
  w.array_header(secrets.custom_fields.size());
  for (const auto& field : secrets.custom_fields) vk::auth::write_custom_field(w, field);
  w.key("password_history");
  w.array_header(secrets.password_history.size());
  for (const auto& item : secrets.password_history) {
    vk::auth::write_password_history_item(w, item);
  }
  return w.finish_secret();
}

Result<EntrySecretsV1> decode_entry_secrets(std::span<const std::uint8_t> bytes) {
  // Nesting of lists, maps and extensions may reach 1,023 levels, the record itself counting as
  // the first; one level more is refused.
  Reader reader(bytes, kSecretsDepthLimit);
  EntrySecretsV1 out;
  auto status = reader.read_record(kSecretsSpec, [&](Reader& r, std::size_t index) -> Result<void> {
    switch (index) {
      case 0:
        return r.read_text(out.password);
      case 1: {
        auto nil = r.take_nil();
        if (!nil) return std::unexpected(nil.error());
        if (*nil) {
          out.notes.reset();
          return {};
        }
        out.notes.emplace();
        return r.read_text(*out.notes);
      }
      case 2: {
        auto list = vk::auth::read_custom_fields(r);
        if (!list) return std::unexpected(list.error());
        out.custom_fields = std::move(*list);
        return {};
      }
      case 3: {
        auto list = vk::auth::read_password_history(r);
        if (!list) return std::unexpected(list.error());
        out.password_history = std::move(*list);
        return {};
      }
      default:
        return r.skip_value();
    }
  });
  // On failure `out` goes out of scope here and wipes whatever was decoded.
  if (!status) return std::unexpected(status.error());
  return out;
}

}  // namespace vk::app
