# Tagloom's own Debian package "tloom", the one the built-in updater installs:
#   cpack --config build/release/CPackConfig.cmake -G DEB   (scripts/package does it)
# The program lives in /usr/lib/tloom with its worker folder beside it, /usr/bin has a link.
include(GNUInstallDirs)
# Only a program that carries its front end is installed: first, so a refused build puts nothing in
# place. A development build's window would look for a development server; a build made without
# apps/desktop/ui/dist would only say that its interface files were not packed in.
if(TAGLOOM_DEV_FRONTEND)
  install(CODE "message(FATAL_ERROR \"Refused: a development build (TAGLOOM_DEV_FRONTEND=ON) is never installed or \"
                \"packaged; its window loads the development server. Use a build without that option.\")")
else()
  install(CODE "if(NOT EXISTS \"${UI_EMBED_STATE}\")
      message(FATAL_ERROR \"Refused: the program has not been built yet (no ${UI_EMBED_STATE}).\")
    endif()
    file(STRINGS \"${UI_EMBED_STATE}\" state LIMIT_COUNT 1)
    if(NOT state STREQUAL \"embedded\")
      message(FATAL_ERROR \"Refused: this build embeds no front end (${UI_DIST} had no index.html when it was \"
                          \"built). Run npm run build in apps/desktop/ui, build again, then package.\")
    endif()")
endif()
install(TARGETS tagloom RUNTIME DESTINATION lib/tloom)
# The whole resource folder but its tests, its benchmarks and what Python and pytest leave behind.
install(DIRECTORY ${CMAKE_SOURCE_DIR}/worker/ DESTINATION lib/tloom/worker
        REGEX "/worker/(tests|bench)$" EXCLUDE
        PATTERN __pycache__ EXCLUDE PATTERN .pytest_cache EXCLUDE PATTERN "*.pyc" EXCLUDE)
install(CODE "file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin\")
  file(CREATE_LINK ../lib/tloom/tagloom \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/tagloom\" SYMBOLIC)")
install(FILES ${CMAKE_SOURCE_DIR}/apps/desktop/packaging/tloom.desktop DESTINATION share/applications)
install(FILES ${CMAKE_SOURCE_DIR}/apps/desktop/packaging/tagloom.svg DESTINATION share/icons/hicolor/scalable/apps)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tloom)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "离线 AI 标注训练桌面软件")
set(CPACK_PACKAGE_CONTACT "Dovecrest <tagloom@dovecrest.invalid>")
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The Debian libraries the program links, as dpkg-shlibdeps finds them, and GdkPixbuf's SVG loader,
# which draws the window's icon.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "librsvg2-common")
include(CPack)

add_test(NAME Package.DebianPackageRunsFromItsFiles
         COMMAND ${CMAKE_COMMAND} -DBUILD=${CMAKE_BINARY_DIR} -DVERSION=${PROJECT_VERSION}
                 -DTESTS=$<TARGET_FILE:tagloom_tests> -P ${CMAKE_SOURCE_DIR}/cmake/check_package.cmake)
# It opens the unpacked program's window once; without a display that part is skipped, and so is the test.
set_tests_properties(Package.DebianPackageRunsFromItsFiles PROPERTIES TIMEOUT 600 RESOURCE_GROUPS "display:1"
                     SKIP_REGULAR_EXPRESSION "package check: the window cannot run here")

add_test(NAME Package.RefusesBuildsWithoutTheFrontEnd
         COMMAND ${CMAKE_COMMAND} -DSRC=${CMAKE_SOURCE_DIR} -DOUT=${CMAKE_BINARY_DIR}/package-refusal
                 "-DGENERATOR=${CMAKE_GENERATOR}" -DCC=${CMAKE_C_COMPILER} -DCXX=${CMAKE_CXX_COMPILER}
                 -P ${CMAKE_SOURCE_DIR}/cmake/check_package_refusal.cmake)
set_tests_properties(Package.RefusesBuildsWithoutTheFrontEnd PROPERTIES TIMEOUT 300)
