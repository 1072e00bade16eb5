# The embedded asset table: tools/asset_packer packs dist/ (and the 16 x 16 window icon) into a
# generated source, compiled into quenvar_assets, which quenvar_lib links.
add_executable(qs_asset_packer ${CMAKE_CURRENT_LIST_DIR}/asset_packer.cpp)
target_include_directories(qs_asset_packer PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(qs_asset_packer PRIVATE PkgConfig::BROTLI PkgConfig::SODIUM)

file(GLOB_RECURSE qs_dist_files CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/dist/*)
set(qs_window_icon ${CMAKE_SOURCE_DIR}/icons/16x16.rgba)
set(qs_asset_source ${CMAKE_BINARY_DIR}/generated/asset_table_data.cpp)
add_custom_command(
  OUTPUT ${qs_asset_source}
  COMMAND qs_asset_packer ${CMAKE_SOURCE_DIR}/dist ${qs_window_icon} ${qs_asset_source}
  DEPENDS qs_asset_packer ${qs_dist_files} ${qs_window_icon}
  COMMENT "Packing the embedded assets"
  VERBATIM)
add_library(quenvar_assets STATIC ${qs_asset_source})
target_include_directories(quenvar_assets PUBLIC ${CMAKE_SOURCE_DIR}/src)
