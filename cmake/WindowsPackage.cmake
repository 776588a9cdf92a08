# `cpack` in a Windows build folder makes a ZIP of vekcrypt.exe with its
# README and licence, and an installer (NSIS) that puts bin\vekcrypt.exe on
# the user's PATH and takes it off again when it uninstalls.
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/LICENSE DESTINATION .)
set(CPACK_GENERATOR ZIP NSIS)
set(CPACK_PACKAGE_NAME vekencrypt)
set(CPACK_PACKAGE_VERSION ${VEK_RELEASE})
set(CPACK_PACKAGE_VENDOR "The VEK Encrypt developers")
set(CPACK_STRIP_FILES ON)

set(CPACK_PACKAGE_INSTALL_DIRECTORY "VEK Encrypt")
set(CPACK_PACKAGE_INSTALL_REGISTRY_KEY "VEK Encrypt")
set(CPACK_NSIS_PACKAGE_NAME "VEK Encrypt")
set(CPACK_NSIS_DISPLAY_NAME "VEK Encrypt ${VEK_RELEASE}")
set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64")
# A 64-bit installer, as the program is: Debian's NSIS has the stubs for it,
# and a 64-bit Wine runs it where it could not run a 32-bit one.
set(CPACK_NSIS_DEFINES "Target amd64-unicode")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
# CPack's own options page leaves the PATH alone unless asked, also in a
# silent install; ours (cmake/NSIS.InstallOptions.ini.in, found before
# CPack's) adds bin to the current user's PATH unless asked not to. The
# current user's: that works whether or not the installer runs as an
# administrator.
set(CPACK_NSIS_MODIFY_PATH ON)
list(PREPEND CMAKE_MODULE_PATH ${CMAKE_CURRENT_LIST_DIR})
include(CPack)
