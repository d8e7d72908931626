/*
 * Wraps std::filesystem for the scenario runner so that failures come back as return values ("",
 * 0, -1 or a short list) instead of exceptions. The filesystem calls take a std::error_code, and
 * the file streams are checked by state. Folders handed back end in the separator, so callers
 * build paths by plain concatenation, as make_sub_folder and copy_into_folder do. Listings are
 * sorted so their order does not depend on how the directory is iterated.
 */
#include "tests/support/scenario_files.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// Compares byte by byte and folds only ASCII A–Z, so bytes of multibyte characters must match
// exactly; "Module.DLL" ends with ".dll".
bool ends_with_ignore_case(const std::string& text, const std::string& suffix) {
    if (text.size() < suffix.size()) return false;
    for (size_t i = 0; i < suffix.size(); ++i) {
        char a = text[text.size() - suffix.size() + i];
        char b = suffix[i];
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
        if (a != b) return false;
    }
    return true;
}

}  // namespace

char folder_separator() { return static_cast<char>(fs::path::preferred_separator); }

std::string make_scenario_folder() {
    // Static and atomic, so calls in the same process get different names even when the random
    // number and the clock value repeat.
    static std::atomic<unsigned> counter{0};
    std::error_code error;
    fs::path base = fs::temp_directory_path(error);
    if (error) return "";
    std::random_device random;
    auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = "quill-scenario-" + std::to_string(random()) + "-" +
                           std::to_string(static_cast<unsigned long long>(now)) + "-" +
                           std::to_string(counter++);
        fs::path folder = base / name;
        // create_directory returns false without an error when the name already exists, so a clash
        // just moves on to the next attempt; after 100 failed attempts the result is "".
        if (fs::create_directory(folder, error) && !error) return folder.string() + folder_separator();
    }
    return "";
}

std::string make_sub_folder(const std::string& folder, const std::string& name) {
    // Joined as bytes: on Windows path::string() gives UTF-8, not the bytes
    // the path was made from, and the modules read names in the code page.
    std::string below = folder + name;
    std::error_code error;
    if (!fs::create_directory(fs::path(below), error) || error) return "";
    return below + folder_separator();
}

int remove_scenario_folder(const std::string& folder) {
    std::error_code error;
    // A folder that does not exist gives no error here, so the result is 1.
    fs::remove_all(fs::path(folder), error);
    return error ? 0 : 1;
}

int write_scenario_file(const std::string& folder, const std::string& relative,
                        const std::string& bytes) {
    std::string normal = relative;
    // Turning '\' into '/' lets scenario names split into sub-folders on every system; on POSIX a
    // '\' would otherwise stay inside the file name.
    std::replace(normal.begin(), normal.end(), '\\', '/');
    fs::path path = fs::path(folder) / fs::path(normal);
    std::error_code error;
    // A failure here is not reported directly; the open below then fails and yields 0.
    if (path.has_parent_path()) fs::create_directories(path.parent_path(), error);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return 0;
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return out.good() ? 1 : 0;
}

std::string copy_into_folder(const std::string& source, const std::string& folder) {
    // Joined as bytes, so folder must already end in the separator.
    std::string target = folder + fs::path(source).filename().string();
    std::error_code error;
    fs::copy_file(fs::path(source), fs::path(target), fs::copy_options::overwrite_existing, error);
    if (error) return "";
    return target;
}

std::vector<std::string> list_files_with_suffix(const std::string& folder,
                                                const std::string& suffix) {
    std::vector<std::string> names;
    std::error_code error;
    // An error ends the loop and the names found so far are returned; a missing folder gives an
    // empty list.
    for (fs::directory_iterator it(fs::path(folder), error), end; !error && it != end;
         it.increment(error)) {
        if (!it->is_regular_file(error)) continue;
        std::string name = it->path().filename().string();
        // Only the file name is tested, while find_files_below tests the full path.
        if (ends_with_ignore_case(name, suffix)) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

int64_t file_size_of(const std::string& path) {
    std::error_code error;
    auto size = fs::file_size(fs::path(path), error);
    if (error) return -1;
    return static_cast<int64_t>(size);
}

std::string read_file_from(const std::string& path, int64_t offset) {
    std::ifstream in(fs::path(path), std::ios::binary);
    if (!in) return "";
    // An offset of 0 reads the whole file.
    in.seekg(offset);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return bytes;
}

std::vector<std::string> find_files_below(const std::string& folder, const std::string& suffix) {
    std::vector<std::string> paths;
    std::error_code error;
    for (fs::recursive_directory_iterator it(fs::path(folder), error), end; !error && it != end;
         it.increment(error)) {
        if (!it->is_regular_file(error)) continue;
        std::string path = it->path().string();
        if (ends_with_ignore_case(path, suffix)) paths.push_back(path);
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}
