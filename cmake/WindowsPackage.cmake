# `cpack` in a Windows build folder makes a ZIP of vekcrypt.exe with its
# README and licence.
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/LICENSE DESTINATION .)
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME vekencrypt)
set(CPACK_PACKAGE_VERSION ${VEK_RELEASE})
set(CPACK_PACKAGE_VENDOR "The VEK Encrypt developers")
set(CPACK_STRIP_FILES ON)
include(CPack)
