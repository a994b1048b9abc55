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
# Rewritten only when the text changes, so an unchanged tree does not rebuild.
function(write_if_changed path text)
  set(old "")
  if(EXISTS ${path})
    file(READ ${path} old)
  endif()
  if(NOT old STREQUAL text)
    file(WRITE ${path} "${text}")
  endif()
endfunction()
write_if_changed(${OUT_HEADER} "${header}")
write_if_changed(${OUT_FINGERPRINT} "${fingerprint}\n")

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
if(OUT_VSGEN_HEADER)
  write_if_changed(${OUT_VSGEN_HEADER} "${vsgen_header}")
endif()
