# embed_texts(<target> <namespace> FILES <file>...)
# Compiles each text file into the target as a `std::string_view` named after the file
# (non-identifier characters become '_'), declared in the generated header <target>_texts.h.
function(embed_texts target ns)
  cmake_parse_arguments(ARG "" "" "FILES" ${ARGN})
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/embedded)
  set(header ${out_dir}/${target}_texts.h)
  set(decls "")
  foreach(file IN LISTS ARG_FILES)
    get_filename_component(abs ${file} ABSOLUTE)
    get_filename_component(name ${file} NAME)
    string(MAKE_C_IDENTIFIER ${name} ident)
    set(cpp ${out_dir}/${target}_${ident}.cpp)
    add_custom_command(
      OUTPUT ${cpp}
      COMMAND ${CMAKE_COMMAND} -DINPUT=${abs} -DOUTPUT=${cpp} -DNAMESPACE=${ns} -DIDENT=${ident}
              -P ${PROJECT_SOURCE_DIR}/cmake/EmbedFile.cmake
      DEPENDS ${abs} ${PROJECT_SOURCE_DIR}/cmake/EmbedFile.cmake
      COMMENT "Embedding ${name}")
    target_sources(${target} PRIVATE ${cpp})
    string(APPEND decls "extern const std::string_view ${ident};\n")
  endforeach()
  file(MAKE_DIRECTORY ${out_dir})
  file(CONFIGURE OUTPUT ${header} CONTENT "#pragma once\n#include <string_view>\nnamespace ${ns} {\n${decls}}\n")
  target_include_directories(${target} PUBLIC ${out_dir})
endfunction()
