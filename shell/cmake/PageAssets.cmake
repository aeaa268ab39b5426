# Placeholder until the asset generator lands: no generated sources yet.
set(BRINDLEMAR_GENERATED_ASSET_SOURCES "")
set(BRINDLEMAR_GENERATED_ICON_SOURCES "")
