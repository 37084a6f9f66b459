# Installs BUILD_DIR into PREFIX and checks the packaging: pkg-config files
# with plain paths, the systemd unit pointing at the installed vard, bash
# completion, the Python client and, when help2man was found, man pages.
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${rc}")
endif()

foreach(pc varstore varstore-client)
  set(file ${PREFIX}/${LIBDIR}/pkgconfig/${pc}.pc)
  if(NOT EXISTS ${file})
    message(FATAL_ERROR "${pc}.pc is not installed")
  endif()
  file(READ ${file} text)
  if(NOT text MATCHES "prefix=${PREFIX}\n" OR text MATCHES "\\.\\.")
    message(FATAL_ERROR "${pc}.pc does not name the prefix plainly:\n${text}")
  endif()
endforeach()

file(READ ${PREFIX}/lib/systemd/system/vard.service unit)
if(NOT unit MATCHES "ExecStart=${PREFIX}/bin/vard")
  message(FATAL_ERROR "the unit does not start the installed vard:\n${unit}")
endif()

foreach(path share/bash-completion/completions/varctl lib/python3/dist-packages/varstore_client.py
             bin/vard bin/varctl bin/varstore-rpc-keygen)
  if(NOT EXISTS ${PREFIX}/${path})
    message(FATAL_ERROR "${path} is not installed")
  endif()
endforeach()

if(EXISTS ${BUILD_DIR}/man)
  foreach(tool vard varctl)
    file(READ ${PREFIX}/${MANDIR}/man1/${tool}.1 page)
    string(FIND "${page}" "endpoint" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "the man page of ${tool} lacks its flags")
    endif()
  endforeach()
endif()
file(REMOVE_RECURSE ${PREFIX})
