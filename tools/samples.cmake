# The engine's samples: dist/samples/*.ogg compiled into the program as byte arrays.
# The sounds themselves come from quenvar_sample_gen (run by hand; its output is committed).
add_executable(quenvar_sample_gen ${CMAKE_CURRENT_LIST_DIR}/sample_gen.cpp)
target_link_libraries(quenvar_sample_gen PRIVATE PkgConfig::VORBIS)

add_executable(quenvar_embed_samples ${CMAKE_CURRENT_LIST_DIR}/embed_samples.cpp)

set(qs_sample_names drum-kick drum-snare drum-hat-closed drum-hat-open
    bell-C4 bell-D4 bell-E4 bell-F4 choir-Cmaj)
set(qs_sample_args)
set(qs_sample_files)
foreach(name ${qs_sample_names})
  set(file ${CMAKE_SOURCE_DIR}/dist/samples/${name}.ogg)
  list(APPEND qs_sample_args "${name}=${file}")
  list(APPEND qs_sample_files ${file})
endforeach()
set(qs_sample_source ${CMAKE_CURRENT_BINARY_DIR}/sample_files.cpp)
add_custom_command(OUTPUT ${qs_sample_source}
  COMMAND quenvar_embed_samples ${qs_sample_source} ${qs_sample_args}
  DEPENDS quenvar_embed_samples ${qs_sample_files}
  COMMENT "Compiling the sample files into the engine")
add_library(quenvar_samples STATIC ${qs_sample_source})
target_include_directories(quenvar_samples PRIVATE ${CMAKE_SOURCE_DIR}/src)
