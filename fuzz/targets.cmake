# The fuzz targets, their sources and what they link.  Included by
# fuzz/CMakeLists.txt, which makes libFuzzer programs of them, and by
# tests/faults/CMakeLists.txt, which makes programs that replay the seed
# corpus and the regression inputs with any compiler, in every test build.
set(VARSTORE_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})

set(VARSTORE_FUZZ_TARGETS var_file value_text rpc_request settings_ini)
# The remote-call module's own sources, built into the program, and the
# settings module's.
file(GLOB_RECURSE VARSTORE_FUZZ_RPC_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/modules/rpc/*.cpp)
file(GLOB VARSTORE_FUZZ_SETTINGS_SOURCES CONFIGURE_DEPENDS
     ${PROJECT_SOURCE_DIR}/modules/settings/*.cpp)

# varstore_fuzz_program(<executable> <target> [<more sources>...]): the
# program of one fuzz target (<target>_fuzzer.cpp) without a main function;
# libFuzzer's or replay_main.cpp is added by the caller.
function(varstore_fuzz_program exe target)
  add_executable(${exe} ${VARSTORE_FUZZ_DIR}/${target}_fuzzer.cpp
                        ${VARSTORE_FUZZ_DIR}/fuzz_support.cpp ${ARGN})
  target_include_directories(${exe} PRIVATE ${VARSTORE_FUZZ_DIR})
  target_link_libraries(${exe} PRIVATE varstore_core)
  if(target STREQUAL "rpc_request")
    target_sources(${exe} PRIVATE ${VARSTORE_FUZZ_RPC_SOURCES})
    target_include_directories(${exe} PRIVATE ${PROJECT_SOURCE_DIR}/modules/rpc)
    target_link_libraries(${exe} PRIVATE PkgConfig::ZMQ Threads::Threads)
  elseif(target STREQUAL "settings_ini")
    target_sources(${exe} PRIVATE ${VARSTORE_FUZZ_SETTINGS_SOURCES})
    target_include_directories(${exe} PRIVATE ${PROJECT_SOURCE_DIR}/modules/settings)
    target_link_libraries(${exe} PRIVATE PkgConfig::INIH Threads::Threads)
  endif()
endfunction()
