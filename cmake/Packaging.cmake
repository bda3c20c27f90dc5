# What gets installed beside the binary (desktop entry, metainfo, icons,
# manual page, shell completion, service example, copyright and changelog),
# and the Debian package CPack makes of it (scripts/package builds it).
include(GNUInstallDirs)

# MERROWIN_APP_ID (the root CMakeLists.txt) names the desktop entry and the metainfo.
set(MERROWIN_RELEASE_DATE 2026-12-22)       # of PROJECT_VERSION, for the metainfo and the changelog
# The project has no home or mail address yet: example.org marks both as
# placeholders until it has.
set(MERROWIN_HOMEPAGE https://merrowin.example.org)
set(MERROWIN_MAINTAINER "Merrowin developers <merrowin@example.org>")

execute_process(COMMAND date -u -R -d "${MERROWIN_RELEASE_DATE} 12:00"
  OUTPUT_VARIABLE MERROWIN_RELEASE_DATE_RFC2822 OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)

set(_data ${PROJECT_SOURCE_DIR}/data)
set(_out ${PROJECT_BINARY_DIR}/data)
configure_file(${_data}/${MERROWIN_APP_ID}.metainfo.xml.in ${_out}/${MERROWIN_APP_ID}.metainfo.xml @ONLY)
configure_file(${_data}/changelog.in ${_out}/changelog @ONLY)

# Debian wants the manual page and the changelog compressed, reproducibly
# (-n: no name or time stamp in the header).
set(_compressed)
foreach(_file ${_data}/merrowin.1 ${_out}/changelog)
  get_filename_component(_name ${_file} NAME)
  add_custom_command(OUTPUT ${_out}/${_name}.gz
    COMMAND gzip -9n -c ${_file} > ${_out}/${_name}.gz
    DEPENDS ${_file})
  list(APPEND _compressed ${_out}/${_name}.gz)
endforeach()
add_custom_target(merrowin_data ALL DEPENDS ${_compressed})

# bash-completion says where it loads completions from; taken relative to its
# prefix so that the install prefix (and the package's /usr) applies.
find_package(PkgConfig REQUIRED)
pkg_get_variable(_bc_dir bash-completion completionsdir)
pkg_get_variable(_bc_prefix bash-completion prefix)
if(_bc_dir AND _bc_prefix AND _bc_dir MATCHES "^${_bc_prefix}/(.+)$")
  set(MERROWIN_COMPLETIONSDIR ${CMAKE_MATCH_1})
else()
  # bash-completion's own default, for a build without it installed.
  set(MERROWIN_COMPLETIONSDIR ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
endif()

install(FILES ${_data}/${MERROWIN_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${_out}/${MERROWIN_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
# The 32 x 32 icon is the one the program embeds; resources/make_icon.py draws
# it and every other size from one drawing.
install(FILES ${PROJECT_SOURCE_DIR}/resources/merrowin.png DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/32x32/apps)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/resources/hicolor DESTINATION ${CMAKE_INSTALL_DATADIR}/icons)
install(FILES ${_out}/merrowin.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${_data}/merrowin.bash-completion DESTINATION ${MERROWIN_COMPLETIONSDIR} RENAME merrowin)
# The example unit runs the binary where it is installed, so it is filled in
# at install time, when the prefix (/usr for the package) is known.
install(CODE "
  set(CMAKE_INSTALL_FULL_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  configure_file(${_data}/merrowin.service.in ${_out}/installed/merrowin.service @ONLY)")
install(FILES ${_out}/installed/merrowin.service DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(FILES ${_data}/copyright ${_out}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

if(MERROWIN_BUILD_TESTS)
  add_subdirectory(tests/install)
endif()

# The Debian package. Its dependencies are what dpkg-shlibdeps finds the
# binary linked against.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME merrowin)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${MERROWIN_MAINTAINER}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The postinst gives the binary cap_net_bind_service (its default port 82 is
# below 1024) with setcap, which libcap2-bin provides; CPack adds what
# dpkg-shlibdeps finds to this list.
set(CPACK_DEBIAN_PACKAGE_DEPENDS libcap2-bin)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${_data}/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# A developer's test tool: it is run while a merchant's notification set-up
# is built and checked against the payment service's sandbox.
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "monitor and validate payment notifications")
# CPack puts the summary first, as the synopsis line.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Merrowin is a monitoring and test tool for a merchant's payment-notification
set-up. It listens for plain HTTP, writes every notification it receives into
the activity log of its window, posts each one back over HTTPS to the payment
service's sandbox validation endpoint and writes the answer below it. A
failed validation is reported in a message box.
.
Without a display it runs in console mode, logging to standard output; an
example systemd unit runs it that way as a service.")
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
include(CPack)
