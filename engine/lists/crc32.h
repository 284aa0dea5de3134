// CRC-32 of the IEEE 802.3 / zlib kind (reflected polynomial 0xEDB88320,
// initial value 0xFFFFFFFF, final complement), computed in three steps so a
// list can be checked as it is read. Built on zlib's crc32.
#pragma once

#include <cstddef>
#include <cstdint>

namespace obrix {

uint32_t crc32_init();
uint32_t crc32_add(const void* data, size_t length, uint32_t running);
uint32_t crc32_term(uint32_t running);

// One byte into a running value.
uint32_t crc32_add_byte(unsigned char byte, uint32_t running);
// A whole buffer, start to finish.
uint32_t crc32_of(const void* data, size_t length);
// A whole file through stdio: false (with a perror message naming the file)
// when it cannot be opened; *length is -1 after a read error.
bool crc32_of_file(const char* path, uint32_t* crc, long* length);

}  // namespace obrix
