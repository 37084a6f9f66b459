# Installation: the library, its modules beside it, the headers, a CMake
# package and a pkg-config file.
include(CMakePackageConfigHelpers)

install(TARGETS varstore EXPORT varstoreTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES include/varstore/varstore.h include/varstore/companion.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/varstore)
foreach(t varstore-trace varstore-settings varstore-rpc)
  if(TARGET ${t})
    install(TARGETS ${t} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  endif()
endforeach()
if(TARGET varstore-client)
  install(TARGETS varstore-client EXPORT varstoreTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  foreach(h client.h client.hpp)
    if(EXISTS ${PROJECT_SOURCE_DIR}/include/varstore/${h})
      install(FILES include/varstore/${h} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/varstore)
    endif()
  endforeach()
endif()
foreach(t vard varctl)
  if(TARGET ${t})
    install(TARGETS ${t} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

install(EXPORT varstoreTargets NAMESPACE varstore::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/varstore)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/varstoreConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
file(WRITE ${CMAKE_BINARY_DIR}/varstoreConfig.cmake
  "include(\${CMAKE_CURRENT_LIST_DIR}/varstoreTargets.cmake)\n")
install(FILES ${CMAKE_BINARY_DIR}/varstoreConfig.cmake ${CMAKE_BINARY_DIR}/varstoreConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/varstore)

# The prefix as seen from the pkg-config folder, so that the file holds
# wherever the tree is installed.
file(RELATIVE_PATH VARSTORE_PC_UP "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
string(REGEX REPLACE "/$" "" VARSTORE_PC_UP "${VARSTORE_PC_UP}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/varstore.pc.in ${CMAKE_BINARY_DIR}/varstore.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/varstore.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
