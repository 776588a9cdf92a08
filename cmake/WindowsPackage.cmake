# `cpack` in a Windows build folder makes a ZIP of vekcrypt.exe and the
# window vekencrypt.exe with the README and licence, and an installer (NSIS)
# that installs both with a Start Menu shortcut, "Open with VEK Encrypt" on
# folders in Explorer, and an App Paths entry for each program; uninstall
# takes all of it away again.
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
# The uninstall entry shows the window's own icon.
set(CPACK_NSIS_INSTALLED_ICON_NAME "bin\\\\vekencrypt.exe")
# The Start Menu shortcut to the window.
set(CPACK_PACKAGE_EXECUTABLES "vekencrypt;VEK Encrypt")

# The PATH is left alone: NSIS's strings hold 1,024 characters, and a longer
# PATH read through them comes back cut off or empty. App Paths entries let
# Run (Win+R) and `start vekcrypt` find both programs instead; a command
# prompt takes vekcrypt.exe by its full path, or from a PATH the user sets.
set(app_paths "Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\App Paths")
set(folder_verb "Software\\\\Classes\\\\Directory\\\\shell\\\\VEKEncrypt")
set(CPACK_NSIS_EXTRA_INSTALL_COMMANDS "
  WriteRegStr HKCU '${app_paths}\\\\vekcrypt.exe' '' '$INSTDIR\\\\bin\\\\vekcrypt.exe'
  WriteRegStr HKCU '${app_paths}\\\\vekencrypt.exe' '' '$INSTDIR\\\\bin\\\\vekencrypt.exe'
  WriteRegStr HKCU '${folder_verb}' '' 'Open with VEK Encrypt'
  WriteRegStr HKCU '${folder_verb}' 'Icon' '$INSTDIR\\\\bin\\\\vekencrypt.exe'
  WriteRegStr HKCU '${folder_verb}\\\\command' '' '\\\"$INSTDIR\\\\bin\\\\vekencrypt.exe\\\" \\\"%1\\\"'
")
# The installer's own key goes with the vendor's key above it, which CPack's
# uninstaller would leave empty; its own removal of the key, later, finds
# nothing left.
set(CPACK_NSIS_EXTRA_UNINSTALL_COMMANDS "
  DeleteRegKey HKCU '${app_paths}\\\\vekcrypt.exe'
  DeleteRegKey HKCU '${app_paths}\\\\vekencrypt.exe'
  DeleteRegKey HKCU '${folder_verb}'
  DeleteRegKey SHCTX 'Software\\\\${CPACK_PACKAGE_VENDOR}\\\\${CPACK_PACKAGE_INSTALL_REGISTRY_KEY}'
  DeleteRegKey /ifempty SHCTX 'Software\\\\${CPACK_PACKAGE_VENDOR}'
")
include(CPack)
