// Temporary folders and whole-file reads and writes for tests.
#pragma once
#include <string>

// A fresh folder under the system's temporary folder, ending in '/', removed
// with everything in it when the object goes away.
struct TempFolder {
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    std::string path;  // ends in '/'
    std::string file(const std::string& name) const { return path + name; }
};

// Writes `bytes` to `path` exactly (binary).
void write_file(const std::string& path, const std::string& bytes);

// The bytes of `path`, or an empty text when it cannot be read.
std::string read_file(const std::string& path);

bool file_exists(const std::string& path);
