// Test builds only: the key derivation costs that a test run may lower through the environment, so
// that end-to-end runs spend their time on what they drive rather than on Argon2id. Each variable
// is "<KiB>,<iterations>,<lanes>" unless said otherwise; a missing or malformed one keeps the
// shipped cost.
//   VORNAKITE_TEST_CREATION_ARGON2   the master password verifier of a new login picture
//   VORNAKITE_TEST_CONTAINER_ARGON2  hidden-vault containers made, opened and moved to the current
//                                    format (a container keeps the cost it was made with)
//   VORNAKITE_TEST_BACKUP_ARGON2     login backups sealed under the master phrase (a backup keeps
//                                    the cost it was sealed with; a bundle reader refuses less
//                                    than 8192 KiB, so that is the least that seals)
//   VORNAKITE_TEST_PIN_KDF           the PIN key derivation: "<KiB>,<passes>"
#pragma once

#if defined(VORNAKITE_TEST_HOOKS)

namespace vk::app::testing {

void apply_test_costs_from_environment();

}  // namespace vk::app::testing

#endif
