# Presentation and renderer shaders: each stage is one GLSL source. For
# Vulkan it becomes SPIR-V 1.3 (glslang defines VULKAN), checked by
# spirv-val; for OpenGL the text itself is kept. Both go into the target.
find_program(KORDYN_GLSLANG glslangValidator REQUIRED)
find_program(KORDYN_SPIRV_VAL spirv-val REQUIRED)
# Beside this file, whichever project includes it (the fuzz build too).
set(KORDYN_EMBED_SHADERS_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/EmbedShaders.cmake)

# kordyn_embed_shaders(target table_name source...) gives the function
#   const EmbeddedShader *<table_name>(const char *file_name);
function(kordyn_embed_shaders target table)
  set(out_dir ${CMAKE_BINARY_DIR}/shaders/${table})
  set(spvs)
  set(srcs)
  foreach(src ${ARGN})
    get_filename_component(abs ${src} ABSOLUTE)
    get_filename_component(file ${src} NAME)
    set(spv ${out_dir}/${file}.spv)
    add_custom_command(OUTPUT ${spv}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${out_dir}
      COMMAND ${KORDYN_GLSLANG} -V --target-env vulkan1.1 --quiet -o ${spv} ${abs}
      COMMAND ${KORDYN_SPIRV_VAL} --target-env vulkan1.1 ${spv}
      DEPENDS ${abs}
      COMMENT "SPIR-V ${file}" VERBATIM)
    list(APPEND spvs ${spv})
    list(APPEND srcs ${abs})
  endforeach()
  set(cpp ${out_dir}/${table}.cpp)
  string(REPLACE ";" "|" srcs_arg "${srcs}")
  string(REPLACE ";" "|" spvs_arg "${spvs}")
  add_custom_command(OUTPUT ${cpp}
    COMMAND ${CMAKE_COMMAND} -DOUT=${cpp} -DTABLE=${table} "-DSOURCES=${srcs_arg}" "-DSPIRV=${spvs_arg}"
            -P ${KORDYN_EMBED_SHADERS_SCRIPT}
    DEPENDS ${srcs} ${spvs} ${KORDYN_EMBED_SHADERS_SCRIPT}
    COMMENT "Embedding shaders ${table}" VERBATIM)
  target_sources(${target} PRIVATE ${cpp})
endfunction()
