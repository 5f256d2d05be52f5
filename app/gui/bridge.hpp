// The page side of the invoke channel. Two scripts, both injected into the top frame only, built
// from the interface's sources (ui/src/shell) into one self-contained script each and embedded at
// build time (ui/page-scripts.cmake, vk_embed_texts):
//
// - In the page's own world, the page bridge: window.__VORNAKITE__ with invoke(command, args) ->
//   Promise, listen(event, handler) -> unlisten function, and the delivery point for events. Calls
//   travel as DOM events carrying JSON text, so nothing of the channel itself is visible to the
//   page.
// - In an isolated world, the channel script: the only script that can reach the message handler.
//   It agrees the page's channel keys with the program (SealedChannel), seals the page's calls,
//   opens the answers and the events and posts them back. Frames get neither script, and a
//   cross-origin frame cannot dispatch events on the top document, so only the app's own top page
//   can invoke. Between the page and the program (in the engine's buffers of both processes) only
//   sealed texts travel. A test build's channel script also reads the answer that the program
//   sends unsealed on purpose (the control of the memory scans); a shipped one reads sealed
//   answers only.
//
// Every answer is an envelope {ok: true, value} or {ok: false, error}; error is either the
// {code, message} object or a plain text such as "Command x not found".
#pragma once

extern "C" {
// Zero-terminated script texts, from the embedded page scripts.
extern const char vk_page_bridge_script[];
extern const char vk_channel_script[];
}

namespace vk::app {

inline constexpr char kMessageHandlerName[] = "vornakite";
inline constexpr char kIpcWorldName[] = "vornakite-ipc";

inline constexpr const char* kPageBridgeScript = vk_page_bridge_script;
inline constexpr const char* kWorldBridgeScript = vk_channel_script;

}  // namespace vk::app
