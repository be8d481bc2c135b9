# Build information for `lumadm version`: the version and commit come from git
# at build time (not at configure time, so a new commit or tag is picked up by
# the next build), the compiler and the kind of link from the configuration.
# The header is rewritten only when something in it changes, so an unchanged
# checkout rebuilds nothing.
set(LUMADM_GENERATED_DIR ${PROJECT_BINARY_DIR}/generated)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(LUMADM_COMPILER "g++ ${CMAKE_CXX_COMPILER_VERSION}")
elseif(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(LUMADM_COMPILER "clang++ ${CMAKE_CXX_COMPILER_VERSION}")
else()
  set(LUMADM_COMPILER "${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION}")
endif()
if(LUMADM_STATIC)
  set(LUMADM_STATIC_BUILD true)
else()
  set(LUMADM_STATIC_BUILD false)
endif()
add_custom_target(lumadm_version_info
  COMMAND ${CMAKE_COMMAND}
          -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
          -DOUTPUT=${LUMADM_GENERATED_DIR}/version_info.h
          -DBASE_VERSION=${PROJECT_VERSION}
          "-DCOMPILER=${LUMADM_COMPILER}"
          -DSTATIC_BUILD=${LUMADM_STATIC_BUILD}
          -P ${PROJECT_SOURCE_DIR}/cmake/VersionInfo.cmake
  BYPRODUCTS ${LUMADM_GENERATED_DIR}/version_info.h
  COMMENT "Reading the version from git"
  VERBATIM)

# lumadm_use_version_info(<target>): <target> includes "version_info.h".
function(lumadm_use_version_info target)
  add_dependencies(${target} lumadm_version_info)
  target_include_directories(${target} PRIVATE ${LUMADM_GENERATED_DIR})
endfunction()
