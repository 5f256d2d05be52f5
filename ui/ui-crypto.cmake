# Test builds only: the web interface built a second time with the crypto wallets page switched on
# (VITE_VK_CRYPTO_WALLETS=1) into a folder of the build tree, for the second test program that
# embeds it (and with it the camera). Defines VK_UI_CRYPTO_DIST_DIR, VK_UI_CRYPTO_STAMP and the
# target vk_ui_dist_crypto that rebuilds it whenever a source of the interface changes.
include_guard(GLOBAL)
include(${CMAKE_CURRENT_LIST_DIR}/ui.cmake)

set(VK_UI_CRYPTO_DIST_DIR ${CMAKE_BINARY_DIR}/ui-dist-crypto CACHE INTERNAL "")
set(VK_UI_CRYPTO_STAMP ${CMAKE_BINARY_DIR}/vk_ui_dist_crypto.stamp CACHE INTERNAL "")
# The sources are those of the delivered interface, whose build checks their types.
vk_ui_build(vk_ui_dist_crypto OUT_DIR ${VK_UI_CRYPTO_DIST_DIR} STAMP ${VK_UI_CRYPTO_STAMP}
            NO_TYPECHECK ENV VITE_VK_CRYPTO_WALLETS=1)
