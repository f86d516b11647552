# The Windows resources of the program: icon group 32512 from the icons in icons/ (each size kept as
# PNG), the manifest and the version block, compiled with windres into the executable.
find_program(QV_ICOTOOL icotool REQUIRED)
enable_language(RC)

function(qv_windows_resources target)
  set(out ${CMAKE_BINARY_DIR}/generated/win32)
  set(QV_ICON_FILE ${out}/quillvane.ico)
  set(QV_MANIFEST_FILE ${CMAKE_SOURCE_DIR}/src/main/win32/quillvane.manifest)
  set(pngs)
  set(raw_args)
  foreach(size 16 24 32 48 64 256)
    list(APPEND pngs ${CMAKE_SOURCE_DIR}/icons/quillvane-${size}.png)
    list(APPEND raw_args --raw=${CMAKE_SOURCE_DIR}/icons/quillvane-${size}.png)
  endforeach()
  add_custom_command(OUTPUT ${QV_ICON_FILE}
                     COMMAND ${QV_ICOTOOL} -c -o ${QV_ICON_FILE} ${raw_args}
                     DEPENDS ${pngs}
                     COMMENT "Program icon from icons/"
                     VERBATIM)
  configure_file(${CMAKE_SOURCE_DIR}/src/main/win32/quillvane.rc.in ${out}/quillvane.rc @ONLY)
  target_sources(${target} PRIVATE ${out}/quillvane.rc)
  set_source_files_properties(${out}/quillvane.rc PROPERTIES OBJECT_DEPENDS "${QV_ICON_FILE};${QV_MANIFEST_FILE}")
endfunction()
