// The vaults that hold rescue slots, as the user sees and frees them. A slot stays in use for as
// long as some vault may depend on its entry; the program cannot tell a vault that was deleted
// from one on a drive that is only unplugged, so it frees nothing on its own: the user removes a
// vault that is gone from the list, and a vault that still exists takes a new slot the next time
// it is opened.
#pragma once

#include "vk/app/dispatch.hpp"

namespace vk::app {

// list_vault_rescue_holders: {slotCount, inUse, holders: [{slot, path, lastUsed, found}]}, one
// row per slot in use, in slot order; `path` and `lastUsed` are null for a slot whose vault was
// not seen on this computer, `found` says whether a file is at the path now.
void list_vault_rescue_holders_command(CommandContext& ctx);
// free_vault_rescue_slot {slot}: frees the slot and answers the new list.
void free_vault_rescue_slot_command(CommandContext& ctx);

}  // namespace vk::app
