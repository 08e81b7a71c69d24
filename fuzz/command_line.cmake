# The fuzz target for the program's command line and name matcher. Included
# from fuzz/CMakeLists.txt; needs the program's parts, which exist when the
# tests and the program are configured (QUANTILE_BUILD_TESTS).
if(TARGET quantile_harness AND TARGET quantile_match)
  if(COMMAND quantile_fuzzer)
    quantile_fuzzer(command_line_fuzz
      SOURCES ${CMAKE_CURRENT_LIST_DIR}/command_line_fuzz.cc
      LIBS quantile_harness quantile_match PkgConfig::RE2)
  else()
    add_executable(command_line_fuzz ${CMAKE_CURRENT_LIST_DIR}/command_line_fuzz.cc)
    target_compile_options(command_line_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(command_line_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(command_line_fuzz PRIVATE quantile_harness quantile_match PkgConfig::RE2)
    quantile_warnings(command_line_fuzz)
  endif()
else()
  message(STATUS "command_line_fuzz needs QUANTILE_BUILD_TESTS=ON; not built")
endif()
