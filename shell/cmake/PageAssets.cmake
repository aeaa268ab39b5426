# The page template and the window icon become constant data of the program at build time.
# The generator runs again whenever its input or the generator itself changes, so the script
# hash that the program stores always belongs to the template it carries.

# page_location (config/product.json): the template's folder, relative to this project folder.
set(BRINDLEMAR_PAGE_TEMPLATE "${CMAKE_CURRENT_SOURCE_DIR}/${BRINDLEMAR_PAGE_LOCATION}/index.html")
# The largest size of the icon group; the window icon is scaled down from it.
set(BRINDLEMAR_WINDOW_ICON_PNG "${CMAKE_CURRENT_SOURCE_DIR}/icons/256x256.png")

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
  COMMAND brindlemar_asset_gen icon "${BRINDLEMAR_WINDOW_ICON_PNG}"
          "${_brindlemar_assets_dir}/embedded_icon_data.cpp"
  DEPENDS brindlemar_asset_gen "${BRINDLEMAR_WINDOW_ICON_PNG}"
  COMMENT "Embedding the window icon"
  VERBATIM)

set(BRINDLEMAR_GENERATED_ASSET_SOURCES "${_brindlemar_assets_dir}/page_assets_data.cpp")
set(BRINDLEMAR_GENERATED_ICON_SOURCES "${_brindlemar_assets_dir}/embedded_icon_data.cpp")
