# The page template and the window icons become constant data of the program at build time.
# The generator runs again whenever its input or the generator itself changes, so the script
# hash that the program stores always belongs to the template it carries.

# page_location (config/product.json): the template's folder, relative to this project folder.
set(BRINDLEMAR_PAGE_TEMPLATE "${CMAKE_CURRENT_SOURCE_DIR}/${BRINDLEMAR_PAGE_LOCATION}/index.html")
# Every drawn size of the icon (icons/<n>x<n>.png), so that a window manager or task bar picks
# the one it shows instead of scaling one. 128x128@2x is the 256 image again, for hidpi themes.
file(GLOB BRINDLEMAR_WINDOW_ICON_PNGS CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/icons/*.png")
list(FILTER BRINDLEMAR_WINDOW_ICON_PNGS INCLUDE REGEX "/[0-9]+x[0-9]+\\.png$")

add_executable(brindlemar_asset_gen tools/asset_gen.cpp)
target_link_libraries(brindlemar_asset_gen PRIVATE brindlemar_warnings PkgConfig::BROTLI
  PkgConfig::SODIUM)

set(_brindlemar_assets_dir "${BRINDLEMAR_GENERATED_DIR}/brindlemar")

add_custom_command(
  OUTPUT "${_brindlemar_assets_dir}/page_assets_data.cpp"
  COMMAND brindlemar_asset_gen page "${BRINDLEMAR_PAGE_TEMPLATE}"
          "${_brindlemar_assets_dir}/page_assets_data.cpp"
  DEPENDS brindlemar_asset_gen "${BRINDLEMAR_PAGE_TEMPLATE}"
  COMMENT "Compressing the page template and hashing its inline script"
  VERBATIM)

add_custom_command(
  OUTPUT "${_brindlemar_assets_dir}/embedded_icon_data.cpp"
  COMMAND brindlemar_asset_gen icons "${_brindlemar_assets_dir}/embedded_icon_data.cpp"
          ${BRINDLEMAR_WINDOW_ICON_PNGS}
  DEPENDS brindlemar_asset_gen ${BRINDLEMAR_WINDOW_ICON_PNGS}
  COMMENT "Embedding the window icons"
  VERBATIM)

set(BRINDLEMAR_GENERATED_ASSET_SOURCES "${_brindlemar_assets_dir}/page_assets_data.cpp")
set(BRINDLEMAR_GENERATED_ICON_SOURCES "${_brindlemar_assets_dir}/embedded_icon_data.cpp")
