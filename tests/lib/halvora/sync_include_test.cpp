/*
 * Checks how include paths are resolved and how included documents are merged, with all files held
 * in memory. The path test compares CleanPath and IncludeParent with fixed tables. The walk tests
 * run LoadWithIncludes over a small document type that supplies the Includes and Merge it works
 * with. Their reader resolves names through the same IncludeParent and logs each request before
 * looking it up, so the log shows the order of reading and where a load stopped.
 */
#include "lib/halvora/sync_include.h"

#include <gtest/gtest.h>

#include <map>
#include <utility>

#include "base/strings.h"

namespace halvora {
namespace {

TEST(IncludePaths, LexicalWithSlashesOnEverySystem) {
  // Cleaning works on the text alone. A backslash is an ordinary character: in "a\b/../c" the
  // whole segment "a\b" is removed by "..", leaving "c", and "a\..\b" has no slash and stays
  // unchanged.
  const std::pair<const char*, const char*> clean[] = {
      {"", "."},          {".", "."},
      {"a//b", "a/b"},    {"./a/./b/", "a/b"},
      {"a/../..", ".."},  {"../../a", "../../a"},
      {"/../a", "/a"},    {"a/b/../../../c", "../c"},
      {"/", "/"},         {"//a//", "/a"},
      {"a\\b/../c", "c"}, {"a\\..\\b", "a\\..\\b"},
  };
  for (const auto& [in, want] : clean) EXPECT_EQ(CleanPath(in), want) << in;

  struct Case {
    const char* parent;
    const char* file;
    const char* want;
  };
  // A file is joined to the directory of its includer and then cleaned: "conf/sub/a.yaml" with
  // "../b.yaml" gives "conf/sub/../b.yaml", hence "conf/b.yaml". An empty file name leaves just
  // the directory.
  for (const Case& c : {
           Case{"", "conf/org.yaml", "conf/org.yaml"},
           Case{"", "./x/../org.yaml", "org.yaml"},
           Case{"conf/org.yaml", "sub/a.yaml", "conf/sub/a.yaml"},
           Case{"conf/sub/a.yaml", "../b.yaml", "conf/b.yaml"},
           Case{"org.yaml", "sub/a.yaml", "sub/a.yaml"},
           Case{"conf/org.yaml", "/etc/a.yaml", "conf/etc/a.yaml"},  // textual join
           Case{"/abs/org.yaml", "../../x.yaml", "/x.yaml"},
           Case{"/org.yaml", "a.yaml", "/a.yaml"},
           Case{"conf/org.yaml", "", "conf"},
       }) {
    EXPECT_EQ(IncludeParent(c.parent, c.file), c.want) << c.parent << " + " << c.file;
  }
}

// A document of named values, each file written "include=a,b;key=value;...".
struct Doc {
  std::vector<std::string> Includes;
  std::map<std::string, std::string> Values;
  // Values of the other document win, while Includes stays that of the left side; the walk test
  // relies on both.
  Doc Merge(const Doc& other) const {
    Doc out = *this;
    for (const auto& [k, v] : other.Values) out.Values[k] = v;
    return out;
  }
};

// Files keyed by the path the loader resolves (parent, path) to, with every request logged.
struct Files {
  std::map<std::string, std::string> Content;
  std::vector<std::pair<std::string, std::string>> Requests;

