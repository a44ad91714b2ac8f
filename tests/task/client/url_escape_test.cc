#include "task/client/url_escape.h"

#include <gtest/gtest.h>

#include <string>

namespace vantu::task {
namespace {

// ---------------------------------------------------------------------------
// URL escaping.

TEST(UrlEscapeTest, Table) {
  struct Case {
    std::string in, query, path;
  };
  const Case cases[] = {
      {"web-01_a.b~Z9", "web-01_a.b~Z9", "web-01_a.b~Z9"},
      {"web 01", "web+01", "web%2001"},
      {"a/b c", "a%2Fb+c", "a%2Fb%20c"},
      {"$&+:=@", "%24%26%2B%3A%3D%40", "$&+:=@"},
      {";,?#%/", "%3B%2C%3F%23%25%2F", "%3B%2C%3F%23%25%2F"},
      {"中\xff\x01", "%E4%B8%AD%FF%01", "%E4%B8%AD%FF%01"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(QueryEscape(c.in), c.query);
    EXPECT_EQ(PathEscape(c.in), c.path);
  }
}

}  // namespace
}  // namespace vantu::task
