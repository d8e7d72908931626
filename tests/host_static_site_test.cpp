// Resolving paths below the site root from its open descriptor: the kernel's
// RESOLVE_BENEATH and the component walk that stands in for it must agree on
// every case, links inside the site followed, every way out refused.
#include "host/static_site.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

class SiteRootTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/quill-site-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        top_ = fs::canonical(pattern);
        root_ = top_ / "site";
        fs::create_directories(root_ / "sub");
        fs::create_directories(top_ / "site-sibling");
        write(root_ / "a.txt", "A");
        write(root_ / "sub" / "b.txt", "B");
        write(root_ / "sub" / "index.htm", "I");
        write(top_ / "outside.txt", "secret");
        write(top_ / "site-sibling" / "x.txt", "secret");
        fs::create_symlink("sub/b.txt", root_ / "rel-link.txt");
        fs::create_symlink(root_ / "sub" / "b.txt", root_ / "abs-link.txt");
        fs::create_symlink("../a.txt", root_ / "sub" / "up-link.txt");
        fs::create_symlink(root_, root_ / "root-link");
        fs::create_symlink("../outside.txt", root_ / "out-rel");
        fs::create_symlink("../../outside.txt", root_ / "sub" / "deep-out");
        fs::create_symlink(top_ / "outside.txt", root_ / "out-abs");
        fs::create_symlink(top_ / "site-sibling" / "x.txt", root_ / "prefix-link");
        fs::create_symlink("loop", root_ / "loop");
        ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
        root_fd_ = ::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(root_fd_, 0);
    }

    void TearDown() override {
        ::close(root_fd_);
        fs::remove_all(top_);
    }

    static void write(const fs::path& file, const char* text) { std::ofstream(file) << text; }

    static std::string contents(int fd) {
        char buffer[64];
        ssize_t n = ::pread(fd, buffer, sizeof buffer, 0);
        return n < 0 ? std::string("(unreadable)") : std::string(buffer, static_cast<size_t>(n));
    }

    fs::path top_, root_;
    int root_fd_ = -1;
};

TEST_F(SiteRootTest, BothResolutionsFollowLinksInsideAndRefuseEveryWayOut) {
    struct Case {
        const char* relative;
        const char* text;  // contents when opened
        int error;  // errno when refused
    };
    const Case cases[] = {
        {"a.txt", "A", 0},
        {"sub/b.txt", "B", 0},
        {"rel-link.txt", "B", 0},
        {"abs-link.txt", "B", 0},  // absolute, but naming a file inside
        {"sub/up-link.txt", "A", 0},  // climbs, but stays inside
        {"root-link/root-link/a.txt", "A", 0},
        {"out-rel", nullptr, EXDEV},
        {"sub/deep-out", nullptr, EXDEV},
        {"out-abs", nullptr, EXDEV},
        {"prefix-link", nullptr, EXDEV},  // "site-sibling" only begins like "site"
        {"root-link/out-abs", nullptr, EXDEV},
        {"loop", nullptr, ELOOP},
        {"missing.txt", nullptr, ENOENT},
        {"a.txt/x", nullptr, ENOTDIR},
    };
    for (ResolveMode mode : {ResolveMode::kernel_first, ResolveMode::walk_only}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.relative) + (mode == ResolveMode::walk_only ? " (walk)" : " (kernel)"));
            int error = 0;
            int fd = open_below_root(root_fd_, root_.native(), c.relative, mode, error);
            if (c.text) {
                ASSERT_GE(fd, 0) << "errno " << error;
                EXPECT_EQ(contents(fd), c.text);
                ::close(fd);
            } else {
                EXPECT_EQ(fd, -1);
                EXPECT_EQ(error, c.error);
            }
        }
    }
}

TEST_F(SiteRootTest, UrlsMapToOpenFilesOrRefusals) {
    struct Case {
        const char* url;
        unsigned status;
        const char* text;  // served contents when 200
        const char* physical;  // below the root, when checked
    };
    const Case cases[] = {
        {"/a.txt", 200, "A", "a.txt"},
        {"/abs-link.txt", 200, "B", "abs-link.txt"},  // URL_MAP sees the URL's name
        {"/sub/", 200, "I", "sub/index.htm"},
        {"/root-link/sub", 200, "I", "root-link/sub/index.htm"},
        {"/", 403, nullptr, nullptr},  // a folder without index
        {"/fifo", 403, nullptr, nullptr},  // opened without waiting, not served
        {"/out-abs", 403, nullptr, nullptr},
        {"/%2e%2e/outside.txt", 403, nullptr, nullptr},
        {"/missing.txt", 404, nullptr, nullptr},
        {"/a.txt/x", 404, nullptr, nullptr},
        {"/a%zz", 400, nullptr, nullptr},
        {"a.txt", 400, nullptr, nullptr},
    };
    // Twice: the second round comes from the cache of open files.
    for (int round = 0; round < 2; ++round) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.url) + " round " + std::to_string(round));
            SiteMapping mapping = map_url_to_site(root_, c.url);
            EXPECT_EQ(mapping.status, c.status);
            if (c.physical) {
                EXPECT_EQ(mapping.physical_path, (root_ / c.physical).string());
            }
            int fd = -1;
            unsigned long long size = 0;
            ASSERT_EQ(site_file_extent(mapping, fd, size), c.text != nullptr);
            if (!c.text) continue;
            EXPECT_EQ(size, std::string(c.text).size());
            EXPECT_EQ(contents(fd), c.text);
        }
    }
}

TEST_F(SiteRootTest, ExtentFollowsTheOpenFileNotItsName) {
    SiteMapping mapping = map_url_to_site(root_, "/a.txt");
    // Grown in place, then renamed away: the open file is still what is sent,
    // at its size now.
    write(root_ / "a.txt", "AAAA");
    fs::rename(root_ / "a.txt", top_ / "moved.txt");
    int fd = -1;
    unsigned long long size = 0;
    ASSERT_TRUE(site_file_extent(mapping, fd, size));
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(contents(fd), "AAAA");
}

}  // namespace
