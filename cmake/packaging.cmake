# What is installed, and the packages made from it: a .deb on Debian, a .zip
# of kelsor.exe on Windows. The version is the project's, everywhere.

# The README leaves the manual and the maintainers' pages to these, and links
# to them: they go where its links lead.
set(kelsor_docs docs/manual.md docs/codes.md docs/library.md docs/architecture.md docs/testing.md
                docs/performance.md docs/packaging.md)

if(WIN32)
  # The zip unpacks into one folder of its own, as users expect of a zip.
  set(kelsor_folder kelsor-${PROJECT_VERSION})
  install(TARGETS kelsor RUNTIME DESTINATION ${kelsor_folder})
  install(FILES README.md LICENSE DESTINATION ${kelsor_folder})
  install(FILES ${kelsor_docs} DESTINATION ${kelsor_folder}/docs)
else()
  # Debian keeps manual pages and changelogs compressed, without time stamps.
  find_program(KELSOR_GZIP gzip REQUIRED)
  set(man_page ${PROJECT_BINARY_DIR}/kelsor.1)
  configure_file(man/kelsor.1.in ${man_page} @ONLY)
  add_custom_command(OUTPUT ${man_page}.gz
    COMMAND ${KELSOR_GZIP} -9nc ${man_page} > ${man_page}.gz
    DEPENDS ${man_page} VERBATIM)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/changelog.gz
    COMMAND ${KELSOR_GZIP} -9nc ${PROJECT_SOURCE_DIR}/packaging/changelog > ${PROJECT_BINARY_DIR}/changelog.gz
    DEPENDS packaging/changelog VERBATIM)
  add_custom_target(kelsor_docs ALL DEPENDS ${man_page}.gz ${PROJECT_BINARY_DIR}/changelog.gz)

  set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
      OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  install(TARGETS kelsor RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${man_page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES completion/kelsor.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
          RENAME kelsor)
  install(FILES README.md ${PROJECT_BINARY_DIR}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
  install(FILES ${kelsor_docs} DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)
  install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME copyright)
endif()

set(KELSOR_MAINTAINER "kelsor maintainers <${KELSOR_CONTACT}>" CACHE STRING "Maintainer named in the packages")

set(CPACK_PACKAGE_NAME kelsor)
set(CPACK_PACKAGE_VENDOR "The kelsor authors")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${KELSOR_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "convert marked-up Chinese text files into plain GB2312 text")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "kelsor reads Chinese text files written in a light backslash markup and\n"
  "writes plain GB2312 text: control sequences removed, literal escapes and\n"
  "character-code escapes resolved, printable ASCII turned into full-width\n"
  "GB2312, a vertical bar into a tab and each space into two. It keeps the\n"
  "classic DOS command line and adds an option interface for pipes and\n"
  "trees. Outputs are written completely or not at all.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME kelsor-${PROJECT_VERSION}-windows-x86_64)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${KELSOR_MAINTAINER})
  set(CPACK_DEBIAN_PACKAGE_SECTION text)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
endif()
include(CPack)
