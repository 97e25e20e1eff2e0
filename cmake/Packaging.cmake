# The Debian package of the desktop program: `cmake --build <dir> --target package`
# (scripts/package.sh does it in a Release build of its own).

# Only the program, its menu entry, icon and manual: the bridge, the fake
# services, tests and benchmarks install nothing into the "lumbra" component.
set(CPACK_COMPONENTS_ALL lumbra)
set(CPACK_DEB_COMPONENT_INSTALL OFF)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME lumbra)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Corvane)
set(CPACK_PACKAGE_CONTACT "Lumbra developers <lumbra@lumbra.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "descriptive file names for photo and video footage")
set(CPACK_PACKAGE_DESCRIPTION
    "Lumbra proposes a name for every photo and clip from its capture date, a place\n\
and a short phrase from a vision model, in a local Ollama service or any\n\
OpenAI-compatible one. You review and edit the proposals; Lumbra renames the\n\
files in place and can undo every batch.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries come from dpkg-shlibdeps. Not seen in the binary: the tools it
# runs, the font its page is drawn with, and the loader GTK reads the SVG icon
# with (without it the window has no icon).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ffmpeg, fonts-noto-cjk, librsvg2-common")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
