# Run as a script at every build; rewrites its outputs only when they change,
# so an unchanged tree does not rebuild.
find_package(Git QUIET)
set(revision "unknown")
if(GIT_FOUND AND EXISTS ${SOURCE_DIR}/.git)
  execute_process(COMMAND ${GIT_EXECUTABLE} describe --always --dirty
                  WORKING_DIRECTORY ${SOURCE_DIR}
                  OUTPUT_VARIABLE git_out OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE git_rc ERROR_QUIET)
  if(git_rc EQUAL 0 AND NOT git_out STREQUAL "")
    set(revision "${git_out}")
  endif()
endif()
string(TIMESTAMP build_date "%Y-%m-%d" UTC)

file(READ ${SOURCE_DIR}/native/kd_abi.h abi_text)
string(SHA256 fingerprint "kordyn-module-abi:${abi_text}")

set(header "/* Generated at build time. */
#ifndef KORDYN_BUILD_H
#define KORDYN_BUILD_H
#define KD_BUILD_VERSION \"${VERSION}\"
#define KD_BUILD_REVISION \"${revision}\"
#define KD_BUILD_DATE \"${build_date}\"
#define KD_BUILD_FINGERPRINT \"${fingerprint}\"
#endif
")
set(old_header "")
if(EXISTS ${OUT_HEADER})
  file(READ ${OUT_HEADER} old_header)
endif()
if(NOT old_header STREQUAL header)
  file(WRITE ${OUT_HEADER} "${header}")
endif()
set(old_fp "")
if(EXISTS ${OUT_FINGERPRINT})
  file(READ ${OUT_FINGERPRINT} old_fp)
endif()
if(NOT old_fp STREQUAL "${fingerprint}\n")
  file(WRITE ${OUT_FINGERPRINT} "${fingerprint}\n")
endif()

# The shader generator's digest: its own sources, so stored SPIR-V made by
# another version of it is no longer taken.
file(GLOB vsgen_sources ${SOURCE_DIR}/gpu/pica_vsgen/*.cpp ${SOURCE_DIR}/gpu/pica_vsgen/*.h)
list(SORT vsgen_sources)
set(vsgen_text "kordyn-vsgen")
foreach(f ${vsgen_sources})
  get_filename_component(fname ${f} NAME)
  file(SHA256 ${f} fsum)
  string(APPEND vsgen_text ":${fname}=${fsum}")
endforeach()
string(SHA256 vsgen_digest "${vsgen_text}")
set(vsgen_header "/* Generated at build time. */
#ifndef KORDYN_VSGEN_DIGEST_H
#define KORDYN_VSGEN_DIGEST_H
#define KD_VSGEN_DIGEST \"${vsgen_digest}\"
#endif
")
set(old_vsgen "")
if(EXISTS ${OUT_VSGEN_HEADER})
  file(READ ${OUT_VSGEN_HEADER} old_vsgen)
endif()
if(NOT old_vsgen STREQUAL vsgen_header)
  file(WRITE ${OUT_VSGEN_HEADER} "${vsgen_header}")
endif()
