# The Debian package: `cpack -G DEB` in the build folder makes vidmorph_<version>_<arch>.deb holding
# everything `cmake --install` installs, below /usr.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vidmorph)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "media conversion engine and add-on libraries for a media host")
set(CPACK_PACKAGE_DESCRIPTION "Converts AVI (DV included), still pictures, MPEG-1/2, ASF/WMV and \
DVR-MS files into Windows Media and SD-Video ASF files. Holds the vidmorph command, the libraries, \
their headers, pkg-config files and CMake package.")
set(CPACK_PACKAGE_CONTACT "Vidmorph developers <vidmorph@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
# Dependencies on the Debian packages of the shared libraries the files link (FFmpeg's libraries,
# SQLite, the C++ run time), with their versions, as dpkg-shlibdeps reads them from the ELF files.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Debian packages needed that no ELF file of the package links, named by hand (comma-separated).
# A windowed dialog backend that loads GTK adds its package here when it does not link it directly.
set(VM_DEB_EXTRA_DEPENDS "")
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${VM_DEB_EXTRA_DEPENDS}")
include(CPack)
