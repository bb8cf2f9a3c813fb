# Packages made with CPack from a build folder:
#   Linux (preset default):   cd build/default && cpack -G DEB
#       tavorin_<version>_<arch>.deb: tavorin, zt650-sim, the man page, the
#       udev rule and the bench's systemd unit (not enabled) under /usr, and
#       maintainer scripts that reload udev's rules and systemd's units.
#   Windows (preset windows): cmake --build --preset windows --target tavorin
#                             cd build/windows && cpack -G ZIP   (or -G NSIS)
#       tavorin-<version>-win32.zip: tavorin.exe and its README.txt.
#       tavorin-<version>-win32.exe: an installer (NSIS's makensis) of the
#       same two files, with Start-menu entries for the program and for the
#       production bench, and an uninstaller listed in Add/Remove Programs.
# Each package holds what the build's install() rules install, so those rules
# name only what a user gets: no tests, no stand-in driver.

set(CPACK_PACKAGE_NAME tavorin)
set(CPACK_PACKAGE_VENDOR "TAVORIN")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "firmware updater for ZT650 devices on an FT232R USB serial cable")
set(TAVORIN_PACKAGE_MAINTAINER "TAVORIN developers <tavorin@example.org>"
    CACHE STRING "The Maintainer field of the Debian package")
set(CPACK_PACKAGE_CONTACT "${TAVORIN_PACKAGE_MAINTAINER}")
# The packages are made from the build folder's files: only what install()
# puts into them, never a stray file of a source tree.
set(CPACK_SOURCE_GENERATOR "")

if(WIN32)
    set(CPACK_GENERATOR ZIP)
    # One folder in the zip, named after the package, so that unpacking it
    # does not scatter the files.
    set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
    # cpack installs what is built; tavorin.exe alone is enough for the zip,
    # so packaging does not first build every test of the Windows build.
    set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
    # The values below hold NSIS's quotes and backslashes: CPack writes them
    # into its configuration as they are written here.
    set(CPACK_VERBATIM_VARIABLES ON)
    # The installer cannot put its files in a folder of their own; the zip
    # keeps one. Chosen per generator when cpack runs.
    set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_SOURCE_DIR}/packaging/windows/cpack_generator.cmake)

    # The installer asks to run as an administrator and then installs for all
    # users: into Program Files\TAVORIN (Program Files (x86) on 64-bit
    # Windows) with a Start-menu folder TAVORIN in the all-users Start menu.
    # Without those rights it installs into the user's Documents folder and
    # Start menu.
    set(CPACK_PACKAGE_INSTALL_DIRECTORY TAVORIN)
    set(CPACK_NSIS_DISPLAY_NAME TAVORIN)
    # One key for every version, so that installing a new version finds the
    # earlier one's uninstaller there.
    set(CPACK_PACKAGE_INSTALL_REGISTRY_KEY TAVORIN)
    # An earlier install is removed first (silently under /S), wherever it
    # was put, so one copy of the program stays with one set of shortcuts.
    set(CPACK_NSIS_ENABLE_UNINSTALL_BEFORE_INSTALL ON)
    set(CPACK_NSIS_MUI_ICON ${CMAKE_SOURCE_DIR}/ui/win32/tavorin.ico)
    set(CPACK_NSIS_MUI_UNIICON ${CMAKE_SOURCE_DIR}/ui/win32/tavorin.ico)
    # Add/Remove Programs shows the program's own icon.
    set(CPACK_NSIS_INSTALLED_ICON_NAME tavorin.exe)
    # The shortcuts are written out here rather than through
    # CPACK_PACKAGE_EXECUTABLES, which cannot give a shortcut arguments and
    # looks for the program in a bin folder. The uninstaller deletes them
    # from $MUI_TEMP, the Start-menu folder it reads back from the registry.
    set(CPACK_NSIS_CREATE_ICONS_EXTRA [[
  CreateShortCut "$SMPROGRAMS\$STARTMENU_FOLDER\TAVORIN.lnk" "$INSTDIR\tavorin.exe"
  CreateShortCut "$SMPROGRAMS\$STARTMENU_FOLDER\TAVORIN production bench.lnk" "$INSTDIR\tavorin.exe" "--all --unattended"
]])
    set(CPACK_NSIS_DELETE_ICONS_EXTRA [[
  Delete "$SMPROGRAMS\$MUI_TEMP\TAVORIN.lnk"
  Delete "$SMPROGRAMS\$MUI_TEMP\TAVORIN production bench.lnk"
]])
    # The installer keeps its folder under Software\<vendor>\<key>; CPack's
    # uninstaller deletes that key but leaves the vendor's, empty. Both are
    # TAVORIN, set above.
    set(CPACK_NSIS_EXTRA_UNINSTALL_COMMANDS [[
  DeleteRegKey SHCTX "Software\TAVORIN\TAVORIN"
  DeleteRegKey /ifempty SHCTX "Software\TAVORIN"
]])
else()
    set(CPACK_GENERATOR DEB)
    set(CPACK_STRIP_FILES ON)
    set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TAVORIN_PACKAGE_MAINTAINER}")
    set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
    set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
    # The long text below the summary line, which CPack puts first.
    set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
        "TAVORIN brings ZT650 devices up to date. It carries the firmware images
