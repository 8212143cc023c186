# What `scripts/package.sh` puts into quillmate_<version>_<arch>.deb: the program (its page is
# built into it), the demo when it is built, their desktop entries. The package depends on the
# shared libraries the binaries link, as dpkg-shlibdeps finds them, and on nothing else.
include(GNUInstallDirs)

# One version for the banner and the package: the one in config.h.
file(STRINGS ${PROJECT_SOURCE_DIR}/src/app/config.h QM_VERSION_LINE REGEX "Version = \"[^\"]+\"")
string(REGEX REPLACE ".*Version = \"([^\"]+)\".*" "\\1" QM_VERSION "${QM_VERSION_LINE}")

install(TARGETS quillmate RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/quillmate.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
if(TARGET quillmate-demo)
  install(TARGETS quillmate-demo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/quillmate-demo.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillmate)
set(CPACK_PACKAGE_VERSION ${QM_VERSION})
set(CPACK_PACKAGE_CONTACT "QuillMate developers <quillmate@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Sends personal e-mails and WhatsApp messages from a spreadsheet")
set(CPACK_PACKAGE_DESCRIPTION
    "QuillMate serves one page on localhost: sign in to Google, link WhatsApp by its QR code, pick a\n"
    "sheet and send every row as an e-mail (Gmail) or a WhatsApp message. quillmate-demo shows the\n"
    "same against simulated services, without accounts.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Opens the browser on the page; the program still says the address without it.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils")
set(CPACK_STRIP_FILES ON)
include(CPack)
