# What `make install` (cmake --install) puts where, and the Debian package
# built from the same rules (`make deb`, CPack).
#
# The installed program finds its Linux build, which the containers run, as
# "boxwarden-linux" beside itself: the same static file, so a link to it.
include(GNUInstallDirs)

install(PROGRAMS ${CMAKE_SOURCE_DIR}/bin/boxwarden DESTINATION ${CMAKE_INSTALL_BINDIR})

# Paths below are completed at install time, under the prefix in use then:
# CPack installs with its own prefix, /usr, whatever this tree was configured
# with.
set(bindir "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}")
set(man1dir "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_MANDIR}/man1")
install(CODE "
    file(CREATE_LINK boxwarden \"${bindir}/boxwarden-linux\" SYMBOLIC)
    message(STATUS \"Installing: ${bindir}/boxwarden-linux -> boxwarden\")
    file(MAKE_DIRECTORY \"${man1dir}\")
    execute_process(COMMAND gzip -9n -c ${CMAKE_SOURCE_DIR}/docs/boxwarden.1
        OUTPUT_FILE \"${man1dir}/boxwarden.1.gz\" COMMAND_ERROR_IS_FATAL ANY)
    message(STATUS \"Installing: ${man1dir}/boxwarden.1.gz\")
")

# bash-completion reads completions/ under every XDG data folder; zsh's
# default search path has site-functions under /usr/local and Debian's
# vendor-completions under /usr.
install(FILES ${CMAKE_SOURCE_DIR}/completions/boxwarden.bash
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME boxwarden)
install(CODE "
    if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
        set(zshdir /usr/share/zsh/vendor-completions)
    else()
        set(zshdir \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/zsh/site-functions\")
    endif()
    # file(INSTALL) places its destination under DESTDIR itself.
    file(INSTALL ${CMAKE_SOURCE_DIR}/completions/_boxwarden DESTINATION \"\${zshdir}\")
")

install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME boxwarden)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "run a coding agent in an audited Docker sandbox")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "runs a coding agent (any command-line program) inside a sandbox of Docker
containers and keeps an audit log of what it did: an allow-listing egress
proxy, an auditing FUSE file system for granted folders, and a local SQLite
store of definitions, encrypted secrets and the audit log.")
set(BOXWARDEN_DEB_MAINTAINER "Boxwarden developers <boxwarden@localhost>"
    CACHE STRING "Maintainer field of the Debian package")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${BOXWARDEN_DEB_MAINTAINER})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# One static executable: no shared libraries to depend on. fusermount3 and the
# FUSE device come with fuse3; either Debian's Docker or Docker CE will do,
# and a machine that has one keeps it.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fuse3")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "docker.io | docker-ce")
# Completion lists stored sandboxes with the sqlite3 program.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "sqlite3")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
