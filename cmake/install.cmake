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
  foreach(h client.h client.hpp history.h history.hpp)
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

# pkg-config files, written when installing so that they hold the prefix
# installed to (also one given with cmake --install --prefix), in plain
# form: no lib/pkgconfig/../.. in the paths they give out.
foreach(pc varstore varstore-client)
  install(CODE "
    set(VARSTORE_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    set(CMAKE_INSTALL_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
    set(CMAKE_INSTALL_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
    set(PROJECT_VERSION \"${PROJECT_VERSION}\")
    configure_file(\"${PROJECT_SOURCE_DIR}/cmake/${pc}.pc.in\" \"${CMAKE_BINARY_DIR}/install/${pc}.pc\" @ONLY)
    file(INSTALL \"${CMAKE_BINARY_DIR}/install/${pc}.pc\"
         DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\")")
endforeach()

# The systemd unit, with vard's path under the prefix installed to.
install(CODE "
  file(READ \"${PROJECT_SOURCE_DIR}/contrib/vard.service\" unit)
  string(REPLACE \"/usr/local/bin/vard\" \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/vard\" unit \"\${unit}\")
  file(WRITE \"${CMAKE_BINARY_DIR}/install/vard.service\" \"\${unit}\")
  file(INSTALL \"${CMAKE_BINARY_DIR}/install/vard.service\"
       DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\")")

# Bash completion for varctl, and the Python client.
install(FILES contrib/varctl.bash-completion DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME varctl)
set(VARSTORE_PYTHON_DIR "lib/python3/dist-packages" CACHE STRING
    "Folder below the prefix for the Python client module")
install(FILES python/varstore_client.py python/varstore_transfer.py DESTINATION ${VARSTORE_PYTHON_DIR})

# Man pages of vard and varctl, made from their --help with help2man.
find_program(HELP2MAN help2man)
if(HELP2MAN)
  foreach(tool vard varctl)
    if(TARGET ${tool})
      add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/man/${tool}.1
        COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
        COMMAND ${HELP2MAN} --no-info --no-discard-stderr --output=${CMAKE_BINARY_DIR}/man/${tool}.1
                $<TARGET_FILE:${tool}>
        DEPENDS ${tool}
        COMMENT "Man page of ${tool}")
      list(APPEND VARSTORE_MAN_PAGES ${CMAKE_BINARY_DIR}/man/${tool}.1)
    endif()
  endforeach()
  add_custom_target(man-pages ALL DEPENDS ${VARSTORE_MAN_PAGES})
  install(FILES ${VARSTORE_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  message(STATUS "help2man not found: no man pages (apt-get install help2man)")
endif()
