# kz_add_private_module(<target> OUTPUT_NAME <name> HOST <library> SOURCES <files...> LIBS <libs...>)
#
# A module of the private library folder (<build>/lib/kelmozib/lib<name>.so) that <library>
# loads on first use, by absolute path: only its entry symbol is visible, every symbol it uses
# must be resolved when it is linked, and building <library> builds the module too. It links
# nothing of ours; the sources see the folder's own include/ (for the table of functions the
# two sides share).
function(kz_add_private_module target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "OUTPUT_NAME;HOST" "SOURCES;LIBS")
  add_library(${target} MODULE ${arg_SOURCES})
  target_include_directories(${target} PRIVATE include)
  target_link_libraries(${target} PRIVATE ${arg_LIBS})
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${arg_OUTPUT_NAME}
    LIBRARY_OUTPUT_DIRECTORY "${KZ_PRIVATE_LIB_DIR}"
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  if(NOT KZ_SANITIZE)
    target_link_options(${target} PRIVATE "LINKER:--no-undefined")
  endif()
  add_dependencies(${arg_HOST} ${target})
endfunction()
