# The notice text's bitmap font: a host tool of ours rasterises DejaVu Sans
# with stb_truetype at build time into a source of byte tables.
set(KORDYN_GLYPH_TOOL_SOURCE ${CMAKE_CURRENT_LIST_DIR}/../tools/glyphs/glyph_maker.cpp)
find_file(KORDYN_GLYPH_FONT DejaVuSans.ttf PATHS /usr/share/fonts/truetype/dejavu REQUIRED NO_DEFAULT_PATH)
find_path(KORDYN_STB_DIR stb/stb_truetype.h REQUIRED)

# kordyn_embed_glyphs(target) gives the tables video_font_cells_1 .. _4.
function(kordyn_embed_glyphs target)
  if(NOT TARGET kordyn_glyph_maker)
    add_executable(kordyn_glyph_maker ${KORDYN_GLYPH_TOOL_SOURCE})
    target_include_directories(kordyn_glyph_maker PRIVATE ${KORDYN_STB_DIR})
    # A plain host tool: no sanitizer or warning flags of the build it serves.
    set_target_properties(kordyn_glyph_maker PROPERTIES COMPILE_OPTIONS "-w" LINK_OPTIONS "")
  endif()
  set(out ${CMAKE_BINARY_DIR}/generated/video_font_cells.cpp)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
    COMMAND kordyn_glyph_maker ${KORDYN_GLYPH_FONT} ${out}
    DEPENDS kordyn_glyph_maker ${KORDYN_GLYPH_FONT}
    COMMENT "Rasterising the notice font" VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
