// The engine's own mapped-file routines; the hooks are installed through the
// OB_ entry points in obrix.h.
#pragma once

#include <cstddef>

namespace obrix {

// Open-with-size: maps a copy of the whole file read-only, the version's
// shared snapshot where one can be had (the file itself must open and map
// for writing; see obext.cpp); links a
// node into the list at *context (an MapNode**). Null on failure (*size 0
// when the file did not open).
// (Once named getmmap.)
void* map_file_copy(void* context, const char* tag, const char* path, size_t* size);
// Unmaps the node whose base is `base`; " free invalid address\n" on stderr if none.
// (Once named freemmap.)
void unmap_file_copy(void* context, const char* tag, void* base);

}  // namespace obrix
