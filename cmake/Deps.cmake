# Every dependency is a Debian package installed by scripts/setup.
#
# LUMADM_STATIC links lumadm with no shared library at all, for the release
# (scripts/release): Debian's static archives, fmt header-only, and a libcurl
# built from Debian's source package (LUMADM_CURL_PREFIX) because Debian's own
# libcurl.a needs libraries that have no static archive.
find_package(PkgConfig REQUIRED)
# cpp-httplib serves the simulated API server, which the demo builds too. It
# has no static archive; only the simulators use it.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
if(LUMADM_STATIC)
  if(NOT LUMADM_CURL_PREFIX)
    message(FATAL_ERROR "LUMADM_STATIC needs LUMADM_CURL_PREFIX: the folder of a static libcurl (scripts/release builds one)")
  endif()
  set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
  set(OPENSSL_USE_STATIC_LIBS TRUE)
  set(ZLIB_USE_STATIC_LIBS TRUE)
  set(CURL_INCLUDE_DIR ${LUMADM_CURL_PREFIX}/include CACHE PATH "" FORCE)
  set(CURL_LIBRARY ${LUMADM_CURL_PREFIX}/lib/libcurl.a CACHE FILEPATH "" FORCE)
endif()
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
if(LUMADM_STATIC)
  # Debian's package configurations of fmt and yaml-cpp name only the shared
  # libraries: declare the header-only fmt and the static yaml-cpp instead.
  add_library(fmt::fmt INTERFACE IMPORTED)
  set_target_properties(fmt::fmt PROPERTIES INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY=1)
  find_library(LUMADM_YAML_CPP_ARCHIVE NAMES yaml-cpp REQUIRED)
  add_library(yaml-cpp STATIC IMPORTED)
  set_target_properties(yaml-cpp PROPERTIES IMPORTED_LOCATION ${LUMADM_YAML_CPP_ARCHIVE})
  # What the static libcurl itself needs.
  set_property(TARGET CURL::libcurl APPEND PROPERTY INTERFACE_LINK_LIBRARIES
               OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB Threads::Threads)
else()
  find_package(yaml-cpp REQUIRED)
  find_package(fmt REQUIRED)
endif()
if(LUMADM_TESTS)
  find_package(GTest REQUIRED)
endif()
if(LUMADM_BENCH)
  find_package(benchmark REQUIRED)
endif()
