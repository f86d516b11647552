# The libraries scripts/build-windows builds for MinGW-w64 into QV_WIN_DEPS, each behind the same
# qv_dep_* target as on Linux. Everything is linked statically, so the program is one executable
# that needs only Windows' own DLLs.
if(NOT QV_WIN_DEPS)
  message(FATAL_ERROR "QV_WIN_DEPS is not set: build for Windows with scripts/build-windows")
endif()
set(deps_include ${QV_WIN_DEPS}/include)
set(deps_lib ${QV_WIN_DEPS}/lib)

function(qv_win_dep name)
  cmake_parse_arguments(D "" "" "LIBS;DEFINES;SYSTEM" ${ARGN})
  add_library(${name} INTERFACE)
  target_include_directories(${name} SYSTEM INTERFACE ${deps_include})
  foreach(lib ${D_LIBS})
    if(NOT EXISTS ${deps_lib}/${lib})
      message(FATAL_ERROR "${deps_lib}/${lib} is missing: run scripts/build-windows")
    endif()
    target_link_libraries(${name} INTERFACE ${deps_lib}/${lib})
  endforeach()
  target_link_libraries(${name} INTERFACE ${D_SYSTEM})
  target_compile_definitions(${name} INTERFACE ${D_DEFINES})
endfunction()

qv_win_dep(qv_dep_json)
qv_win_dep(qv_dep_fmt DEFINES FMT_HEADER_ONLY)
qv_win_dep(qv_dep_yaml LIBS libyaml.a DEFINES YAML_DECLARE_STATIC)
qv_win_dep(qv_dep_brotli LIBS libbrotlidec-static.a libbrotlienc-static.a libbrotlicommon-static.a)
qv_win_dep(qv_dep_curl LIBS libcurl.a DEFINES CURL_STATICLIB SYSTEM ws2_32 crypt32 bcrypt secur32 advapi32)
# The page server speaks plain HTTP on loopback: no TLS in it.
qv_win_dep(qv_dep_httplib SYSTEM ws2_32)
add_library(qv_dep_crypto INTERFACE)
add_library(qv_dep_system INTERFACE)
target_link_libraries(qv_dep_system INTERFACE ws2_32 mswsock iphlpapi bcrypt crypt32 wininet advapi32 shell32 user32 psapi)
# Windows 10 is the oldest system served: its calls (GetSystemTimePreciseAsFileTime and friends).
# gmtime_r and friends come with the POSIX thread-safe functions of the MinGW runtime.
target_compile_definitions(qv_dep_system INTERFACE _WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE
                           WIN32_LEAN_AND_MEAN NOMINMAX _POSIX_THREAD_SAFE_FUNCTIONS=200112L)
# One executable without the MinGW runtime DLLs beside it.
add_link_options(-static)

set(GTEST_ROOT ${QV_WIN_DEPS})
