// Both structured entry readers: an accepted text is written again, and the writer's text must
// read back as the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vk/exchange/payload.hpp"

namespace {

using namespace vk::exchange;

template <class R, class Read>
void round_trip(std::string_view text, Read read) {
  StructuredRead<R> first = read(text);
  if (first.outcome != StructuredOutcome::Accepted) return;
  Buffer written;
  write_structured_entry(written, first.record);
  StructuredRead<R> second = read(std::string_view(written.data(), written.size()));
  if (second.outcome != StructuredOutcome::Accepted || !(second.record == first.record)) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  round_trip<ChecklistRecord>(text, read_checklist_structured_entry);
  round_trip<WalletRecord>(text, read_wallet_structured_entry);
  return 0;
}
