// The engine configuration file, read for one thing only: the category
// display names, for programs that show categories in words without loading
// the engine's lists.
#pragma once

#include "obrix.h"

namespace obrix {

// Applies each "categoryname" line of the file at `path` as the full reading
// does (the names are process-wide). OBERROPEN when the file cannot be opened.
[[nodiscard]] OB_RC ob_read_category_names(const char* path) noexcept;

}  // namespace obrix
