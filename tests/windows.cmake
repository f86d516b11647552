# The tests of the Windows build, run under Wine in a prefix of their own in the build tree: the
# win32 backend of src/os against the real Windows facilities Wine provides, and the portable logic
# (stores, YAML, parsing, configuration, the command table) compiled for Windows. Paths handed to
# the tests name the build tree through Wine's drive Z:, which maps the Linux root.
set(QV_WINEPREFIX ${CMAKE_BINARY_DIR}/wine)
# The emulator CTest and the test discovery start each program with: Wine in this tree's prefix.
set(QV_WINE_RUN ${CMAKE_BINARY_DIR}/wine-run)
file(WRITE ${QV_WINE_RUN} "#!/bin/sh\nWINEPREFIX='${QV_WINEPREFIX}' exec '${CMAKE_CURRENT_SOURCE_DIR}/win32/wine_run.sh' \"$@\"\n")
file(CHMOD ${QV_WINE_RUN} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
     WORLD_READ WORLD_EXECUTE)

function(qv_win_test name)
  cmake_parse_arguments(QT "" "LOCK" "" ${ARGN})
  add_executable(${name} ${QT_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE qv_app qv_testlib GTest::gtest GTest::gmock)
  target_compile_options(${name} PRIVATE -Wno-missing-field-initializers)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${QV_RUNTIME_DIR}
                        CROSSCOMPILING_EMULATOR ${QV_WINE_RUN})
  set(props TIMEOUT 300)
  if(QT_LOCK)
    list(APPEND props RESOURCE_LOCK ${QT_LOCK})
  endif()
  gtest_discover_tests(${name} TEST_PREFIX "win.${name}." DISCOVERY_TIMEOUT 120
                       DISCOVERY_MODE PRE_TEST PROPERTIES ${props})
endfunction()

add_library(qv_testlib STATIC common/test_env.cpp common/gtest_main.cpp)
target_link_libraries(qv_testlib PUBLIC qv_base GTest::gtest)
target_include_directories(qv_testlib PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_definitions(qv_testlib PUBLIC QV_TEST_DATA_DIR="Z:${CMAKE_CURRENT_SOURCE_DIR}/data"
                           QV_RUNTIME_DIR="Z:${QV_RUNTIME_DIR}" QV_SOURCE_DIR="Z:${CMAKE_SOURCE_DIR}"
                           QV_PROGRAM_FILE="$<TARGET_FILE_NAME:quillvane>")

# A child for the process tests: prints the arguments it was given, or waits.
add_executable(qv_child os/win32/child.cpp)
target_link_options(qv_child PRIVATE -municode)
target_link_libraries(qv_child PRIVATE qv_base)
set_target_properties(qv_child PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${QV_RUNTIME_DIR})

# Microsoft Edge's stand-in for the tray test: it notes each start's arguments.
add_executable(qv_fake_edge win32/fake_edge.cpp)
target_link_options(qv_fake_edge PRIVATE -municode)
target_link_libraries(qv_fake_edge PRIVATE qv_base)
set_target_properties(qv_fake_edge PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${QV_RUNTIME_DIR})

# The win32 backend. The registry and the system proxy are the prefix's own, shared by the tests.
qv_win_test(win_os_test os/win32/os_win_test.cpp os/crypto_test.cpp LOCK wine_registry)
add_dependencies(win_os_test qv_child)
# The portable logic, as on Linux.
qv_win_test(win_common_test common/yaml_test.cpp common/base64_test.cpp common/json_test.cpp common/text_test.cpp)
qv_win_test(win_logic_test shell/log_test.cpp shell/settings_test.cpp subs/content_test.cpp main/commands_test.cpp
            host/assets_test.cpp host/guard_test.cpp host/window_test.cpp host/setup_test.cpp)
# The configuration the program writes for the core, checked by the stand-in core itself.
qv_win_test(win_config_test core/config_test.cpp win32/rig_config.cpp)
target_include_directories(win_config_test PRIVATE rig core ${CMAKE_SOURCE_DIR}/tools/testpeers)
target_compile_definitions(win_config_test PRIVATE QV_MINICORE_EXE="Z:${QV_CORE_DIR}/mihomo.exe")
add_dependencies(win_config_test minicore)

# The executable itself, read on this machine: its resources and what it imports.
add_test(NAME win.resources COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/win32/check_exe.sh $<TARGET_FILE:quillvane>
                                    ${CMAKE_SOURCE_DIR}/icons)
# The program under Wine, headless, in a network namespace of its own (its core takes the fixed ports).
add_test(NAME win.program COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/common/in_netns.sh ${CMAKE_CURRENT_SOURCE_DIR}/win32/program_test.sh
                                  ${QV_RUNTIME_DIR} ${CMAKE_BINARY_DIR}/wine-program)
set_tests_properties(win.program PROPERTIES TIMEOUT 300 RESOURCE_LOCK core_ports)
# The tray icon in Wine's notification area on a virtual display, clicked; the pages it opens in Edge.
add_test(NAME win.tray COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/common/in_netns.sh ${CMAKE_CURRENT_SOURCE_DIR}/win32/tray_test.sh
                               ${QV_RUNTIME_DIR} ${CMAKE_BINARY_DIR}/wine-tray)
set_tests_properties(win.tray PROPERTIES TIMEOUT 300 RESOURCE_LOCK core_ports)
