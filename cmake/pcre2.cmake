# PCRE2, the pattern engine, as the system's package manager installed it: found through
# pkg-config, or under VANTREL_PCRE2_ROOT (a prefix holding include/pcre2.h and lib/), which is how
# vcpkg installs it on Windows. Its static archive is linked into the extension when there is one
# (Debian's libpcre2-dev, Homebrew and vcpkg's static triplets ship one), so that the extension
# needs no PCRE2 where it runs and carries the security fixes of the system's build; otherwise the
# shared library is linked and a wheel repair (auditwheel, delocate, delvewheel) copies it into
# the wheel. Defines the target vantrel_pcre2.
option(VANTREL_STATIC_PCRE2 "Link PCRE2's static archive into the extension when there is one" ON)
set(VANTREL_PCRE2_ROOT "" CACHE PATH "Prefix of a PCRE2 installation that has no pkg-config file")

if(VANTREL_PCRE2_ROOT)
  set(pcre2_include_dirs ${VANTREL_PCRE2_ROOT}/include)
  set(pcre2_library_dirs ${VANTREL_PCRE2_ROOT}/lib)
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(PCRE2 REQUIRED libpcre2-8)
  set(pcre2_include_dirs ${PCRE2_INCLUDE_DIRS})
  set(pcre2_library_dirs ${PCRE2_LIBRARY_DIRS} ${PCRE2_LIBDIR})
endif()

add_library(vantrel_pcre2 INTERFACE)
target_include_directories(vantrel_pcre2 INTERFACE ${pcre2_include_dirs})

if(VANTREL_STATIC_PCRE2)
  # vcpkg's static triplets name the archive pcre2-8.lib, as its dynamic ones name the import
  # library: under VANTREL_PCRE2_ROOT on Windows it is taken for an archive.
  set(archive_names libpcre2-8.a pcre2-8-static.lib)
  if(WIN32 AND VANTREL_PCRE2_ROOT)
    list(APPEND archive_names pcre2-8.lib)
  endif()
  find_library(VANTREL_PCRE2_ARCHIVE NAMES ${archive_names} HINTS ${pcre2_library_dirs}
               NO_DEFAULT_PATH)
endif()

if(VANTREL_STATIC_PCRE2 AND VANTREL_PCRE2_ARCHIVE)
  message(STATUS "PCRE2: static archive ${VANTREL_PCRE2_ARCHIVE}")
  target_link_libraries(vantrel_pcre2 INTERFACE ${VANTREL_PCRE2_ARCHIVE})
  target_compile_definitions(vantrel_pcre2 INTERFACE PCRE2_STATIC VANTREL_STATIC_PCRE2)
elseif(VANTREL_PCRE2_ROOT)
  find_library(VANTREL_PCRE2_SHARED NAMES pcre2-8 HINTS ${pcre2_library_dirs} NO_DEFAULT_PATH
               REQUIRED)
  message(STATUS "PCRE2: shared library ${VANTREL_PCRE2_SHARED}")
  target_link_libraries(vantrel_pcre2 INTERFACE ${VANTREL_PCRE2_SHARED})
else()
  message(STATUS "PCRE2: shared library from pkg-config")
  pkg_check_modules(PCRE2_SHARED REQUIRED IMPORTED_TARGET libpcre2-8)
  target_link_libraries(vantrel_pcre2 INTERFACE PkgConfig::PCRE2_SHARED)
endif()
