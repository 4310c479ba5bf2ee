# PCRE2 built from the release tarball kept in third_party/pcre2 and linked statically, so that
# the extension needs no PCRE2 on the machine it runs on. The tarball is Debian's copy of the
# upstream release (pcre2_10.42.orig.tar.gz); its hash is checked before it is unpacked.
# Defines the target vantrel_pcre2.
set(VANTREL_PCRE2_TARBALL ${CMAKE_CURRENT_LIST_DIR}/../third_party/pcre2/pcre2-10.42.tar.gz)
set(VANTREL_PCRE2_SHA256 c33b418e3b936ee3153de2c61cc638e7e4fe3156022a5c77d0711bcbb9d64f1f)
set(VANTREL_PCRE2_SOURCE ${CMAKE_BINARY_DIR}/_deps/pcre2-10.42)

file(SHA256 ${VANTREL_PCRE2_TARBALL} actual_sha256)
if(NOT actual_sha256 STREQUAL VANTREL_PCRE2_SHA256)
  message(FATAL_ERROR "${VANTREL_PCRE2_TARBALL}: SHA-256 ${actual_sha256}, expected "
                      "${VANTREL_PCRE2_SHA256}")
endif()
if(NOT EXISTS ${VANTREL_PCRE2_SOURCE}/CMakeLists.txt)
  file(ARCHIVE_EXTRACT INPUT ${VANTREL_PCRE2_TARBALL} DESTINATION ${CMAKE_BINARY_DIR}/_deps)
endif()

enable_language(C)
# Only the 8-bit library, static and position-independent (it goes into a shared module), with
# its JIT; none of its programs, tests or optional compression libraries.
foreach(setting
    BUILD_SHARED_LIBS=OFF BUILD_STATIC_LIBS=ON PCRE2_STATIC_PIC=ON
    PCRE2_BUILD_PCRE2_8=ON PCRE2_BUILD_PCRE2_16=OFF PCRE2_BUILD_PCRE2_32=OFF
    PCRE2_SUPPORT_JIT=ON PCRE2_SUPPORT_UNICODE=ON
    PCRE2_BUILD_PCRE2GREP=OFF PCRE2_BUILD_TESTS=OFF PCRE2_SHOW_REPORT=OFF
    PCRE2_SUPPORT_LIBBZ2=OFF PCRE2_SUPPORT_LIBZ=OFF PCRE2_SUPPORT_LIBEDIT=OFF
    PCRE2_SUPPORT_LIBREADLINE=OFF)
  string(REPLACE "=" ";" pair ${setting})
  list(GET pair 0 name)
  list(GET pair 1 value)
  set(${name} ${value} CACHE BOOL "Bundled PCRE2 setting" FORCE)
endforeach()
# The release asks for CMake 3.1, older than today's CMake still accepts.
set(CMAKE_POLICY_VERSION_MINIMUM 3.10)
# Its install rules (library, headers, manuals) belong to no component the package installs.
add_subdirectory(${VANTREL_PCRE2_SOURCE} ${CMAKE_BINARY_DIR}/_deps/pcre2-build EXCLUDE_FROM_ALL)
unset(CMAKE_POLICY_VERSION_MINIMUM)
# Symbols stay inside the module that links it, so they never meet another copy of PCRE2.
set_target_properties(pcre2-8-static PROPERTIES C_VISIBILITY_PRESET hidden)

add_library(vantrel_pcre2 INTERFACE)
target_link_libraries(vantrel_pcre2 INTERFACE pcre2-8-static)
target_compile_definitions(vantrel_pcre2 INTERFACE VANTREL_BUNDLED_PCRE2)
