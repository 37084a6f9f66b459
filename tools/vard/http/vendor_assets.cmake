# The chart library that the live page draws with, installed from the npm
# registry by scripts/install-deps (tools/vard/http/vendor: package.json and
# the lock file that pins its version and integrity).  Sets
# vendor_page_assets to the files that vard serves beside its own (the
# library's script and style sheet, and its licence); stops the
# configuration when they are missing or are not the pinned version.
set(vendor_dir ${CMAKE_CURRENT_SOURCE_DIR}/vendor)
file(READ ${vendor_dir}/package-lock.json vendor_lock)
string(JSON uplot_pinned GET ${vendor_lock} packages node_modules/uplot version)
set(uplot_dir ${vendor_dir}/node_modules/uplot)
set(vendor_page_assets ${uplot_dir}/dist/uPlot.iife.min.js ${uplot_dir}/dist/uPlot.min.css)
set(uplot_installed "")
if(EXISTS ${uplot_dir}/package.json)
  file(READ ${uplot_dir}/package.json uplot_package)
  string(JSON uplot_installed ERROR_VARIABLE uplot_json_error GET ${uplot_package} version)
endif()
foreach(asset IN LISTS vendor_page_assets)
  if(NOT EXISTS ${asset})
    set(uplot_installed "")
  endif()
endforeach()
if(NOT uplot_installed STREQUAL uplot_pinned)
  if(uplot_installed STREQUAL "")
    set(uplot_found "is not installed")
  else()
    set(uplot_found "is version ${uplot_installed}")
  endif()
  message(FATAL_ERROR
    "The live page's chart library (uplot ${uplot_pinned} from npm) ${uplot_found} in "
    "${uplot_dir}: run scripts/install-deps (or scripts/install-web-deps for it alone), then "
    "configure again.")
endif()
# Its licence asks that its notice go with every copy: vard serves it too.
configure_file(${uplot_dir}/LICENSE ${CMAKE_CURRENT_BINARY_DIR}/uPlot.LICENSE.txt COPYONLY)
list(APPEND vendor_page_assets ${CMAKE_CURRENT_BINARY_DIR}/uPlot.LICENSE.txt)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${vendor_dir}/package-lock.json ${uplot_dir}/package.json)
