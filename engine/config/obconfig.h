// Internal declarations of the engine configuration reader ("obconfig").
//
// The configuration file and the user file share one way of reading lines,
// so a line means the same in both.
#pragma once

#include <cstddef>
#include <cstdio>

// Room for one line of a configuration file: 1023 characters and a terminator.
inline constexpr size_t OB_CONFIG_LINE_SIZE = 1024;

// Reads the next line into `line` without its line end. A longer line is
// read in pieces, each a line of its own; a line of exactly 1023 characters
// is one line (its line end is not taken for an empty line after it). False
// at end of file when nothing was read.
bool ob_read_config_line(std::FILE* file, char (&line)[OB_CONFIG_LINE_SIZE]);
