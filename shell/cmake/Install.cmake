# `cmake --install` lays the program out as it recognises a packaged install, under any prefix
# (/usr, /opt/..., a user's ~/.local):
#
#   lib/<package>/<program>            the program; its own folder is its resource folder
#   lib/<package>/backend/             the maker's backend executable, which a package adds
#   bin/<package>                      a relative link to the program: the tree can be moved
#   share/applications/<package>.desktop   the id that the launcher-entry progress names
#   share/icons/hicolor/.../apps/<package>.png|.svg   every drawn size, and the drawing itself
#
# The development backend is the project's, not the product's: it is not installed.
include(GNUInstallDirs)

set(BRINDLEMAR_INSTALL_APPDIR "lib/${BRINDLEMAR_PACKAGE_NAME}")
foreach(_dir CMAKE_INSTALL_BINDIR CMAKE_INSTALL_DATADIR)
  if(IS_ABSOLUTE "${${_dir}}")
    message(FATAL_ERROR "${_dir} must be relative to the install prefix, not ${${_dir}}")
  endif()
endforeach()
set(_brindlemar_install_stage "${CMAKE_CURRENT_BINARY_DIR}/install")

install(TARGETS brindlemar-overlay RUNTIME DESTINATION "${BRINDLEMAR_INSTALL_APPDIR}")

# The program finds its folder through /proc/self/exe, which a link does not hide.
file(RELATIVE_PATH _brindlemar_program_from_bin "/${CMAKE_INSTALL_BINDIR}"
  "/${BRINDLEMAR_INSTALL_APPDIR}/brindlemar-overlay")
file(MAKE_DIRECTORY "${_brindlemar_install_stage}/bin")
file(CREATE_LINK "${_brindlemar_program_from_bin}"
  "${_brindlemar_install_stage}/bin/${BRINDLEMAR_PACKAGE_NAME}" SYMBOLIC)
install(FILES "${_brindlemar_install_stage}/bin/${BRINDLEMAR_PACKAGE_NAME}"
  DESTINATION "${CMAKE_INSTALL_BINDIR}")

# The class the shell gives its windows: the package name with its first letter in capitals.
string(SUBSTRING "${BRINDLEMAR_PACKAGE_NAME}" 0 1 _brindlemar_initial)
string(SUBSTRING "${BRINDLEMAR_PACKAGE_NAME}" 1 -1 _brindlemar_rest)
string(TOUPPER "${_brindlemar_initial}" _brindlemar_initial)
set(BRINDLEMAR_WM_CLASS "${_brindlemar_initial}${_brindlemar_rest}")
set(_brindlemar_entry_template "${CMAKE_CURRENT_SOURCE_DIR}/cmake/desktop_entry.desktop.in")
configure_file(cmake/install_desktop_entry.cmake.in
  "${_brindlemar_install_stage}/install_desktop_entry.cmake" @ONLY)
install(SCRIPT "${_brindlemar_install_stage}/install_desktop_entry.cmake")

# icons/<n>x<n>.png go to hicolor's <n>x<n>; <n>x<n>@2x.png, drawn at twice the size for a
# display scaled by two, to <n>x<n>@2; the drawing they are rendered from is the scalable one.
set(_brindlemar_hicolor "${CMAKE_INSTALL_DATADIR}/icons/hicolor")
file(GLOB _brindlemar_icon_pngs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/icons/*.png")
foreach(_png IN LISTS _brindlemar_icon_pngs)
  get_filename_component(_name "${_png}" NAME)
  if(NOT _name MATCHES "^([0-9]+x[0-9]+)(@([0-9]+)x)?\\.png$")
    message(FATAL_ERROR "icons/${_name}: not a size of the hicolor theme (<n>x<n>[@<k>x].png)")
  endif()
  set(_size_dir "${CMAKE_MATCH_1}")
  if(CMAKE_MATCH_3)
    string(APPEND _size_dir "@${CMAKE_MATCH_3}")
  endif()
  install(FILES "${_png}" DESTINATION "${_brindlemar_hicolor}/${_size_dir}/apps"
    RENAME "${BRINDLEMAR_PACKAGE_NAME}.png")
endforeach()
install(FILES "${CMAKE_CURRENT_SOURCE_DIR}/icons/icon.svg"
  DESTINATION "${_brindlemar_hicolor}/scalable/apps" RENAME "${BRINDLEMAR_PACKAGE_NAME}.svg")
