// The package document reader in both forms. A document it accepts is written again and read
// back: the second reading must give the same records.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vk/exchange/payload.hpp"

namespace {

using namespace vk::exchange;

template <class R>
bool same(const WipingList<R>& a, const WipingList<R>& b) {
  // Compared before the loop, which indexes both lists by the length of the first. Order counts:
  // the same records in another order are not equal.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!(a[i] == b[i])) return false;
  }
  return true;
}

bool same(const ExchangePayload& a, const ExchangePayload& b) {
  // Presence is compared first, so the texts are read only when both exist; two absent dates are
  // equal.
  const bool exported = a.exported_at.has_value() == b.exported_at.has_value() &&
                        (!a.exported_at || a.exported_at->view() == b.exported_at->view());
  return exported && a.schema == b.schema && a.kind == b.kind && same(a.passwords, b.passwords) &&
         same(a.totp, b.totp) && same(a.notes, b.notes) && same(a.checklists, b.checklists) &&
         same(a.wallets, b.wallets) && same(a.contacts, b.contacts);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  ParsedPayload first = parse_exchange_payload(text);
  ExchangePayload payload;
  if (first.outcome == PayloadOutcome::Payload) {
    payload = std::move(first.payload);
  } else if (first.outcome == PayloadOutcome::LegacyTotp) {
    payload = payload_from_legacy(std::move(first.legacy));
  } else {
    return 0;
  }
  // The reader must enforce the limits itself, so an accepted document that exceeds them is a
  // failure.
  if (check_exchange_limits(payload).outcome != LimitOutcome::Fits) std::abort();
  Buffer written;
  write_exchange_payload(written, payload);
  if (written.size() > kMaxPayloadText) return 0;  // escaping can grow a text past the budget
  ParsedPayload second = parse_exchange_payload(std::string_view(written.data(), written.size()));
  // The writer produces only the current form, so records from an older document must come back as
  // a Payload too, not as LegacyTotp.
  if (second.outcome != PayloadOutcome::Payload || !same(payload, second.payload)) std::abort();
  return 0;
}
