# Install layout and the Debian package.
#
#   cmake --install <build>              lays the program out as Debian does
#   DESTDIR=/tmp/root cmake --install <build>   the same, staged under /tmp/root
#   cpack --config <build>/CPackConfig.cmake    builds vld-updater_<version>_<arch>.deb
#
# The program goes under <prefix>/bin (rule in updater/), its PAC helper under
# <prefix>/libexec (network/), the manual page under <prefix>/share/man. A few
# places lie outside the prefix: the configuration directory, which the
# program fixes (/var/lib/Vorlund), the files in /etc and the systemd unit
# directory (/lib/systemd/system for the /usr prefix). They are absolute
# destinations, so stage an install with DESTDIR (which prefixes them too),
# not with --prefix alone.
#
# Nothing here writes outside the build directory at build time: the manual
# page and the Debian changelog are compressed into <build>/doc and
# <build>/packaging.

# A plain "cmake --install" is meant to give the layout of the Debian package,
# so /usr rather than CMake's /usr/local, unless the prefix was chosen. A build
# tree configured before these rules existed holds CMake's default in its
# cache (VLD_SYSTEMD_UNIT_DIR, set below, is not there yet): it moves too.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT
   OR (NOT DEFINED CACHE{VLD_SYSTEMD_UNIT_DIR} AND CMAKE_INSTALL_PREFIX STREQUAL "/usr/local"))
    set(CMAKE_INSTALL_PREFIX /usr CACHE PATH "Install path prefix" FORCE)
endif()
include(GNUInstallDirs)

set(VLD_PACKAGE_NAME vld-updater)
# The program's built-in configuration directory (only VORLUND_CONFIG_DIR
# moves it, at run time); it does not follow the prefix because the program
# does not. The service's StateDirectory=Vorlund names it too.
set(VLD_CONFIG_DIR /var/lib/Vorlund)
# The folder of the public keys updates descriptions must be signed with; also
# fixed in the program (only VORLUND_TRUSTED_KEYS_DIR moves it).
set(VLD_TRUSTED_KEYS_DIR /etc/vorlund/trusted-keys)

# Debian bookworm's systemd looks in /lib/systemd/system for packaged units;
# other prefixes use their own lib/systemd/system, which systemd also searches.
# VLD_SYSTEMD_UNIT_DIR, when set, overrides the choice.
set(VLD_SYSTEMD_UNIT_DIR "" CACHE PATH "systemd system unit directory (empty: chosen by the prefix)")
mark_as_advanced(VLD_SYSTEMD_UNIT_DIR)
if(VLD_SYSTEMD_UNIT_DIR)
    set(VLD_UNIT_DIR ${VLD_SYSTEMD_UNIT_DIR})
elseif(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    pkg_get_variable(VLD_UNIT_DIR systemd systemdsystemunitdir)
    if(NOT VLD_UNIT_DIR)
        set(VLD_UNIT_DIR /lib/systemd/system)
    endif()
else()
    set(VLD_UNIT_DIR ${CMAKE_INSTALL_PREFIX}/lib/systemd/system)
endif()
# For the packaging test, which checks where the units landed.
set(VLD_UNIT_INSTALL_DIR ${VLD_UNIT_DIR} CACHE INTERNAL "")

set(VLD_DEFAULT_FILE ${CMAKE_INSTALL_FULL_SYSCONFDIR}/default/${VLD_PACKAGE_NAME})
set(VLD_LOGROTATE_FILE ${CMAKE_INSTALL_FULL_SYSCONFDIR}/logrotate.d/${VLD_PACKAGE_NAME})
set(VLD_INSTALLED_PROGRAM ${CMAKE_INSTALL_FULL_BINDIR}/vld_updater_ctl)
set(VLD_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/${VLD_PACKAGE_NAME})

# The Debian version comes from the top entry of packaging/changelog, so the
# changelog shipped in the package always names the package's own version.
file(STRINGS ${CMAKE_SOURCE_DIR}/packaging/changelog VLD_CHANGELOG_TOP LIMIT_COUNT 1)
if(NOT VLD_CHANGELOG_TOP MATCHES "^${VLD_PACKAGE_NAME} \\(([^)-]+)-([^)]+)\\)")
    message(FATAL_ERROR "packaging/changelog: the first line must read "
        "'${VLD_PACKAGE_NAME} (<version>-<revision>) ...', not '${VLD_CHANGELOG_TOP}'")
endif()
set(VLD_DEB_UPSTREAM_VERSION ${CMAKE_MATCH_1})
set(VLD_DEB_REVISION ${CMAKE_MATCH_2})
if(NOT VLD_DEB_UPSTREAM_VERSION STREQUAL PROJECT_VERSION)
    message(WARNING "packaging/changelog names version ${VLD_DEB_UPSTREAM_VERSION}, "
        "the project is ${PROJECT_VERSION}: add a changelog entry for this release")
endif()

find_program(VLD_GZIP gzip REQUIRED)
# gzip -9n: best compression, and no name or time stamp in the header, so the
# result depends on the content only (reproducible, as Debian asks).
function(vld_gzip source output)
    add_custom_command(OUTPUT ${output}
        COMMAND ${VLD_GZIP} -9n -c ${source} > ${output}
        DEPENDS ${source}
        COMMENT "Compressing ${source}")
endfunction()

set(VLD_MANPAGE_GZ ${CMAKE_BINARY_DIR}/doc/vld_updater_ctl.1.gz)
set(VLD_CHANGELOG_GZ ${CMAKE_BINARY_DIR}/packaging/changelog.Debian.gz)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/doc ${CMAKE_BINARY_DIR}/packaging)
vld_gzip(${CMAKE_SOURCE_DIR}/doc/vld_updater_ctl.1 ${VLD_MANPAGE_GZ})
vld_gzip(${CMAKE_SOURCE_DIR}/packaging/changelog ${VLD_CHANGELOG_GZ})
add_custom_target(vld_packaging_files ALL DEPENDS ${VLD_MANPAGE_GZ} ${VLD_CHANGELOG_GZ})

