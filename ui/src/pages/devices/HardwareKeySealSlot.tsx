// Where the devices page shows the hardware-key seal section. The section belongs to the sign-in
// work and is not part of this build yet; until it is, the slot renders nothing.
export function HardwareKeySealSlot() {
  return null;
}
