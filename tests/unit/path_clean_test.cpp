/*
 * Tables of paths and expected results, run through two cleaners. clean_path gives a path rooted
 * at a slash, while clean leaves a relative path relative. The quick test is_clean_path is checked
 * against clean_path, and cleaning an already cleaned path must change nothing.
 */
#include <gtest/gtest.h>

#include <string_view>

#include "platform/path_clean.hpp"

namespace {

struct Case {
    const char* in;
    const char* out;
};

TEST(PathClean, RequestPaths) {
    // A ".." at the root is dropped: "/abc/def/../../.." has one more ".." than names and still
    // ends at "/". A trailing slash survives, and repeated ones shrink to one.
    const Case cases[] = {
        {"", "/"},
        {"/", "/"},
        {"/index", "/index"},
        {"index", "/index"},
        {"//index", "/index"},
        {"/a/../index", "/index"},
        {"/a/./b", "/a/b"},
        {"/a/b/", "/a/b/"},
        {"/a//b//", "/a/b/"},
        {"/..", "/"},
        {"/../..", "/"},
        {"/../a", "/a"},
        {"/a/..", "/"},
        {"/a/../", "/"},
        {"/.", "/"},
        {"/./", "/"},
        {"/a/b/c/../../d", "/a/d"},
        {"/abc/def/../../..", "/"},
        {"/a/./", "/a/"},
        {"/index/", "/index/"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::clean_path(c.in), c.out) << "input: " << c.in;
        // The quick test agrees: a path is clean exactly when cleaning leaves it as it is.
        EXPECT_EQ(platform::is_clean_path(c.in), std::string_view(c.out) == c.in) << "input: " << c.in;
        EXPECT_TRUE(platform::is_clean_path(c.out)) << "output: " << c.out;
    }
}

TEST(PathClean, RelativePaths) {
    // With no root to stop at, unmatched ".." stay: in "a/../../b" the first cancels "a", the
    // second is kept, giving "../b".
    const Case cases[] = {
        {"", "."},    {"a/b", "a/b"}, {"a/../..", ".."}, {"../../a", "../../a"}, {"a/../../b", "../b"},
        {"./a", "a"}, {"a/.", "a"},   {"..", ".."},      {"../a/..", ".."},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::clean(c.in), c.out) << "input: " << c.in;
}

TEST(PathClean, CleaningIsIdempotent) {
    for (const char* p : {"/a/../b/./c//", "//x/..//y", "/../../z/", "a/../../b"}) {
        const auto once = platform::clean_path(p);
        EXPECT_EQ(platform::clean_path(once), once) << p;
    }
}

}  // namespace
