# CPack settings of the Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qarnvpn)
set(CPACK_PACKAGE_VERSION ${QARN_VERSION_NAME})
set(CPACK_PACKAGE_VENDOR QarnVPN)
set(CPACK_PACKAGE_CONTACT "QarnVPN <packages@qarnvpn.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop client of the QarnVPN service")
# CPack puts the summary first and indents this text as Debian wants it.
set(CPACK_PACKAGE_DESCRIPTION "QarnVPN connects this computer to the QarnVPN service through an encrypted
tunnel, to the fastest server that is not crowded or to one the user picks.
It shows the day's data allowance, measures internet speed, lists the
account's devices and carries a support chat, in Arabic, English and Turkish.

The package also holds qarnctl, a command-line companion that converts and
checks share links, finds the VPN core and connects without a window.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${QARN_WEBSITE})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# What is loaded at run time rather than linked: the QML modules the views import, the icon font,
# Qt's own translations (the texts of its standard buttons) and the VPN core.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "qml6-module-qtqml, qml6-module-qtqml-models, qml6-module-qtqml-workerscript, \
qml6-module-qtquick, qml6-module-qtquick-window, qml6-module-qtquick-controls, \
qml6-module-qtquick-templates, qml6-module-qtquick-layouts, qml6-module-qtquick-shapes, \
qml6-module-qtwebengine, qml6-module-qtwebchannel, \
fonts-material-design-icons-iconfont, qt6-translations-l10n, v2ray")
# Whole-device mode, the default, starts the tunnel helper through pkexec and the helper's rules
# are nftables'. The secure store needs a Secret Service provider of the desktop.
if(TARGET qarn-tunnel-helper)
    string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", pkexec, nftables")
endif()
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
include(CPack)
