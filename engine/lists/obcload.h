// Loading, checking and releasing the control list.
#pragma once

#include <cstdint>

#include "obrix.h"
#include "service.h"

namespace obrix {

// The loader. With mapped-file routines installed (and "OBCNTL" in the tag)
// it maps instead and ignores the filter. On success *table and *count hold
// the new table (ID line included) and its kept entries, and *serial (when
// not null) the list's serial, which the table's ID line no longer holds
// once it is read into memory. With `shared` (and no routines installed),
// the table is the shared snapshot of this list version and filter when one
// can be found or made (snapshot.h), held in *shared; otherwise *shared is
// left empty and the table is the process's own.
// (Once named obload.)
[[nodiscard]] OB_RC load_list(OB_SERVICE* service, const char* tag, const char* path,
                              uint32_t filter_lo, uint32_t filter_hi, uint32_t filter_controls,
                              OB_LISTENTRY** table, int32_t* count, uint32_t* serial = nullptr,
                              Snapshot* shared = nullptr);
// The mapped variant: checks the mapping and hands out the table 4 bytes into it.
// (Once named obloadmmap.)
[[nodiscard]] OB_RC load_mapped_list(OB_SERVICE* service, const char* tag, const char* path,
                                     OB_LISTENTRY** table, int32_t* count,
                                     uint32_t* serial = nullptr);
// Releases the service's control list through whatever provided it.
// (Once named obfreecntl.)
void free_control_list(OB_SERVICE* service);

}  // namespace obrix
