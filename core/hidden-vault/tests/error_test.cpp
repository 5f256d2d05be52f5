#include <gtest/gtest.h>

#include <cerrno>

#include "vk/hidden_vault/error.hpp"

namespace vk::hidden_vault {
namespace {

using K = HiddenVaultErrorKind;

TEST(HiddenVaultError, EveryVariantRendersItsMessageAndName) {
  struct Case {
    HiddenVaultError error;
    const char* message;
    const char* diagnostic;
  };
  const Case cases[] = {
      {HiddenVaultError::not_found("/a/b"), "Container not found: /a/b", "NotFound(\"/a/b\")"},
      {HiddenVaultError::not_found(""), "Container not found: ", "NotFound(\"\")"},
      {HiddenVaultError::already_exists("x"), "Container already exists: x",
       "AlreadyExists(\"x\")"},
      {HiddenVaultError::invalid_format("f"), "Invalid container format: f",
       "InvalidFormat(\"f\")"},
      {HiddenVaultError::corrupted("layout_area"), "Container corrupted: layout_area",
       "Corrupted(\"layout_area\")"},
      {HiddenVaultError::authentication_failed(), "Authentication failed", "AuthenticationFailed"},
      {HiddenVaultError::locked(), "Container is locked", "Locked"},
      {HiddenVaultError::make(K::AlreadyOpen), "Container is already open", "AlreadyOpen"},
      {HiddenVaultError::size_too_small(100, 285),
       "Container size too small: 100 bytes (minimum: 285 bytes)",
       "SizeTooSmall { size: 100, min: 285 }"},
      {HiddenVaultError::size_too_small(5, 1048576),
       "Container size too small: 5 bytes (minimum: 1048576 bytes)",
       "SizeTooSmall { size: 5, min: 1048576 }"},
      {HiddenVaultError::size_too_large(9, 8),
       "Container size too large: 9 bytes (maximum: 8 bytes)", "SizeTooLarge { size: 9, max: 8 }"},
      {HiddenVaultError::insufficient_space(10, 4), "Not enough space: need 10 bytes, have 4 bytes",
       "InsufficientSpace { needed: 10, available: 4 }"},
      {HiddenVaultError::insufficient_disk_space(10, 4),
       "Not enough free disk space: need 10 bytes, have 4 bytes free",
       "InsufficientDiskSpace { needed: 10, available: 4 }"},
      {HiddenVaultError::make(K::FileNotFound, "say \"hi\"\\"), "File not found: say \"hi\"\\",
       "FileNotFound(\"say \\\"hi\\\"\\\\\")"},
      {HiddenVaultError::make(K::FileAlreadyExists, "f"), "File already exists: f",
       "FileAlreadyExists(\"f\")"},
      {HiddenVaultError::make(K::InvalidPath, "p"), "Invalid path: p", "InvalidPath(\"p\")"},
      {HiddenVaultError::make(K::DirectoryNotEmpty, "d"), "Directory not empty: d",
       "DirectoryNotEmpty(\"d\")"},
      {HiddenVaultError::crypto("c"), "Crypto error: c", "Crypto(\"c\")"},
      {HiddenVaultError::serialization("s"), "Serialization error: s", "Serialization(\"s\")"},
      {HiddenVaultError::config("v14_outer_only"), "Configuration error: v14_outer_only",
       "Config(\"v14_outer_only\")"},
      {HiddenVaultError::make(K::IntegrityFailed, "i"), "Integrity check failed: i",
       "IntegrityFailed(\"i\")"},
      {HiddenVaultError::volume_conflict(), "Hidden volume placement conflict", "VolumeConflict"},
      {HiddenVaultError::make(K::MemoryLockUnavailable), "Memory lock unavailable",
       "MemoryLockUnavailable"},
      {HiddenVaultError::make(K::MemoryLockFailed, "m"), "Memory lock failed: m",
       "MemoryLockFailed(\"m\")"},
      {HiddenVaultError::make(K::NotPermitted, "n"), "Operation not permitted: n",
       "NotPermitted(\"n\")"},
      {HiddenVaultError::hardware_binding_failed(),
       "Hardware binding failed: container is bound to different hardware",
       "HardwareBindingFailed"},
      {HiddenVaultError::make(K::HardwareBindingFailedRecoveryAvailable),
       "Hardware binding failed: recovery available with recovery key",
       "HardwareBindingFailedRecoveryAvailable"},
      {HiddenVaultError::make(K::RecoveryFailed), "Recovery failed: invalid recovery key",
       "RecoveryFailed"},
      {HiddenVaultError::make(K::Damaged), "File piece damaged", "Damaged"},
      {HiddenVaultError::upgrade_needs_newer_app(), "This vault needs a newer version of VornaKite",
       "UpgradeNeedsNewerApp"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.diagnostic(), c.diagnostic);
  }
  EXPECT_EQ(HiddenVaultError::upgrade_needs_newer_app().message().size(), 45u);
  EXPECT_EQ(static_cast<int>(K::UpgradeNeedsNewerApp), 28);
  EXPECT_EQ(static_cast<int>(K::Io), 15);
}

TEST(HiddenVaultError, IoCarriesTheSystemErrorAndTheLoopTexts) {
  const auto e = HiddenVaultError::from_errno(ENOENT);
  EXPECT_EQ(e.message(), "I/O error: No such file or directory (os error 2)");
  EXPECT_EQ(e.diagnostic(), "Io(Os { code: 2, message: \"No such file or directory\" })");
  EXPECT_EQ(HiddenVaultError::from_io(IoError::write_zero()).message(),
            "I/O error: failed to write whole buffer");
  EXPECT_EQ(HiddenVaultError::from_io(IoError::unexpected_eof()).diagnostic(),
            "Io(Custom { kind: UnexpectedEof, error: \"failed to fill whole buffer\" })");
}

TEST(HiddenVaultError, Conversions) {
  const auto crypto = vk::crypto::CryptoError::encryption_failed("boom");
  EXPECT_EQ(hidden_vault_error_from_crypto(crypto).text, crypto.message());
  EXPECT_EQ(hidden_vault_error_from_crypto(crypto, "cek hw wrap: ").text,
            "cek hw wrap: " + crypto.message());
  EXPECT_EQ(hidden_vault_error_from_int().message(),
            "Crypto error: number too large to fit in target type");
  const vk::memory::MemoryError unavailable{vk::memory::MemoryErrorKind::LockUnavailable, ""};
  const vk::memory::MemoryError failed{vk::memory::MemoryErrorKind::LockFailed, "mlock"};
  EXPECT_EQ(hidden_vault_error_from_memory(failed).kind, K::Crypto);
  EXPECT_EQ(hidden_vault_error_from_memory(failed).text, failed.message());
  EXPECT_EQ(hidden_vault_error_from_memory_lock(unavailable).kind, K::MemoryLockUnavailable);
  EXPECT_EQ(hidden_vault_error_from_memory_lock(failed).kind, K::MemoryLockFailed);
  EXPECT_EQ(hidden_vault_error_from_random(EIO).text, "Input/output error (os error 5)");
}

}  // namespace
}  // namespace vk::hidden_vault
