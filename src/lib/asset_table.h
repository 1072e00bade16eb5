// The embedded assets of the program (the page, the two legal pages, the samples) and the
// default window icon, generated at build time by tools/asset_packer from dist/ and icons/.
#pragma once

#include <cstdint>

#include "host/assets.h"

AssetTable asset_table_embedded();
// The 16 x 16 default window icon, 8-bit RGBA, rows from the top (1,024 bytes).
const std::uint8_t* asset_window_icon_rgba();
