# The installation and the Debian package.
#
# `cmake --install <build> [--prefix <p>]` lays out a working installation:
#   bin/vornakite-app
#   lib/vornakite-net-helper                       the helper copy the program prefers when its
#                                                  digest equals the image it carries (the lib
#                                                  folder beside the program's bin folder)
#   lib/vornakite/web-extensions/vornakite-webext.so   the web process's own confinement
#   lib/vornakite/vornakite-update-installer       the privileged half of an update
#   lib/vornakite/vornakite-pdf-render             the PDF page renderer (render/ installs the three)
#   lib/vornakite/vornakite-picture-render         the picture renditions' renderer
#   lib/vornakite/vornakite-audio-render           the audio conversion's renderer (FFmpeg), started
#                                                  for each converted audio preview
#   share/polkit-1/actions/org.vornakite.update-installer.policy
#   share/applications/com.vornakite.app.desktop, share/icons/hicolor/*/apps/com.vornakite.app.*
# The installer and its policy name the program and installer paths of CMAKE_INSTALL_PREFIX as
# configured (the release preset: /usr); a copy installed elsewhere runs, but updates itself only
# where its folder is writable.
#
# `cpack --config <build>/CPackConfig.cmake` (or scripts/package) makes the Debian package of a
# build configured with VORNAKITE_PACKAGE_FORMAT=deb and CMAKE_INSTALL_PREFIX=/usr; its Depends
# come from the shared libraries the programs link (dpkg-shlibdeps).
include(GNUInstallDirs)

set(vk_packaging_dir ${PROJECT_SOURCE_DIR}/app/packaging)
if(TARGET vornakite-app)
  install(TARGETS vornakite-app RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES $<TARGET_FILE:vornakite-webext> DESTINATION lib/vornakite/web-extensions)
  install(FILES ${vk_packaging_dir}/com.vornakite.app.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  foreach(size IN ITEMS 32 128 256 512)
    install(FILES ${vk_packaging_dir}/icons/${size}x${size}.png
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
            RENAME com.vornakite.app.png)
  endforeach()
  install(FILES ${vk_packaging_dir}/icons/scalable.svg
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
          RENAME com.vornakite.app.svg)
endif()
if(TARGET vornakite-net-helper)
  # Copied byte for byte (no run path rewritten, nothing stripped): the program uses this copy
  # only while its digest equals the image built into the program.
  install(PROGRAMS $<TARGET_FILE:vornakite-net-helper> DESTINATION lib)
endif()

file(STRINGS ${PROJECT_SOURCE_DIR}/app/lib/include/vk/app/startup.hpp vk_version_line
     REGEX "kAppVersion = \"[0-9.]+\"")
string(REGEX MATCH "[0-9]+\\.[0-9]+\\.[0-9]+" vk_app_version "${vk_version_line}")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vornakite-app)
set(CPACK_PACKAGE_VERSION ${vk_app_version})
set(CPACK_PACKAGE_VENDOR VornaKite)
set(CPACK_PACKAGE_CONTACT "VornaKite <packaging@vornakite.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "VornaKite - Steganographic Password Vault")
set(CPACK_PACKAGE_DESCRIPTION
    "A desktop password vault sealed with authenticated encryption, hidden in a PNG login picture and bound to the computer's TPM 2.0 chip.")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The installer runs under pkexec; without it an update installs only into a writable folder.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS pkexec)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/package)
include(CPack)
