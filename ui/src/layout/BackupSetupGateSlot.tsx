// Where the dashboard mounts the backup set-up gate. The gate itself belongs to the sign-in pages
// and is not part of this build yet; until it is, the slot renders nothing.
export function BackupSetupGateSlot() {
  return null;
}
