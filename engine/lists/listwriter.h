// Writing control list files: the one encoder behind `vetter list build` and
// the tests' list fixtures, so both write exactly what the loader reads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "obrix.h"

namespace obrix {

// Encodes a list file: the count (entries + 1 for the ID line), the ID line
// (serial, then the check value, rest zero) and `entries`, which must be
// sorted by key with no repeats and with no all-zero key. The check value is
// computed over what is written.
std::vector<char> encode_control_list(uint32_t serial, const std::vector<OB_LISTENTRY>& entries);

// Sorts by key; entries with equal keys are merged (categories and flags ORed,
// the first one's kind kept). Returns the number of entries merged away.
// With `from`, only the entries from that index on are sorted and merged, and
// those before it are left as they are. With `unsorted` too, the entries
// from `from` up to it are sorted with no repeats already (an earlier merge):
// only the rest is sorted, then merged into them in one pass.
size_t sort_and_merge_entries(std::vector<OB_LISTENTRY>* entries, size_t from = 0);
size_t sort_and_merge_entries(std::vector<OB_LISTENTRY>* entries, size_t from, size_t unsorted);

// The date entry for `date` (seconds since the epoch).
OB_LISTENTRY date_entry(uint32_t date);

// The folder holding `path`: "." for a bare name, "/" for a name in the root.
std::string directory_of(const std::string& path);
// Makes a rename into `path`'s folder last over a crash; a failure loses
// nothing that was written, so it is not reported.
void sync_directory_of(const std::string& path);

// Whether a file may be renamed over `path`: it names nothing, or a regular
// file. A rename replaces whatever the name holds, so without this a list
// written to a device node, a pipe or a symbolic link would replace the node
// or the link itself. False with a reason (what `path` is instead).
bool replaceable_by_file(const std::string& path, std::string* error);

// Writes `bytes` to `path` through a temporary file renamed into place, so a
// running engine never maps a half-written list. Only a regular file (or no
// file) is replaced: see replaceable_by_file. False with a reason.
bool write_file_atomically(const std::string& path, const std::vector<char>& bytes,
                           std::string* error);

}  // namespace obrix
