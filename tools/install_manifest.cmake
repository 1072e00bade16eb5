# Every install rewrites the list of the files it installed, install_manifest.txt, in the build
# folder. Made by `sudo cmake --install`, root would own it and the owner's own later install
# (`--prefix ~/.local`) could not rewrite it. So an install as root hands the list to the build
# folder's owner before writing it: rewriting a file keeps its owner.
set(qs_manifest_owner [[
  if(CMAKE_INSTALL_COMPONENT)
    set(qs_manifest "@CMAKE_BINARY_DIR@/install_manifest_${CMAKE_INSTALL_COMPONENT}.txt")
  else()
    set(qs_manifest "@CMAKE_BINARY_DIR@/install_manifest.txt")
  endif()
  execute_process(COMMAND id -u OUTPUT_VARIABLE qs_uid OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(qs_uid STREQUAL "0" AND NOT IS_SYMLINK "${qs_manifest}")
    file(TOUCH "${qs_manifest}")
    execute_process(COMMAND chown "--reference=@CMAKE_BINARY_DIR@" "${qs_manifest}")
  endif()
]])
string(CONFIGURE "${qs_manifest_owner}" qs_manifest_owner @ONLY)
install(CODE "${qs_manifest_owner}")
