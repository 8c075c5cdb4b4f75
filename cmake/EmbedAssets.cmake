# Turns the files under assets/ into one generated source: a table of path -> bytes,
# so the program never reads its built-in files from disk at run time.
function(vek_embed_assets output root files)
  set(_script ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/embed_assets_run.cmake)
  set(_deps)
  foreach(f IN LISTS files)
    list(APPEND _deps ${root}/${f})
  endforeach()
  string(REPLACE ";" "|" _files_arg "${files}")
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DROOT=${root} -DOUTPUT=${output} "-DFILES=${_files_arg}" -P ${_script}
    DEPENDS ${_deps} ${_script}
    COMMENT "Embedding built-in files"
    VERBATIM)
endfunction()
