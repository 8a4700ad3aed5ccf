// app_uuid answers the application image's UUID: the main executable's GNU
// build id, its first 16 bytes as upper-case 8-4-4-4-12 text (the form of
// the image list's UUIDs), or the whole id in hexadecimal when it is
// shorter; "" when the executable has none. Computed once.
//
// Thread safety: may be called from any thread; the text stays valid for
// the life of the process.
#pragma once

const char* app_uuid(void);
