// app_uuid answers the application image's UUID: the main executable's GNU
// build id, its first 16 bytes as 32 lower-case hexadecimal digits (the
// whole id when shorter), "" when the executable has none. It is kept by
// the image database (dyld_image_info_db.h), whose records name every
// image the same way.
//
// Thread safety: may be called from any thread; the text stays valid for
// the life of the process.
#pragma once

#include "monitor/memory/dyld_image_info_db.h"
