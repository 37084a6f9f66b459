# varstore_module(<target> MAP <version script> SOURCES <file>...)
#
# A companion module: a shared library named lib<target>.so, the name the
# library dlopens (companion.h), that exports just the entries of its
# version script and builds with hidden visibility otherwise.  Every symbol
# it uses must be resolved when it is linked (--no-undefined), so that a
# missing library shows at build time and not as a module that fails to
# load; sanitizer builds leave that check out, since the sanitizer's runtime
# is only found once the module is loaded into a sanitized process.
function(varstore_module target)
  cmake_parse_arguments(M "" "MAP" "SOURCES" ${ARGN})
  if(NOT M_MAP OR NOT M_SOURCES)
    message(FATAL_ERROR "varstore_module(${target}) needs MAP and SOURCES")
  endif()
  add_library(${target} SHARED ${M_SOURCES})
  set_target_properties(${target} PROPERTIES
    PREFIX "lib"
    OUTPUT_NAME ${target}
    CXX_VISIBILITY_PRESET hidden
    C_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LINK_DEPENDS ${M_MAP})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/include)
  target_link_options(${target} PRIVATE "LINKER:--version-script=${M_MAP}")
  if(NOT VARSTORE_SANITIZE)
    target_link_options(${target} PRIVATE "LINKER:--no-undefined")
  endif()
endfunction()
