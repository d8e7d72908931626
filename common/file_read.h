// Reading a small file whole, as the data files of the modules are read.
#pragma once

// Reads at most `cap` bytes of the file in binary mode into `buffer` (cap + 1
// bytes) and terminates them; *count gets the number read, or -1 (buffer
// untouched) when the file cannot be opened.
void read_whole_file(const char* path, char* buffer, int cap, int* count);
