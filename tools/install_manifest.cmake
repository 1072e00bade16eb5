# Every install rewrites the list of the files it installed, install_manifest.txt, in the build
# folder. Made by `sudo cmake --install`, root would own it and the owner's own later install
# (`--prefix ~/.local`) could not rewrite it. So an install as root first has the build folder's
# owner put a new, empty list there, as that user: rewriting a file keeps its owner. Root never
# changes the owner of whatever is at that name, so a link put there (symbolic or hard, before
# the install or while it runs) cannot hand another file to the owner; the owner only removes
# the link, with the owner's own rights, and the file it pointed to stays as it was.
set(qs_manifest_owner [[
  if(CMAKE_INSTALL_COMPONENT)
    set(qs_manifest "install_manifest_${CMAKE_INSTALL_COMPONENT}.txt")
  else()
    set(qs_manifest "install_manifest.txt")
  endif()
  execute_process(COMMAND id -u OUTPUT_VARIABLE qs_uid OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND stat -c "%u:%g" "@CMAKE_BINARY_DIR@"
    OUTPUT_VARIABLE qs_owner OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(qs_uid STREQUAL "0" AND qs_owner MATCHES "^([0-9]+):([0-9]+)$"
     AND NOT CMAKE_MATCH_1 STREQUAL "0")
    # Run from inside the folder: the owner may not be allowed through the folders above it.
    execute_process(
      COMMAND setpriv --reuid=${CMAKE_MATCH_1} --regid=${CMAKE_MATCH_2} --clear-groups
        sh -c "rm -f -- \"$1\" && : >\"$1\"" sh "${qs_manifest}"
      WORKING_DIRECTORY "@CMAKE_BINARY_DIR@"
      RESULT_VARIABLE qs_result ERROR_VARIABLE qs_error ERROR_STRIP_TRAILING_WHITESPACE)
    if(NOT qs_result EQUAL 0)
      message(WARNING "could not give ${qs_manifest} to the build folder's owner: ${qs_error}")
    endif()
  endif()
]])
string(CONFIGURE "${qs_manifest_owner}" qs_manifest_owner @ONLY)
install(CODE "${qs_manifest_owner}")
