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
  set(builds)
  foreach(src ${ARGN})
    get_filename_component(file ${src} NAME)
    list(APPEND builds "${file}:${src}:vulkan1.1")
  endforeach()
  kordyn_embed_shader_builds(${target} ${table} ${builds})
endfunction()

# kordyn_embed_shader_builds(target table build...): each build is
# "name:source:target-env[:define[,define...]]", one source giving several
# modules (other Vulkan versions, variants by defines); looked up by name in
# the table.
function(kordyn_embed_shader_builds target table)
  set(out_dir ${CMAKE_BINARY_DIR}/shaders/${table})
  set(spvs)
  set(srcs)
  set(names)
  foreach(build ${ARGN})
    string(REPLACE ":" ";" parts "${build}")
    list(GET parts 0 name)
    list(GET parts 1 src)
    list(GET parts 2 env)
    set(defs)
    list(LENGTH parts n)
    if(n GREATER 3)
      list(GET parts 3 def)
      string(REPLACE "," ";" def_list "${def}")
      foreach(d ${def_list})
        list(APPEND defs -D${d})
      endforeach()
    endif()
    get_filename_component(abs ${src} ABSOLUTE)
    set(spv ${out_dir}/${name}.spv)
    add_custom_command(OUTPUT ${spv}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${out_dir}
      COMMAND ${KORDYN_GLSLANG} -V --target-env ${env} ${defs} --quiet -o ${spv} ${abs}
      COMMAND ${KORDYN_SPIRV_VAL} --target-env ${env} ${spv}
      DEPENDS ${abs}
      COMMENT "SPIR-V ${name}" VERBATIM)
    list(APPEND spvs ${spv})
    list(APPEND srcs ${abs})
    list(APPEND names ${name})
  endforeach()
  set(cpp ${out_dir}/${table}.cpp)
  string(REPLACE ";" "|" srcs_arg "${srcs}")
  string(REPLACE ";" "|" spvs_arg "${spvs}")
  string(REPLACE ";" "|" names_arg "${names}")
  list(REMOVE_DUPLICATES srcs)
  add_custom_command(OUTPUT ${cpp}
    COMMAND ${CMAKE_COMMAND} -DOUT=${cpp} -DTABLE=${table} "-DSOURCES=${srcs_arg}" "-DSPIRV=${spvs_arg}"
            "-DNAMES=${names_arg}" -P ${KORDYN_EMBED_SHADERS_SCRIPT}
    DEPENDS ${srcs} ${spvs} ${KORDYN_EMBED_SHADERS_SCRIPT}
    COMMENT "Embedding shaders ${table}" VERBATIM)
  target_sources(${target} PRIVATE ${cpp})
endfunction()

# kordyn_embed_pica_vk_shaders(target root): the Vulkan PICA renderer's modules,
# the table pica_vk_shader: SPIR-V 1.6 for the default mode, 1.3
# for the Vulkan 1.1 mode; the flat-colour shader is 1.3 in both. Only the
# default mode's ubershader demotes a fragment its alpha test drops: 1.1
# devices need not offer demote-to-helper.
function(kordyn_embed_pica_vk_shaders target root)
  set(dir ${root}/renderers/pica_vk/shaders)
  kordyn_embed_shader_builds(${target} pica_vk_shader
    "pica_pass.vert:${dir}/pica_pass.vert:vulkan1.3"
    "pica_pass.vert.vk11:${dir}/pica_pass.vert:vulkan1.1"
    "pica_interp.vert:${dir}/pica_interp.vert:vulkan1.3"
    "pica_interp.vert.vk11:${dir}/pica_interp.vert:vulkan1.1"
    "pica_uber.frag:${dir}/pica_uber.frag:vulkan1.3:DEMOTE_TO_HELPER"
    "pica_uber.frag.vk11:${dir}/pica_uber.frag:vulkan1.1"
    "pica_uber_nofd.frag:${dir}/pica_uber.frag:vulkan1.3:NO_FRAG_DEPTH,DEMOTE_TO_HELPER"
    "pica_uber_nofd.frag.vk11:${dir}/pica_uber.frag:vulkan1.1:NO_FRAG_DEPTH"
    "pica_flat.frag:${dir}/pica_flat.frag:vulkan1.1")
endfunction()
