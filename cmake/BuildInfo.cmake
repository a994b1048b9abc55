# Version, revision, build date and the build fingerprint that a native module
# must carry. The fingerprint follows the module interface header, so a module
# built against another layout is refused.
set(KORDYN_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${KORDYN_GENERATED_DIR})

add_custom_target(kordyn_build_info
  COMMAND ${CMAKE_COMMAND}
          -DSOURCE_DIR=${CMAKE_SOURCE_DIR}
          -DOUT_HEADER=${KORDYN_GENERATED_DIR}/kordyn_build.h
          -DOUT_FINGERPRINT=${CMAKE_BINARY_DIR}/kordyn-fingerprint.txt
          -DOUT_VSGEN_HEADER=${KORDYN_GENERATED_DIR}/vsgen_digest.h
          -DVERSION=${PROJECT_VERSION}
          -P ${CMAKE_SOURCE_DIR}/cmake/WriteBuildInfo.cmake
  BYPRODUCTS ${KORDYN_GENERATED_DIR}/kordyn_build.h ${CMAKE_BINARY_DIR}/kordyn-fingerprint.txt
             ${KORDYN_GENERATED_DIR}/vsgen_digest.h
  COMMENT "Build info")
