// Wrong PINs that outlive the process.
//
// Before a login picture is open, a wrong PIN has nowhere to go but memory and the chip's
// monotonic counter, which advances once for every wrong PIN. This record keeps the counter value
// at the last accepted PIN (the baseline) and the moment of the last wrong one, sealed by this
// machine's TPM so that an edited copy does not open, and tagged with a key that only this
// installation's sealed App Root Key gives (the backend's `attempt_record_key`): every program on
// the chip can seal, so the chip alone cannot tell this installation's record from one that
// another home on the same chip made and copied over. At start the number of wrong PINs since the
// last accepted one is the chip's counter minus the baseline: the chip decides it, never the file.
// A record that is missing, unreadable, not this installation's (or of the earlier untagged
// forms, which nobody can tell from a made one), or written at a counter value above the chip's
// counts from zero, so deleting, altering or swapping it can only lengthen a lockout; a record
// written before the counter's latest advance (an older copy put back, or a crash between the
// advance and the write) counts from its own baseline, never a later one, and cannot say when the
// later failures happened, so their lockout then runs in full from the moment it is read.
//
// Wrong PINs are counted before the PIN is examined (the chip's counter advanced and this record
// written first, the success recorded afterwards), so that a process ended at any moment leaves
// the guess counted.
//
// The record also counts the PINs accepted since the last finished sign-in, with the counter
// value of the first of them: each stepped the counter like a wrong one, and a sign-in left at
// the password or a program ended before the sign-in finished must not make them failures in
// the security audit. An older copy of the record holds fewer of them, so it reports more
// failures, never fewer; a count whose first PIN lies at or before the last sign-in that the
// picture holds is not used at all. The App Root Key backend counts in its own record too; failures it holds
// that the chip does not show are put on the chip at the next start.
//
// The end of a lockout read back in the same boot of the machine is taken on the boot clock, so
// a wall clock moved across a restart neither ends nor stretches it. After a reboot the time gone
// by is the shorter of the wall clock's and the chip's own clock's: the wall clock set forward
// does not end a lockout, and a deadline further ahead than the schedule allows is cut to its
// length.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vk/app/app_state.hpp"
#include "vk/hardware/ark_backend.hpp"
#include "vk/hardware/hardware_error.hpp"

namespace vk::app {

struct PinAttemptRecord {
  std::uint64_t baseline = 0;           // chip counter at the last accepted PIN
  std::uint64_t counter = 0;            // chip counter when the record was written
  std::uint64_t last_failure_unix = 0;  // wall clock of the last wrong PIN, 0 for none
  std::uint64_t last_failure_boot_ns = 0;  // boot clock of the same moment, 0 for none
  std::uint64_t last_failure_chip_ms = 0;  // the chip's clock then, 0 for none or unread
  std::string boot_id;                  // the boot the boot-clock reading belongs to
  std::uint64_t accepted = 0;        // PINs accepted since the last finished sign-in
  std::uint64_t first_accepted = 0;  // chip counter at the first of them, 0 for none
  bool operator==(const PinAttemptRecord&) const = default;
};

// "VKPA4" | baseline u64 LE | counter u64 LE | wall u64 LE | boot u64 LE | chip u64 LE |
// accepted u64 LE | first accepted u64 LE | id length u8 | id | tag (32): the tag is the keyed
// BLAKE3 hash of everything before it under the installation's record key. The decoder also reads
// the tagged "VKPA3" form, which has no accepted PINs, and answers nothing for a tag made with
// another key, for any other length and for the earlier untagged "VKPA1" and "VKPA2" forms.
[[nodiscard]] std::vector<std::uint8_t> encode_pin_attempt_record(
    const PinAttemptRecord& record, std::span<const std::uint8_t> key);
[[nodiscard]] std::optional<PinAttemptRecord> decode_pin_attempt_record(
    std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> key);

// The record's file in the program's per-user folder.
[[nodiscard]] vk::hardware::HwResult<std::filesystem::path> pin_attempt_record_path();

// Reads the record once per program run into `state.lockout`: the failure count from the chip's
// counter (raised first to the backend's own count where that is higher) and, from the sixth
// failure on, the lockout that is left. Does nothing before a PIN is set up (a fresh installation
// has no lockout), and tries again on the next call when the chip's counter or the record key
// cannot be had. Takes the App Root Key manager's lock.
void load_durable_pin_lockout(AppState& state);

// A PIN about to be checked, which the chip's counter has just counted (`counter` is its value
// after the advance): the attempt is written down as a wrong PIN at this moment. Runs under the
// manager lock, with the backend it holds. A record that cannot be written costs nothing: the
// chip's counter still holds the attempt.
void record_durable_pin_failure(AppState& state, const vk::hardware::ArkBackend& backend,
                                std::uint64_t counter);

// Whether the record's file can be replaced; the PIN set-up asks before the key that binds the
// record exists.
[[nodiscard]] bool pin_attempt_record_writable();

// What a success ends: a PIN accepted (its sign-in still to come), a lockout reset or a PIN check
// that the chip did not count, in a session that writes no picture (the failures end, the accepted
// PINs stay as counted), or a finished sign-in or a new PIN, from which the accepted PINs are
// counted anew.
enum class PinSuccess { accepted_pin, lockout_reset, signed_in };

// A PIN accepted with the chip's counter at `counter`: the memory record is cleared and the
// record counts from `counter` on. For `accepted_pin`, `accepted_step` is the counter value the
// accepted PIN's own check stepped to, and that step is the one counted as accepted; without it
// none is. Without a counter value only memory is cleared. Answers false
// when the record was not written: the file keeps the record of an earlier accepted PIN, so a
// later start counts the wrong PINs since that one, more than there were but never fewer, and the
// next record this run writes counts from `counter` again. The PIN set-up has no earlier record to
// fall back on and refuses when this answers false.
// Takes the manager lock for the record key; the second form runs under it.
[[nodiscard]] bool record_durable_pin_success(
    AppState& state, std::optional<std::uint64_t> counter, PinSuccess kind,
    std::optional<std::uint64_t> accepted_step = std::nullopt);
[[nodiscard]] bool record_durable_pin_success(
    AppState& state, const vk::hardware::ArkBackend& backend,
    std::optional<std::uint64_t> counter, PinSuccess kind,
    std::optional<std::uint64_t> accepted_step = std::nullopt);

// The accepted PINs among the counter's steps after a sign-in at `last_sign_in`, up to
// `current`: the memory record's count when all of them came after that sign-in, else the PIN
// accepted last when it did; never more than there are steps.
[[nodiscard]] std::uint64_t accepted_pins_since(const LockoutState& record,
                                                std::uint64_t last_sign_in,
                                                std::uint64_t current);

}  // namespace vk::app
