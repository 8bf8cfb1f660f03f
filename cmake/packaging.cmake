# What is installed, and the packages made from it: a .deb on Debian, a .zip
# of kelsor.exe on Windows. The version is the project's, everywhere.

# The README leaves the manual and the maintainers' pages to these, and links
# to them: they go where its links lead.
set(kelsor_docs docs/manual.md docs/codes.md docs/library.md docs/distributed.md docs/architecture.md docs/testing.md
                docs/performance.md docs/packaging.md)

if(WIN32)
  # The zip unpacks into one folder of its own, as users expect of a zip.
  set(kelsor_folder kelsor-${PROJECT_VERSION})
  install(TARGETS kelsor RUNTIME DESTINATION ${kelsor_folder} COMPONENT program)
  install(FILES README.md LICENSE DESTINATION ${kelsor_folder} COMPONENT program)
  install(FILES ${kelsor_docs} DESTINATION ${kelsor_folder}/docs COMPONENT program)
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

  # The program: the package kelsor.
  install(TARGETS kelsor RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT program)
  install(FILES ${man_page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT program)
  install(FILES completion/kelsor.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
          RENAME kelsor COMPONENT program)
  install(FILES README.md ${PROJECT_BINARY_DIR}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR}
          COMPONENT program)
  install(FILES ${kelsor_docs} DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs COMPONENT program)
  install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME copyright COMPONENT program)

  # The library, for C++ programs: the package libkelsor-dev. One archive,
  # the header, a CMake package (kelsor::kelsor) and a pkg-config file.
  set(kelsor_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/kelsor)
  install(TARGETS kelsor_library EXPORT kelsor_targets
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
  # Stripped as Debian strips archives: no debugging sections, nor the
  # compiler's notes, members without dates.
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-debug --remove-section=.comment
                              --remove-section=.note --enable-deterministic-archives
                              \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/$<TARGET_FILE_NAME:kelsor_library>\"
                      COMMAND_ERROR_IS_FATAL ANY)
    endif()" COMPONENT dev)
  install(FILES include/kelsor/kelsor.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kelsor COMPONENT dev)
  install(EXPORT kelsor_targets NAMESPACE kelsor:: FILE kelsorTargets.cmake
          DESTINATION ${kelsor_cmake_dir} COMPONENT dev)
  include(CMakePackageConfigHelpers)
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/kelsorConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
  install(FILES cmake/kelsorConfig.cmake ${PROJECT_BINARY_DIR}/kelsorConfigVersion.cmake
          DESTINATION ${kelsor_cmake_dir} COMPONENT dev)
  # The prefix of kelsor.pc is the one installed into (cmake --install
  # --prefix, or /usr in the package), known only then.
  install(CODE "
    set(KELSOR_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    set(KELSOR_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
    set(KELSOR_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
    set(KELSOR_PC_VERSION \"${PROJECT_VERSION}\")
    configure_file(\"${PROJECT_SOURCE_DIR}/packaging/kelsor.pc.in\" \"${PROJECT_BINARY_DIR}/kelsor.pc\" @ONLY)"
    COMPONENT dev)
  install(FILES ${PROJECT_BINARY_DIR}/kelsor.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
  install(FILES ${PROJECT_BINARY_DIR}/changelog.gz DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/libkelsor-dev
          COMPONENT dev)
  install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/libkelsor-dev RENAME copyright COMPONENT dev)
endif()

# The Python module (option KELSOR_PYTHON) installs the component python:
# the package python3-kelsor is made when it does.
get_cmake_property(kelsor_components COMPONENTS)
set(kelsor_python_package OFF)
if(NOT WIN32 AND python IN_LIST kelsor_components)
  set(kelsor_python_package ON)
  install(FILES ${PROJECT_BINARY_DIR}/changelog.gz DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/python3-kelsor
          COMPONENT python)
  install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/python3-kelsor RENAME copyright
          COMPONENT python)
endif()
# What nothing packages would be left out of every package without a word.
list(REMOVE_ITEM kelsor_components program dev python)
if(kelsor_components)
  message(FATAL_ERROR "Installed in components no package takes: ${kelsor_components} "
                      "(give each install() COMPONENT program, dev or python)")
endif()

set(KELSOR_MAINTAINER "kelsor maintainers <${KELSOR_CONTACT}>" CACHE STRING "Maintainer named in the packages")

set(CPACK_PACKAGE_NAME kelsor)
set(CPACK_PACKAGE_VENDOR "The kelsor authors")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${KELSOR_MAINTAINER})
set(kelsor_summary "convert marked-up Chinese text files into plain GB2312 text")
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
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY ${kelsor_summary})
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

  # One package a component, each named as Debian names its kind, each
  # text beginning with its own summary line (a package-wide summary would
  # stand before every one).
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL program dev)
  set(CPACK_DEBIAN_PROGRAM_PACKAGE_NAME kelsor)
  set(CPACK_COMPONENT_PROGRAM_DESCRIPTION "${kelsor_summary}\n${CPACK_PACKAGE_DESCRIPTION}")

  set(CPACK_DEBIAN_DEV_PACKAGE_NAME libkelsor-dev)
  set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
  string(CONCAT CPACK_COMPONENT_DEV_DESCRIPTION
    "C++ library converting marked-up Chinese text into plain text\n"
    "The conversions of kelsor as a C++20 library: marked-up Chinese text in a\n"
    "light backslash markup converted into plain GB2312 or UTF-8 text in\n"
    "memory, as a stream or file to file, with the program's code tables and\n"
    "notices.\n"
    "This package holds the static library libkelsor.a, its header\n"
    "kelsor/kelsor.h, a CMake package (find_package(kelsor), target\n"
    "kelsor::kelsor) and a pkg-config file (kelsor).")

  if(kelsor_python_package)
    set(CPACK_COMPONENTS_ALL program dev python)
    set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-kelsor)
    set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
    # An extension module is built for one Python: the one CMake found for
    # it, or Debian's.
    set(kelsor_package_python /usr/bin/python3)
    foreach(found Python_EXECUTABLE Python3_EXECUTABLE PYTHON_EXECUTABLE)
      if(${found})
        set(kelsor_package_python ${${found}})
        break()
      endif()
    endforeach()
    execute_process(COMMAND ${kelsor_package_python} -c "import sys; print('%d.%d' % sys.version_info[:2])"
                    OUTPUT_VARIABLE kelsor_python_version OUTPUT_STRIP_TRAILING_WHITESPACE
                    COMMAND_ERROR_IS_FATAL ANY)
    string(REGEX REPLACE "\\.[0-9]+$" "" kelsor_python_major ${kelsor_python_version})
    string(REGEX REPLACE "^[0-9]+\\." "" kelsor_python_minor ${kelsor_python_version})
    math(EXPR kelsor_python_next "${kelsor_python_minor} + 1")
    # As dh_python3 bounds a module built for one version; dpkg-shlibdeps
    # adds the C and C++ libraries.
    set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
        "python3 (>= ${kelsor_python_version}~), python3 (<< ${kelsor_python_major}.${kelsor_python_next})")
    string(CONCAT CPACK_COMPONENT_PYTHON_DESCRIPTION
      "Python module converting marked-up Chinese text into plain text\n"
      "The conversions of kelsor for Python ${kelsor_python_version}: marked-up Chinese text in a light\n"
      "backslash markup converted into plain GB2312 or UTF-8 text in memory, as a\n"
      "stream or file to file, with the program's code tables and notices\n"
      "(import kelsor).")
  endif()
endif()
include(CPack)
