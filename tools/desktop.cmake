# Desktop integration installed by `cmake --install`: the desktop entry and the hicolor icons,
# all rendered from icons/icon.mvg by icons/make-icons.sh.
include(GNUInstallDirs)
install(FILES ${CMAKE_SOURCE_DIR}/icons/quenvar-synth.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
foreach(size 16 32 48 128 256)
  if(size EQUAL 128)
    set(png ${CMAKE_SOURCE_DIR}/icons/128x128.png)
  elseif(size EQUAL 256)
    set(png ${CMAKE_SOURCE_DIR}/icons/128x128@2x.png)
  else()
    set(png ${CMAKE_SOURCE_DIR}/icons/${size}x${size}.png)
  endif()
  install(FILES ${png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps RENAME quenvar-synth.png)
endforeach()
