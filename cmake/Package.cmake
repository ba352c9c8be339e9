# The Debian package of a release build (scripts/package): the program, its
# library, the companions, the relay CA, the desktop entry and the icons,
# installed under /usr by shell/CMakeLists.txt.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orvexproxy)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Community relay VPN client: browse through an exit, share your own connection")
set(CPACK_PACKAGE_DESCRIPTION "OrvexProxy routes the desktop's web traffic through an exit of a community relay\n network and shares the member's own home or mobile connection as an exit for others.\n While connected it points the desktop's proxy setting (GNOME, KDE) at its local proxy\n and puts the user's own setting back afterwards.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "OrvexProxy developers <developers@orvexproxy.invalid>")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Libraries the binaries link, found by dpkg-shlibdeps; the library in the
# private folder is the package's own.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/src)
# What the window loads at run time, which no binary links: the QML modules,
# the SVG icon plug-in.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "qml6-module-qtquick, qml6-module-qtquick-controls, qml6-module-qtquick-layouts, qml6-module-qtquick-templates, qml6-module-qtquick-window, qml6-module-qtqml, qml6-module-qtqml-workerscript, libqt6svg6")
# GNOME's proxy setting needs its schemas and dconf; the tokens go to a
# running Secret Service where there is one.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "dconf-gsettings-backend, gsettings-desktop-schemas")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "gnome-keyring")
include(CPack)
