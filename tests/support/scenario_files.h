// The few file-system operations the scenario runner needs, kept in one
// place so that the runner itself stays free of system calls.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// Creates a fresh, empty folder under the system's temporary folder and
// returns its path ending in the path separator, or "" on failure.
std::string make_scenario_folder();

// Makes the folder `name` (bytes as given) inside `folder`; returns its path
// ending in the separator, or "" on failure.
std::string make_sub_folder(const std::string& folder, const std::string& name);

// Removes a folder and everything in it. Returns 1, or 0 when some of it
// could not be removed.
int remove_scenario_folder(const std::string& folder);

// Writes `bytes` to folder + relative ('/' or '\' separate sub-folders,
// which are created). Returns 1, or 0 on failure.
int write_scenario_file(const std::string& folder, const std::string& relative,
                        const std::string& bytes);

// Copies a file into the folder under its own name; returns the new path
// or "" on failure.
std::string copy_into_folder(const std::string& source, const std::string& folder);

// Names of the files directly in the folder whose name ends in `suffix`
// (ASCII case ignored), sorted.
std::vector<std::string> list_files_with_suffix(const std::string& folder,
                                                const std::string& suffix);

// Size of a file, or -1 when it does not exist.
int64_t file_size_of(const std::string& path);

// Bytes of the file from `offset` to its end ("" when it cannot be read).
std::string read_file_from(const std::string& path, int64_t offset);

// Every file below `folder` (recursively) whose name ends in `suffix`, as
// full paths, sorted.
std::vector<std::string> find_files_below(const std::string& folder, const std::string& suffix);

// Separator of this system's paths.
char folder_separator();
