// The machine's record of FIDO2 signature counters: the last accepted counter of every credential
// this machine has used, in one file sealed with the TPM. A counter that does not move forward is
// what a cloned key shows, so an assertion carrying one is refused.
//
// File `fido-counters.sealed` in the app home folder; its sealed plain text is the version byte
// 0x01 followed by compact JSON `{"counters":{"<hex credential id>":N,...}}` (keys ascending).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vk::hardware {

inline constexpr std::string_view kFidoCounterStoreName = "fido-counters.sealed";
inline constexpr std::string_view kFidoCounterTempPrefix = ".vktmp-fido-counters.sealed-";
inline constexpr std::size_t kFidoCounterStoreMaxBytes = 65536;
inline constexpr std::uint8_t kFidoCounterStoreVersion = 0x01;

struct FidoCounterStore {
  std::map<std::string, std::uint32_t> counters;  // ascending byte order of the keys
  bool operator==(const FidoCounterStore&) const = default;
};

// The credential id in lower-case hexadecimal.
[[nodiscard]] std::string fido_counter_key(std::span<const std::uint8_t> credential_id);

// The unsealed plain text (version byte and JSON) read back, or nothing when it is not a store:
// empty, another version, malformed JSON, `counters` missing, repeated or not an object, a
// counter that is not a whole number of 32 bits, anything but white space after the object.
[[nodiscard]] std::optional<FidoCounterStore> parse_fido_counter_plain(
    std::span<const std::uint8_t> plain);
// The plain text the store is sealed from.
[[nodiscard]] std::vector<std::uint8_t> encode_fido_counter_plain(const FidoCounterStore& store);

// The store in `home`, or nothing for every problem (missing, a link, not a regular file, larger
// than the limit, unsealable, malformed).
[[nodiscard]] std::optional<FidoCounterStore> read_fido_counter_store(
    const std::filesystem::path& home);

enum class FidoCounterVerdict { Accepted, Regressed };

// What the store's write may be made to fail with in tests: called with each step's name
// ("create", "write", "sync", "rename") and answers an errno value to fail that step, or 0.
using FidoCounterWriteFault = std::function<int(std::string_view step)>;

// Checks `counter` against the store and records it. Refuses a counter that does not exceed the
// stored one (0 after 0 is accepted: a key without a counter). Everything but the refusal fails
// open: no home folder, an unreadable store, a sealing or write failure all accept and may leave
// nothing recorded. Calls in one process run one at a time.
[[nodiscard]] FidoCounterVerdict check_and_record_fido_counter(
    std::span<const std::uint8_t> credential_id, std::uint32_t counter);

#if defined(VORNAKITE_TEST_HOOKS)
namespace testing {
void set_fido_counter_write_fault(FidoCounterWriteFault fault);
}  // namespace testing
#endif

}  // namespace vk::hardware
