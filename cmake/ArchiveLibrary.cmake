# libarchive is loaded when the first archive drive is made, by its shared-object name (the
# programs do not link it, so a run without an archive drive does not map it and the
# libraries it needs). The headers are those of the library found here, and the name
# loaded is that library's own SONAME, so the functions looked up match their declarations.
# Defines the interface target velm_archive_library: the headers, the name, and dlopen.
find_package(LibArchive REQUIRED)
if(NOT TARGET velm_archive_library)
  set(velm_archive_file ${LibArchive_LIBRARIES})
  list(GET velm_archive_file 0 velm_archive_file)
  set(velm_objdump ${CMAKE_OBJDUMP})
  if(NOT velm_objdump)
    find_program(velm_objdump objdump REQUIRED)
  endif()
  execute_process(COMMAND ${velm_objdump} -p ${velm_archive_file}
                  OUTPUT_VARIABLE velm_archive_headers RESULT_VARIABLE velm_archive_result ERROR_QUIET)
  string(REGEX MATCH "SONAME +([^ \n]+)" velm_archive_match "${velm_archive_headers}")
  if(NOT velm_archive_result EQUAL 0 OR NOT CMAKE_MATCH_1)
    message(FATAL_ERROR "Cannot read the shared-object name of ${velm_archive_file}")
  endif()
  set(VELM_ARCHIVE_SONAME ${CMAKE_MATCH_1} CACHE INTERNAL "shared-object name of libarchive")
  get_filename_component(velm_archive_real ${velm_archive_file} REALPATH)
  set(VELM_ARCHIVE_FILE ${velm_archive_real} CACHE INTERNAL "the libarchive file that is loaded")
  add_library(velm_archive_library INTERFACE)
  target_include_directories(velm_archive_library INTERFACE ${LibArchive_INCLUDE_DIRS})
  target_compile_definitions(velm_archive_library INTERFACE VELM_ARCHIVE_SONAME="${VELM_ARCHIVE_SONAME}")
  target_link_libraries(velm_archive_library INTERFACE ${CMAKE_DL_LIBS})
  message(STATUS "libarchive is loaded at run time as ${VELM_ARCHIVE_SONAME}")
endif()
