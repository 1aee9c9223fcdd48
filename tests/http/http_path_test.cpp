/*
 * Checks path cleaning against a table: repeated slashes collapse, dot segments resolve without
 * climbing above the root, and a trailing slash survives, so /a/./ gives /a/ but /a/. gives /a.
 */
#include "server/path.hpp"

#include <gtest/gtest.h>

namespace mapper::server {
namespace {

TEST(HttpPath, CleanFormKeepsOnlyATrailingSlash) {
  const struct {
    const char* path;
    const char* clean;
  } cases[] = {
      {"/", "/"},
      {"/a", "/a"},
      {"/a/", "/a/"},
      {"/a/b", "/a/b"},
      {"//", "/"},
      {"///a", "/a"},
      {"/a//b", "/a/b"},
      {"/a///", "/a/"},
      {"/./a", "/a"},
      {"/.", "/"},
      {"/a/.", "/a"},
      {"/a/./", "/a/"},
      {"/a/..", "/"},
      {"/a/../", "/"},
      {"/a/b/../c", "/a/c"},
      {"/a/b/c/../../d/", "/a/d/"},
      {"/..", "/"},
      {"/../../a", "/a"},
      {"/...", "/..."},
      {"/.a/..b/", "/.a/..b/"},
      {"/a b/%/\x01", "/a b/%/\x01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(cleanPath(c.path), c.clean);
    // The predicate must agree with the rewrite: /a//b is not clean because it changes, /... is
    // because it does not.
    EXPECT_EQ(isCleanPath(c.path), std::string_view(c.path) == c.clean);
    EXPECT_TRUE(isCleanPath(c.clean));
  }
}

}  // namespace
}  // namespace mapper::server
