# The installed program, laid out as a Linux system expects it:
#   bin/mirval                          a link to the program in its own folder
#   lib/mirval/mirval                   the program, with the engine and the resources beside it,
#   lib/mirval/mirval-engine            where it looks for them (the stand-in until an engine is packaged)
#   lib/mirval/resources/
#   share/applications/com.mirval.desktop.desktop
#   share/icons/hicolor/<size>/apps/com.mirval.desktop.png, and scalable/apps/com.mirval.desktop.svg
#   share/doc/qovcore-shell/            the licence (as Debian's copyright file) and the change log
#   share/man/man1/mirval.1.gz          the manual page
include(GNUInstallDirs)
set(MIRVAL_INSTALL_DIR lib/mirval)
set(MIRVAL_DESKTOP_ID com.mirval.desktop)
set(MIRVAL_PACKAGE_NAME qovcore-shell)

install(TARGETS mirval RUNTIME DESTINATION ${MIRVAL_INSTALL_DIR})
install(DIRECTORY resources/ DESTINATION ${MIRVAL_INSTALL_DIR}/resources)
install(CODE "
  file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  file(CREATE_LINK ../${MIRVAL_INSTALL_DIR}/mirval
       \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/mirval\" SYMBOLIC)")

# The stand-in engine takes the packaged engine's place, with a launcher that finds its Python
# package beside itself, wherever the tree is installed, and runs it with the interpreter that the
# package depends on, never another python3 that comes first in PATH.
set(MIRVAL_STAND_IN_PYTHON /usr/bin/python3)
set(MIRVAL_STAND_IN_PACKAGE stand-in-engine)
configure_file(${MIRVAL_STAND_IN_DIR}/mirval-engine.in ${CMAKE_CURRENT_BINARY_DIR}/install/mirval-engine @ONLY)
install(PROGRAMS ${CMAKE_CURRENT_BINARY_DIR}/install/mirval-engine DESTINATION ${MIRVAL_INSTALL_DIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/tests/engine/engine DESTINATION ${MIRVAL_INSTALL_DIR}/stand-in-engine
  FILES_MATCHING PATTERN "*.py" PATTERN "__pycache__" EXCLUDE)

install(FILES linux/${MIRVAL_DESKTOP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
# The icon: PNG sizes rendered from the drawing (icons/render), and the drawing itself.
foreach(icon IN ITEMS "16x16.png;16x16" "32x32.png;32x32" "48x48.png;48x48" "64x64.png;64x64" "128x128.png;128x128"
                      "128x128@2x.png;256x256" "icon.png;512x512")
  list(GET icon 0 file)
  list(GET icon 1 size)
  install(FILES icons/${file} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}/apps
    RENAME ${MIRVAL_DESKTOP_ID}.png)
endforeach()
install(FILES icons/mirval.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
  RENAME ${MIRVAL_DESKTOP_ID}.svg)
# Debian's copyright file: the notice, then the licence agreement.
file(READ installer/EULA.txt MIRVAL_EULA)
set(MIRVAL_VERSION ${PROJECT_VERSION})
configure_file(linux/copyright.in ${CMAKE_CURRENT_BINARY_DIR}/install/copyright @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/install/copyright DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${MIRVAL_PACKAGE_NAME})
# The manual page, compressed as Debian wants it (no name or time in the gzip header).
configure_file(linux/mirval.1 ${CMAKE_CURRENT_BINARY_DIR}/install/mirval.1 @ONLY)
set(MIRVAL_MANUAL ${CMAKE_CURRENT_BINARY_DIR}/install/mirval.1.gz)
add_custom_command(OUTPUT ${MIRVAL_MANUAL}
  COMMAND gzip -9 -n -c ${CMAKE_CURRENT_BINARY_DIR}/install/mirval.1 > ${MIRVAL_MANUAL}
  DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/install/mirval.1)
add_custom_target(mirval_manual ALL DEPENDS ${MIRVAL_MANUAL})
install(FILES ${MIRVAL_MANUAL} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# A native package (its version has no Debian revision) names its change log changelog.gz.
set(MIRVAL_CHANGELOG ${CMAKE_CURRENT_BINARY_DIR}/install/changelog.gz)
add_custom_command(OUTPUT ${MIRVAL_CHANGELOG}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/install
  COMMAND gzip -9 -n -c ${CMAKE_CURRENT_SOURCE_DIR}/linux/changelog > ${MIRVAL_CHANGELOG}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/linux/changelog)
add_custom_target(mirval_changelog ALL DEPENDS ${MIRVAL_CHANGELOG})
install(FILES ${MIRVAL_CHANGELOG} DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${MIRVAL_PACKAGE_NAME})

# What the tree above installs: all that packing it builds (installing skips building everything
# first, see the top CMakeLists.txt).
add_custom_target(mirval_installed DEPENDS mirval mirval_resources mirval_manual mirval_changelog)

# A Debian package of that tree: `cpack -G DEB` in the build folder, after the target mirval_installed
# (tools/dev package).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${MIRVAL_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "MIRVAL <${MIRVAL_SUPPORT_ADDRESS}>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "MIRVAL desktop shell - a body for the engine")
set(CPACK_PACKAGE_DESCRIPTION "The desktop shell that starts and supervises the being's local engine and shows\n\
the window through which the person talks with the being and manages it.")
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "python3, python3-cryptography")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
