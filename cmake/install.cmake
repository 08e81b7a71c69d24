# Install rules and the Debian package.
#
# `cmake --install BUILD [--prefix DIR]` puts:
#   include/quantile/*.h                      the public headers
#   include/quantile/internal/*.h             the internals they include (not API)
#   LIBDIR/libquantile.a                      the library
#   LIBDIR/cmake/quantile/quantileConfig*.cmake  for find_package(quantile 0.1 CONFIG)
#   LIBDIR/pkgconfig/quantile.pc              for pkg-config
#   bin/quantile                              the command-line tool, when it is built
#   lib/python3.X/dist-packages/quantile/     the Python package, when QUANTILE_BUILD_PYTHON
#                                             is on (python/CMakeLists.txt; COMPONENT python)
#   share/doc/quantile/LICENSE                the licence (Apache-2.0)
# and `cpack` (from the build directory) makes a .deb of the same files, plus
# the Debian copyright file share/doc/quantile/copyright.
#
# Every installed path is relative to the prefix, so the files work wherever
# the prefix is chosen at install time.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(QUANTILE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/quantile)

set_target_properties(quantile PROPERTIES VERSION ${PROJECT_VERSION}
                                          SOVERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})

install(TARGETS quantile EXPORT quantileTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT quantile
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT quantile
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT quantile
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES
    ${PROJECT_SOURCE_DIR}/quantile/stream.h
    ${PROJECT_SOURCE_DIR}/quantile/sample.h
    ${PROJECT_SOURCE_DIR}/quantile/bound.h
    ${PROJECT_SOURCE_DIR}/quantile/options.h
    ${PROJECT_SOURCE_DIR}/quantile/combine.h
    ${PROJECT_SOURCE_DIR}/quantile/concurrent.h
    ${PROJECT_SOURCE_DIR}/quantile/windowed.h
    ${PROJECT_SOURCE_DIR}/quantile/concurrent_windowed.h
    ${PROJECT_SOURCE_DIR}/quantile/serialize.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quantile COMPONENT quantile)
# The internals the public headers include (a Stream holds its summary and
# buffer by value): installed apart, under quantile/internal/, as no API.
install(FILES ${QUANTILE_INTERNAL_HEADERS}
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quantile/internal COMPONENT quantile)

install(EXPORT quantileTargets NAMESPACE quantile:: DESTINATION ${QUANTILE_CMAKE_DIR}
        COMPONENT quantile)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/quantileConfig.cmake.in
  ${PROJECT_BINARY_DIR}/quantileConfig.cmake INSTALL_DESTINATION ${QUANTILE_CMAKE_DIR})
# 0.x releases may change the interface between minor versions.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/quantileConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/quantileConfig.cmake
              ${PROJECT_BINARY_DIR}/quantileConfigVersion.cmake
        DESTINATION ${QUANTILE_CMAKE_DIR} COMPONENT quantile)

# The .pc file finds the prefix from its own location, so it stays right when
# the prefix given at install time differs from the one configured.
file(RELATIVE_PATH QUANTILE_PC_TO_PREFIX "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
configure_file(${CMAKE_CURRENT_LIST_DIR}/quantile.pc.in ${PROJECT_BINARY_DIR}/quantile.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/quantile.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
        COMPONENT quantile)

if(TARGET quantile_tool)
  install(TARGETS quantile_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT quantile)
endif()

# The Python package (QUANTILE_BUILD_PYTHON): the extension module and the
# pure-Python files and stubs beside it, where Debian's Python finds them.
if(TARGET quantile_python)
  install(TARGETS quantile_python LIBRARY DESTINATION ${QUANTILE_PYTHON_INSTALL_DIR}/quantile
          COMPONENT python)
  list(TRANSFORM QUANTILE_PYTHON_FILES PREPEND ${PROJECT_SOURCE_DIR}/python/quantile/
       OUTPUT_VARIABLE QUANTILE_PYTHON_SOURCES)
  install(FILES ${QUANTILE_PYTHON_SOURCES} DESTINATION ${QUANTILE_PYTHON_INSTALL_DIR}/quantile
          COMPONENT python)
endif()

install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR}
        COMPONENT quantile)
# The Debian copyright file (machine-readable format) belongs to the package
# only: its component is left out of a plain `cmake --install` and named for
# cpack below.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR}
        COMPONENT debian EXCLUDE_FROM_ALL)

# The Debian package: `cpack` in the build directory writes quantile_VERSION_ARCH.deb.
if(PROJECT_IS_TOP_LEVEL)
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGE_NAME quantile)
  set(CPACK_PACKAGE_VENDOR "quantile developers")
  set(CPACK_PACKAGE_CONTACT "quantile developers <quantile@localhost>")
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION libdevel)
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
      "C++20 library estimating quantiles of a stream of doubles in bounded memory:\n\
headers, static library, CMake package and pkg-config file, and the `quantile`\n\
command-line tool, which prints quantiles of the numbers in files or standard input.")
  # Dependencies of the tool, found by dpkg-shlibdeps (Debian's dpkg-dev).
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # What the package holds: everything `cmake --install` puts, and the
  # copyright file.
  set(CPACK_INSTALL_CMAKE_PROJECTS
      "${PROJECT_BINARY_DIR};${PROJECT_NAME};ALL;/"
      "${PROJECT_BINARY_DIR};${PROJECT_NAME};debian;/")
  include(CPack)
endif()

# Installs into a scratch prefix inside the build tree and builds a user's
# project against it both ways (needs pkg-config). A sanitized library needs
# a sanitized consumer, so the sanitizer flags are passed on.
if(QUANTILE_BUILD_TESTS)
  add_test(NAME install_consumer
    COMMAND sh -c "\"${CMAKE_COMMAND}\" --install \"${PROJECT_BINARY_DIR}\" --prefix \"${PROJECT_BINARY_DIR}/install_test/prefix\" && \"${PROJECT_SOURCE_DIR}/scripts/check-install.sh\" \"${PROJECT_BINARY_DIR}/install_test/prefix\" \"${PROJECT_BINARY_DIR}/install_test/work\"")
  if(QUANTILE_SANITIZE)
    set_tests_properties(install_consumer PROPERTIES ENVIRONMENT
      "CXXFLAGS=-fsanitize=${QUANTILE_SANITIZE};LDFLAGS=-fsanitize=${QUANTILE_SANITIZE}")
  endif()
endif()
