# Installation layout (programs, manual pages, documentation) and the Debian package.
# `cmake --install` puts velminst and velmpack in bin, their manual pages in
# share/man/man1 and the README in share/doc/velminst; `cpack -G DEB` makes the package.
include(GNUInstallDirs)

# Manual pages are installed compressed, as Debian expects them.
find_program(VELM_GZIP gzip REQUIRED)
set(VELM_MAN_PAGES velminst.1 velmpack.1)
set(VELM_MAN_OUTPUTS "")
foreach(page ${VELM_MAN_PAGES})
  set(source ${CMAKE_SOURCE_DIR}/man/${page})
  set(output ${CMAKE_BINARY_DIR}/man/${page}.gz)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND ${VELM_GZIP} -9 -n -c ${source} > ${output}
    DEPENDS ${source}
    COMMENT "Compressing manual page ${page}"
    VERBATIM)
  list(APPEND VELM_MAN_OUTPUTS ${output})
endforeach()
add_custom_target(velm_man_pages ALL DEPENDS ${VELM_MAN_OUTPUTS})
install(FILES ${VELM_MAN_OUTPUTS} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The copyright file of the documentation (Debian's machine-readable form), made from
# LICENSE: its copyright line without "Copyright (c)", then its licence text indented, with
# " ." for each blank line.
file(READ ${CMAKE_SOURCE_DIR}/LICENSE velm_license)
string(REGEX MATCH "\nCopyright \\(c\\) ([^\n]+)" velm_copyright_line "${velm_license}")
set(velm_copyright_holder "${CMAKE_MATCH_1}")
string(REGEX REPLACE "^.*\nCopyright [^\n]*\n\n" "" velm_license_text "${velm_license}")
string(STRIP "${velm_license_text}" velm_license_text)
if(NOT velm_copyright_holder OR velm_license_text STREQUAL "")
  message(FATAL_ERROR "LICENSE has no 'Copyright (c) ...' line followed by its licence text")
endif()
string(REPLACE "\n" "\n " velm_license_text "${velm_license_text}")
string(REPLACE "\n \n" "\n .\n" velm_license_text "${velm_license_text}")
string(CONCAT velm_copyright_file
     "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
     "Upstream-Name: ${PROJECT_NAME}\n"
     "\n"
     "Files: *\n"
     "Copyright: ${velm_copyright_holder}\n"
     "License: Expat\n"
     " ${velm_license_text}\n")
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/copyright CONTENT "${velm_copyright_file}" @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(VELM_PACKAGE_MAINTAINER "velminst maintainers <maintainers@users.noreply.c-seed-862714eb.example>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_PACKAGE_NAME velminst)
set(CPACK_PACKAGE_VENDOR "velminst maintainers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "installer of the DOS game VELMARSH `93, in a small virtual PC")
set(CPACK_PACKAGE_CONTACT ${VELM_PACKAGE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)

set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${VELM_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION games)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "velminst runs the installer of the DOS game VELMARSH `93 inside a small\n"
    "virtual PC of its own (real-mode memory, video BIOS and text display, CRT\n"
    "status port, keyboard, DOS file services over host directories), drawn in\n"
    "the terminal or run headless with a transcript of the screens for scripts.\n"
    "velmpack makes, unpacks and checks the packed distribution files that the\n"
    "installer reads.")
string(REPLACE ";" "" CPACK_DEBIAN_PACKAGE_DESCRIPTION "${CPACK_DEBIAN_PACKAGE_DESCRIPTION}")
# Dependencies come from the shared libraries the programs link, when dpkg-shlibdeps
# (dpkg-dev) is there to read them; otherwise they are the ones of a Debian build.
# libarchive is loaded at run time (cmake/ArchiveLibrary.cmake), so dpkg-shlibdeps does not
# see it: its dependency is the one its package declares for its shared library.
find_program(VELM_DPKG_SHLIBDEPS dpkg-shlibdeps)
find_program(VELM_DPKG_QUERY dpkg-query)
set(VELM_ARCHIVE_DEPENDS libarchive13)
if(VELM_DPKG_QUERY)
  execute_process(COMMAND ${VELM_DPKG_QUERY} -S ${VELM_ARCHIVE_FILE}
                  OUTPUT_VARIABLE velm_archive_owner RESULT_VARIABLE velm_archive_result ERROR_QUIET)
  string(REGEX MATCH "^[^:,]+(:[^:, ]+)?" velm_archive_package "${velm_archive_owner}")
  if(velm_archive_result EQUAL 0 AND velm_archive_package)
    execute_process(COMMAND ${VELM_DPKG_QUERY} --control-show ${velm_archive_package} shlibs
                    OUTPUT_VARIABLE velm_archive_shlibs ERROR_QUIET)
    string(REGEX MATCH "libarchive [0-9]+ ([^\n]+)" velm_archive_line "${velm_archive_shlibs}")
    if(CMAKE_MATCH_1)
      set(VELM_ARCHIVE_DEPENDS ${CMAKE_MATCH_1})
    endif()
  endif()
endif()
if(VELM_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "${VELM_ARCHIVE_DEPENDS}")   # the others are added to it
elseif(VELM_STATIC_CXX_RUNTIME)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libncursesw6, libtinfo6, ${VELM_ARCHIVE_DEPENDS}")
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libgcc-s1, libstdc++6, libncursesw6, libtinfo6, ${VELM_ARCHIVE_DEPENDS}")
endif()

include(CPack)