ZT650_EN, ZT650_CZ and ZT650_FR, finds the FT232R USB serial adapter and the
device on its line, picks the image that fits and programs it, reporting on a
ten-line status display in the terminal.
.
The package holds the terminal program tavorin with its manual page, the
device simulator zt650-sim, a udev rule that lets the dialout group open
FT232R adapters and sets their latency timer, and the systemd service
tavorin-bench (not enabled) that runs the production bench on every cable.")
    # dpkg-shlibdeps works out the libraries the two programs need (libc6,
    # libstdc++6, libncursesw6, libtinfo6, libudev1, ...) with the versions
    # this build links against. Without it, name them by hand.
    find_program(TAVORIN_DPKG_SHLIBDEPS dpkg-shlibdeps)
    mark_as_advanced(TAVORIN_DPKG_SHLIBDEPS)
    if(TAVORIN_DPKG_SHLIBDEPS)
        set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    else()
        set(CPACK_DEBIAN_PACKAGE_DEPENDS
            "libc6, libgcc-s1, libstdc++6, libncursesw6, libtinfo6, libudev1")
    endif()
    # The udev rule does its work only where udev runs.
    set(CPACK_DEBIAN_PACKAGE_RECOMMENDS udev)
    set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/packaging/debian/postinst
                                           ${CMAKE_SOURCE_DIR}/packaging/debian/prerm
                                           ${CMAKE_SOURCE_DIR}/packaging/debian/postrm)
    set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
endif()

include(CPack)

if(TAVORIN_TESTS)
    # The package's contents, depends and maintainer scripts; installing it
    # needs root and is a command in the README, not a test.
    if(NOT WIN32)
        add_test(NAME packaging.deb_contents
                 COMMAND bash ${CMAKE_SOURCE_DIR}/tests/packaging/deb_package.sh
                         ${CMAKE_BINARY_DIR})
    else()
        add_test(NAME packaging.windows_zip
                 COMMAND bash ${CMAKE_SOURCE_DIR}/tests/packaging/windows_zip.sh
                         ${CMAKE_BINARY_DIR})
        # Installs, runs and uninstalls under Wine, in a prefix of its own
        # and without a display, so it shares nothing with the other tests.
        add_test(NAME packaging.windows_installer
                 COMMAND bash ${CMAKE_SOURCE_DIR}/tests/packaging/windows_installer.sh
                         ${CMAKE_BINARY_DIR})
        set_tests_properties(packaging.windows_installer PROPERTIES TIMEOUT 400 LABELS "wine")
    endif()
endif()
