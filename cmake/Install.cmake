# What `cmake --install` puts on a Linux desktop: the two programs, the desktop
# entry, the icon in the hicolor theme and the serial-port notes. Included at the
# end of the top-level file, so the programs' targets already exist.
include(GNUInstallDirs)

set(SORVANE_INSTALL_DOCDIR ${CMAKE_INSTALL_DATADIR}/doc/sorvane-agent)

install(TARGETS sorvane-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# libdivecomputer is not installed here: a diver builds it with
# install-libdivecomputer into ~/.local/lib/sorvane-agent, or an administrator
# into lib/<multiarch>/sorvane-agent under this prefix (README "Adding libdivecomputer").
install(PROGRAMS ${PROJECT_SOURCE_DIR}/scripts/install-libdivecomputer
        DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/sorvane-agent)
if(TARGET sorvane-agent)
  install(TARGETS sorvane-agent RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

install(FILES ${PROJECT_SOURCE_DIR}/data/sorvane-agent.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)

# The icon is drawn by the picture generator at each size, into the build folder.
set(SORVANE_ICON_SIZES 16 22 24 32 48 64 128 256)
find_package(Python3 COMPONENTS Interpreter)
if(Python3_Interpreter_FOUND)
  set(generator ${PROJECT_SOURCE_DIR}/scripts/gen_ui_images.py)
  set(icon_files)
  foreach(size ${SORVANE_ICON_SIZES} scalable)
    if(size STREQUAL scalable)
      set(folder scalable)
      set(file ${CMAKE_BINARY_DIR}/icons/hicolor/scalable/apps/sorvane-agent.svg)
    else()
      set(folder ${size}x${size})
      set(file ${CMAKE_BINARY_DIR}/icons/hicolor/${folder}/apps/sorvane-agent.png)
    endif()
    add_custom_command(OUTPUT ${file}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/icons/hicolor/${folder}/apps
      COMMAND ${Python3_EXECUTABLE} ${generator} --icon ${size} ${file}
      DEPENDS ${generator}
      COMMENT "Drawing the ${folder} icon")
    install(FILES ${file} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${folder}/apps)
    list(APPEND icon_files ${file})
  endforeach()
  # The tray icon, drawn for a panel's sizes, found by its name (sorvane-agent-tray).
  foreach(size 16 22 24 32 48 scalable)
    if(size STREQUAL scalable)
      set(folder scalable)
      set(file ${CMAKE_BINARY_DIR}/icons/hicolor/scalable/apps/sorvane-agent-tray.svg)
    else()
      set(folder ${size}x${size})
      set(file ${CMAKE_BINARY_DIR}/icons/hicolor/${folder}/apps/sorvane-agent-tray.png)
    endif()
    add_custom_command(OUTPUT ${file}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/icons/hicolor/${folder}/apps
      COMMAND ${Python3_EXECUTABLE} ${generator} --tray-icon ${size} ${file}
      DEPENDS ${generator}
      COMMENT "Drawing the ${folder} tray icon")
    install(FILES ${file} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${folder}/apps)
    list(APPEND icon_files ${file})
  endforeach()
  add_custom_target(sorvane_icons ALL DEPENDS ${icon_files})
else()
  message(WARNING "python3 not found: the desktop icon is neither drawn nor installed")
endif()

# The README's serial-port section, taken out of the README so it has one source.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/README.md)
file(READ ${PROJECT_SOURCE_DIR}/README.md readme)
set(heading "\n## Serial-port permission\n")
string(FIND "${readme}" "${heading}" start)
if(start EQUAL -1)
  message(FATAL_ERROR "README.md has no section \"## Serial-port permission\"")
endif()
string(SUBSTRING "${readme}" ${start} -1 serial)
string(SUBSTRING "${serial}" 1 -1 serial)
string(FIND "${serial}" "\n## " end)
string(SUBSTRING "${serial}" 0 ${end} serial)
string(STRIP "${serial}" serial)
file(WRITE ${CMAKE_BINARY_DIR}/doc/serial-ports.md "${serial}\n")
install(FILES ${CMAKE_BINARY_DIR}/doc/serial-ports.md DESTINATION ${SORVANE_INSTALL_DOCDIR})

# The udev rule that gives the user at the desktop the known cables (udev reads
# <prefix>/lib/udev/rules.d; the package's prefix is /usr).
if(DEFINED SORVANE_CABLE_RULES)
  install(FILES ${SORVANE_CABLE_RULES} DESTINATION lib/udev/rules.d)
endif()
