// Wrong PINs that outlive the process.
//
// Before a login picture is open, a wrong PIN has nowhere to go but memory and the chip's
// monotonic counter, which advances once for every wrong PIN. This record keeps the counter value
// at the last accepted PIN (the baseline) and the moment of the last wrong one, sealed by this
// machine's TPM so that an edited copy does not open. At start the number of wrong PINs since the
// last accepted one is the chip's counter minus the baseline: the chip decides it, never the file.
// A missing or unreadable record counts from zero, so deleting or altering it can only lengthen a
// lockout; a record written before the counter's latest advance (an older copy, or a crash
// between the advance and the write) cannot say when the later failures happened, and their
// lockout then runs in full from the moment it is read.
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
#include "vk/hardware/hardware_error.hpp"

namespace vk::app {

struct PinAttemptRecord {
  std::uint64_t baseline = 0;           // chip counter at the last accepted PIN
  std::uint64_t counter = 0;            // chip counter when the record was written
  std::uint64_t last_failure_unix = 0;  // wall clock of the last wrong PIN, 0 for none
  std::uint64_t last_failure_boot_ns = 0;  // boot clock of the same moment, 0 for none
  std::uint64_t last_failure_chip_ms = 0;  // the chip's clock then, 0 for none or unread
  std::string boot_id;                  // the boot the boot-clock reading belongs to
  bool operator==(const PinAttemptRecord&) const = default;
};

// "VKPA2" | baseline u64 LE | counter u64 LE | wall u64 LE | boot u64 LE | chip u64 LE |
// id length u8 | id. The decoder also reads the earlier "VKPA1", which has no chip field.
[[nodiscard]] std::vector<std::uint8_t> encode_pin_attempt_record(const PinAttemptRecord& record);
[[nodiscard]] std::optional<PinAttemptRecord> decode_pin_attempt_record(
    std::span<const std::uint8_t> bytes);

// The record's file in the program's per-user folder.
[[nodiscard]] vk::hardware::HwResult<std::filesystem::path> pin_attempt_record_path();

// Reads the record once per program run into `state.lockout`: the failure count from the chip's
// counter and, from the sixth failure on, the lockout that is left. Does nothing before a PIN is
// set up (a fresh installation has no lockout), and tries again on the next call when the chip's
// counter cannot be read.
void load_durable_pin_lockout(AppState& state);

// A wrong PIN the chip's counter has just counted; `counter` is its value after the advance.
// A record that cannot be written costs nothing: the chip's counter still holds the failure.
void record_durable_pin_failure(AppState& state, std::uint64_t counter);

// A PIN accepted with the chip's counter at `counter`: the memory record is cleared and the
// record counts from `counter` on. Without a counter value only memory is cleared. Answers false
// when the record was not written: the file keeps the record of an earlier accepted PIN, so a
// later start counts the wrong PINs since that one, more than there were but never fewer, and the
// next record this run writes counts from `counter` again. The PIN set-up has no earlier record to
// fall back on and refuses when this answers false.
[[nodiscard]] bool record_durable_pin_success(AppState& state,
                                              std::optional<std::uint64_t> counter);

}  // namespace vk::app
