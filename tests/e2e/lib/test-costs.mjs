// The key derivation costs the end-to-end runs lower in the test programs they start (the names
// and forms are listed in app/registry/include/vk/app/test_costs.hpp); a variable already set in
// the environment wins. Backups take 8192 KiB at the least, as their reader refuses less.
export const LOWERED_COSTS = {
  VORNAKITE_TEST_PIN_KDF: process.env.VORNAKITE_TEST_PIN_KDF ?? '64,2',
  VORNAKITE_TEST_CREATION_ARGON2: process.env.VORNAKITE_TEST_CREATION_ARGON2 ?? '1024,2,4',
  VORNAKITE_TEST_BACKUP_ARGON2: process.env.VORNAKITE_TEST_BACKUP_ARGON2 ?? '8192,1,1',
};
