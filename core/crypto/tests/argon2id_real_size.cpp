// Argon2id at the master-password cost (1 GiB, 8 passes, 4 lanes): our engine, in every
// block-compression variant this processor runs, against libargon2. Two gigabytes live at once,
// so this binary never runs beside other memory-heavy tests.
#include <argon2.h>
#include <gtest/gtest.h>

#include "vk/crypto/argon2id_engine.hpp"
#include "vk/crypto/crypto.hpp"
#include "vk/test/temp_dir.hpp"

namespace vk::crypto {
namespace {

TEST(Argon2RealSize, MasterPasswordCostMatchesLibargon2) {
  const Bytes salt = {'0', '1', '2', '3', '4', '5', '6', '7',
                      '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
  const std::string password = "correct horse battery";
  constexpr std::uint32_t kMemoryKib = 1u << 20, kPasses = 8, kLanes = 4;

  Bytes expected(32);
  ASSERT_EQ(argon2id_hash_raw(kPasses, kMemoryKib, kLanes, password.data(), password.size(),
                              salt.data(), salt.size(), expected.data(), expected.size()),
            ARGON2_OK);
  auto ours = argon2id_derive(as_bytes(password), salt, {32, kMemoryKib, kPasses, kLanes});
  ASSERT_TRUE(ours) << ours.error().message();
  EXPECT_EQ(vk::test::to_hex({ours->bytes().begin(), ours->bytes().end()}),
            vk::test::to_hex(expected));

  using argon2::Fill;
  for (Fill fill : {Fill::portable, Fill::sse2, Fill::avx2, Fill::avx512}) {
    if (!argon2::fill_supported(fill) || fill == argon2::best_fill()) continue;
    Bytes tag(32);
    ASSERT_TRUE(argon2::derive({.password = as_bytes(password),
                                .salt = salt,
                                .memory_kib = kMemoryKib,
                                .passes = kPasses,
                                .lanes = kLanes},
                               tag, {.fill = fill, .max_threads = kLanes}))
        << argon2::fill_name(fill);
    EXPECT_EQ(vk::test::to_hex(tag), vk::test::to_hex(expected)) << argon2::fill_name(fill);
  }
}

}  // namespace
}  // namespace vk::crypto