  base::Expected<Doc> operator()(const std::string& parent, const std::string& path) {
    // Logged before the lookup, so a request for an absent file is counted too.
    Requests.emplace_back(parent, path);
    auto it = Content.find(IncludeParent(parent, path));
    if (it == Content.end()) return base::Error("no such file: " + path);
    Doc d;
    for (std::string_view part : base::Split(it->second, ";")) {
      // Splits at the first "=", so each part of the content has to contain one.
      const std::size_t eq = part.find('=');
      const std::string key(part.substr(0, eq)), value(part.substr(eq + 1));
      if (key == "include") {
        for (std::string_view inc : base::Split(value, ",")) d.Includes.emplace_back(inc);
      } else {
        d.Values[key] = value;
      }
    }
    return d;
  }
};

// The reader is captured by reference so that its log ends up in the caller's object. The root is
// asked for with an empty parent.
base::Expected<Doc> load(Files& files, const std::string& root) {
  return LoadWithIncludes<Doc>(
      [&](const std::string& p, const std::string& f) { return files(p, f); }, "", root);
}

TEST(IncludeWalk, RelativeToTheIncluderDepthFirstLaterWins) {
  Files files;
  files.Content = {
      {"conf/org.yaml", "include=sub/a.yaml,c.yaml;x=root;y=root;z=root"},
      {"conf/sub/a.yaml", "include=../b.yaml;x=a;y=a"},
      {"conf/b.yaml", "x=b"},
      {"conf/c.yaml", "y=c"},
  };
  auto doc = load(files, "conf/org.yaml");
  ASSERT_TRUE(doc) << doc.error().Text();
  // x goes from root to a to b, since a file's own includes are merged over it. y goes from root
  // to a and then to c, the later include. Nothing overrides z.
  EXPECT_EQ(doc->Values,
            (std::map<std::string, std::string>{{"x", "b"}, {"y", "c"}, {"z", "root"}}));
  // The "../b.yaml" named inside a.yaml does not leak into the root's list.
  EXPECT_EQ(doc->Includes, (std::vector<std::string>{"sub/a.yaml", "c.yaml"}));
  EXPECT_EQ(files.Requests,
            (std::vector<std::pair<std::string, std::string>>{{"", "conf/org.yaml"},
                                                              {"conf/org.yaml", "sub/a.yaml"},
                                                              {"conf/sub/a.yaml", "../b.yaml"},
                                                              {"conf/org.yaml", "c.yaml"}}));
}

TEST(IncludeWalk, CyclesDepthAndFailuresEndTheLoad) {
  Files self;
  // The include is spelled "./a.yaml", so the cycle is found only if paths are cleaned before they
  // are compared.
  self.Content = {{"a.yaml", "include=./a.yaml"}};
  auto r = load(self, "a.yaml");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "include cycle: a.yaml -> a.yaml");
  EXPECT_EQ(self.Requests.size(), 1u) << "the repeated file is never read again";

  Files ring;
  ring.Content = {{"c/a.yaml", "include=d/b.yaml"}, {"c/d/b.yaml", "include=../a.yaml"}};
  r = load(ring, "c/a.yaml");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "include cycle: c/a.yaml -> c/d/b.yaml -> c/a.yaml");

  // A diamond is no cycle: the same file included twice along different branches.
  Files diamond;
  // s.yaml is reached through a.yaml and through b.yaml, but never from itself, so what counts is
  // the chain of current includers and not the set of files already read.
  diamond.Content = {{"r.yaml", "include=a.yaml,b.yaml"},
                     {"a.yaml", "include=s.yaml"},
                     {"b.yaml", "include=s.yaml"},
                     {"s.yaml", "k=v"}};
  ASSERT_TRUE(load(diamond, "r.yaml"));

  Files deep;
  // Files 0.yaml to 31.yaml are read, which makes 32 requests; 32.yaml is refused before it is
  // requested. The chain of 40 is long enough for the limit to end it.
  for (std::size_t i = 0; i < 40; ++i) {
    deep.Content[std::to_string(i) + ".yaml"] = "include=" + std::to_string(i + 1) + ".yaml";
  }
  r = load(deep, "0.yaml");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "includes nested deeper than 32: 32.yaml");
  EXPECT_EQ(deep.Requests.size(), kMaxIncludeDepth);

  // The absent file sits between two good ones, which shows that the failure stops the walk before
  // b.yaml.
  Files missing;
  missing.Content = {
      {"r.yaml", "include=a.yaml,gone.yaml,b.yaml"}, {"a.yaml", "k=a"}, {"b.yaml", "k=b"}};
  r = load(missing, "r.yaml");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "no such file: gone.yaml");
  EXPECT_EQ(missing.Requests.back().second, "gone.yaml") << "nothing after the failure is read";
}

}  // namespace
}  // namespace halvora
