# Installation beyond the programs, and the Debian package.
#
# The version comes from project(): the installed manual pages carry it in
# their title line, the package in its name, control file and changelog.

set(CPACK_PACKAGE_CONTACT "Station software maintainers <sysop@example.org>")

# Installed pages and changelog are compressed as Debian wants them; gzip -n
# leaves name and time out, so equal sources give equal files.
find_program(GZIP gzip REQUIRED)
function(install_gzipped file destination)
  add_custom_command(OUTPUT ${file}.gz
    COMMAND ${GZIP} -9nkf ${file}
    DEPENDS ${file}
    VERBATIM)
  get_filename_component(name ${file} NAME)
  string(MAKE_C_IDENTIFIER ${name} target)
  add_custom_target(${target}_gz ALL DEPENDS ${file}.gz)
  install(FILES ${file}.gz DESTINATION ${destination})
endfunction()

# The pages in man/ are readable as they stand; the installed ones have the
# version filled in.
foreach(page bbspost.1 rebound.1 bbsq.1 bbsdeliver.1 echosend.1)
  configure_file(man/${page} man/${page} @ONLY)
  install_gzipped(${CMAKE_CURRENT_BINARY_DIR}/man/${page}
                  ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()

# One entry for the version being built (SOURCE_DATE_EPOCH fixes its date).
string(TIMESTAMP changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(packaging/changelog.in changelog @ONLY)
install_gzipped(${CMAKE_CURRENT_BINARY_DIR}/changelog ${CMAKE_INSTALL_DOCDIR})

install(FILES README.md packaging/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
# Beside the README, so that its links to docs/ hold.
install(DIRECTORY docs DESTINATION ${CMAKE_INSTALL_DOCDIR})
# Where lintian's finding is mistaken, with the reason.
install(FILES packaging/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
        RENAME ${PROJECT_NAME})
# The example station keeps its CR LF bytes; its .gitattributes only tells
# git so.
install(DIRECTORY examples/station examples/systemd examples/postfix
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples
        PATTERN .gitattributes EXCLUDE)
install(FILES examples/crontab DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "mail to BBS spool converter and echo responder for packet radio")
set(CPACK_PACKAGE_DESCRIPTION
    "Two batch programs for a packet-radio station that links Internet mail
with a bulletin-board system (BBS). bbspost turns the messages of the mail
exchange files named in BBSPOST.DAT into BBS send-personal (SP) entries in
the station's spool directory; rebound answers the messages queued for the
echo service in ECHO.OUT with replies in ECHO.IN. Both keep the DOS text
files and names of the station's software, byte for byte. bbsq, the queue
report, shows what waits for them and for the BBS. bbsdeliver, the delivery
agent that Postfix runs, hands each Internet message to them exactly once,
as text a radio user can read; echosend hands the echo replies to the
mail server through sendmail.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION hamradio)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# bbsdeliver opens libxml2 only for HTML mail (src/html_parser.h), so
# shlibdeps does not find it.
if(LIBXML2_PACKAGE)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS
      "${LIBXML2_PACKAGE} (>= ${LIBXML2_VERSION})")
endif()
include(CPack)
