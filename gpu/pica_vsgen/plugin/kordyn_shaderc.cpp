// The shader compiler as a plugin of our own: Debian's libshaderc shared
// library cannot be opened at run time, so its static archives are linked in
// here with everything kept local, and only these ten entries are exported,
// each under our prefix. The generator opens this file beside the executable.
#include <shaderc/shaderc.h>

#define KD_EXPORT extern "C" __attribute__((visibility("default")))

KD_EXPORT shaderc_compiler_t kordyn_shaderc_compiler_initialize() { return shaderc_compiler_initialize(); }

KD_EXPORT shaderc_compile_options_t kordyn_shaderc_compile_options_initialize() {
    return shaderc_compile_options_initialize();
}

KD_EXPORT void kordyn_shaderc_compile_options_set_optimization_level(shaderc_compile_options_t options,
                                                                    shaderc_optimization_level level) {
    shaderc_compile_options_set_optimization_level(options, level);
}

KD_EXPORT void kordyn_shaderc_compile_options_set_target_env(shaderc_compile_options_t options,
                                                            shaderc_target_env target, uint32_t version) {
    shaderc_compile_options_set_target_env(options, target, version);
}

KD_EXPORT shaderc_compilation_result_t kordyn_shaderc_compile_into_spv(
    const shaderc_compiler_t compiler, const char *source, size_t size, shaderc_shader_kind kind,
    const char *file_name, const char *entry_point, const shaderc_compile_options_t options) {
    return shaderc_compile_into_spv(compiler, source, size, kind, file_name, entry_point, options);
}

KD_EXPORT size_t kordyn_shaderc_result_get_length(const shaderc_compilation_result_t result) {
    return shaderc_result_get_length(result);
}

KD_EXPORT const char *kordyn_shaderc_result_get_bytes(const shaderc_compilation_result_t result) {
    return shaderc_result_get_bytes(result);
}

KD_EXPORT shaderc_compilation_status
kordyn_shaderc_result_get_compilation_status(const shaderc_compilation_result_t result) {
    return shaderc_result_get_compilation_status(result);
}

KD_EXPORT const char *kordyn_shaderc_result_get_error_message(const shaderc_compilation_result_t result) {
    return shaderc_result_get_error_message(result);
}

KD_EXPORT void kordyn_shaderc_result_release(shaderc_compilation_result_t result) {
    shaderc_result_release(result);
}
