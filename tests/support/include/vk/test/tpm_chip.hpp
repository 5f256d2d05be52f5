// A fresh chip for a test that reaches the TPM through the hardware layer: the process's rig gets
// a new, empty chip state and the hardware layer talks to it through the rig's broker, with no
// context left from the chip before. Header-only: it needs the hardware layer, which only the
// tests that include it link.
#pragma once

#include <gtest/gtest.h>

#include <exception>

#include "vk/hardware/tpm_context.hpp"
#include "vk/test/tpm_rig.hpp"

namespace vk::test {

// Call as ASSERT_NO_FATAL_FAILURE(use_fresh_tpm_chip()): a rig that cannot start fails the test
// before anything else is set up.
inline void use_fresh_tpm_chip() {
  try {
    TpmRig::shared().replace_chip();
  } catch (const std::exception& e) {
    FAIL() << e.what();
  }
  hardware::testing::set_transport_policy(
      hardware::testing::fixed_transport_policy(TpmRig::tcti()));
  hardware::discard_cached_tpm_context();
}

}  // namespace vk::test