# Files that name installed paths are filled in here.
foreach(unit vld-updater.service vld-updater.timer)
    configure_file(${CMAKE_SOURCE_DIR}/packaging/${unit}.in
        ${CMAKE_BINARY_DIR}/packaging/${unit} @ONLY)
endforeach()
foreach(script postinst prerm postrm)
    configure_file(${CMAKE_SOURCE_DIR}/packaging/${script}.in
        ${CMAKE_BINARY_DIR}/packaging/${script} @ONLY
        FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
                         GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()
configure_file(${CMAKE_SOURCE_DIR}/packaging/vld-updater.default.in
    ${CMAKE_BINARY_DIR}/packaging/vld-updater.default @ONLY)

# Everything under /etc is a conffile: dpkg keeps the administrator's edits.
file(WRITE ${CMAKE_BINARY_DIR}/packaging/conffiles
    "${VLD_DEFAULT_FILE}\n${VLD_LOGROTATE_FILE}\n")

install(FILES ${VLD_MANPAGE_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright ${VLD_CHANGELOG_GZ}
    DESTINATION ${VLD_DOC_DIR})
install(FILES ${CMAKE_SOURCE_DIR}/packaging/lintian-overrides
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
    RENAME ${VLD_PACKAGE_NAME})
install(FILES ${CMAKE_BINARY_DIR}/packaging/vld-updater.service
              ${CMAKE_BINARY_DIR}/packaging/vld-updater.timer
    DESTINATION ${VLD_UNIT_DIR})
install(FILES ${CMAKE_BINARY_DIR}/packaging/vld-updater.default
    DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/default RENAME ${VLD_PACKAGE_NAME})
install(FILES ${CMAKE_SOURCE_DIR}/packaging/vld-updater.logrotate
    DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/logrotate.d RENAME ${VLD_PACKAGE_NAME})
# The configuration directory: root saves the configuration there, every user
# reads it (a "check" needs no rights). The package's postinst creates it again
# if it has gone.
install(DIRECTORY DESTINATION ${VLD_CONFIG_DIR}
    DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
                          GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# The trusted keys folder, shipped empty: a folder without keys means
# descriptions are taken unsigned, as before, so installing or upgrading the
# package changes nothing until an administrator puts a key there. Root's
# alone to write (the program refuses a folder others may write to); the
# parent is listed so it gets the same mode whatever the umask. The package
# never ships a key, and the postrm leaves the keys an administrator
# installed.
get_filename_component(VLD_VENDOR_ETC_DIR ${VLD_TRUSTED_KEYS_DIR} DIRECTORY)
foreach(dir ${VLD_VENDOR_ETC_DIR} ${VLD_TRUSTED_KEYS_DIR})
    install(DIRECTORY DESTINATION ${dir}
        DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
                              GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()

# The Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${VLD_PACKAGE_NAME})
set(CPACK_PACKAGE_VENDOR "Vorlund Software")
set(CPACK_PACKAGE_CONTACT "Vorlund Software <packages@vorlund.example>")
set(CPACK_PACKAGE_VERSION ${VLD_DEB_UPSTREAM_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "update controller for Vorlund products")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
# Stripped as dh_strip does (packaging/strip.cmake), after the staging install.
set(CPACK_VLD_STRIP ${CMAKE_STRIP})
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/packaging/strip.cmake)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_VERSION ${VLD_DEB_UPSTREAM_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${VLD_DEB_REVISION})
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends from the libraries the program really links (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# pkexec: only a non-root install hands over to an elevated copy through it.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS pkexec)
# The synopsis line comes from CPACK_PACKAGE_DESCRIPTION_SUMMARY.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"vld_updater_ctl keeps an installed Vorlund product up to date. It asks the
vendor's update service which updates exist for the installed build,
downloads the files of those that apply (resuming interrupted downloads,
optionally in the background with reduced bandwidth) and installs them
silently.
.
It is driven by the product's front end and installer, or by an
administrator from a shell, and answers through report lines on standard
output, messages on standard error and its exit status. A systemd timer,
shipped disabled, can fetch updates once a day in the background.")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_BINARY_DIR}/packaging/postinst
    ${CMAKE_BINARY_DIR}/packaging/prerm
    ${CMAKE_BINARY_DIR}/packaging/postrm
    ${CMAKE_BINARY_DIR}/packaging/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_SOURCE_GENERATOR TXZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build[^/]*/" "__pycache__" "\\\\.pyc$")

include(CPack)
