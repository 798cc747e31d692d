/*
 * Checks the YAML layer from text to record and back: FromYAML fills a Settings record through its
 * field table, ParseYAML and ParseYAMLDocuments give nodes, and ToYAML and WriteYAML write text
 * that is read again. Free-form values are compared through WriteJSON, since one string shows both
 * type and nesting. The refusal tests feed text that is too deep, too long or malformed and look
 * for the reader's own message. The tests share the Settings type but no state.
 */
#include "base/yaml.h"

#include <gtest/gtest.h>

namespace demo {
// Holds one member for each kind of target the reader is tried on: text, a bounded integer, a
// bool, a double, a list, a free-form value and a duration.
struct Settings {
  std::string Oid;
  std::uint16_t Port = 0;
  bool Enabled = false;
  double Rate = 0;
  std::vector<std::string> Tags;
  base::Value Any;
  base::Duration Wait{};
};
}  // namespace demo

// Ties each YAML key to its member. The specialization has to stand before the first use of
// kFields for Settings, or the primary template would be instantiated instead.
template <>
inline constexpr auto base::kFields<demo::Settings> = base::Fields(
    base::Field("oid", &demo::Settings::Oid), base::Field("port", &demo::Settings::Port),
    base::Field("enabled", &demo::Settings::Enabled), base::Field("rate", &demo::Settings::Rate),
    base::Field("tags", &demo::Settings::Tags), base::Field("any", &demo::Settings::Any),
    base::Field("wait", &demo::Settings::Wait));

namespace base {
namespace {

using demo::Settings;

TEST(YAML, ReadsRecordsByTheirExactKeys) {
  Settings s;
  // Differs from the default of 0, so the check below can tell a value that was kept from one that
  // was reset.
  s.Rate = 2;
  auto r = FromYAML(
      "oid: 0123\nport: 514\nenabled: yes\nPort: 9\ntags: [a, 'b', 3]\n"
      "any: {n: 1, t: \"1\", l: [true, ~, 1.5, x], big: 18446744073709551615}\n",
      s);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(s.Oid, "0123");  // a text field keeps the scalar as written
  EXPECT_EQ(s.Port, 514);    // "Port" names no field: YAML keys match exactly
  EXPECT_TRUE(s.Enabled);
  EXPECT_EQ(s.Rate, 2);  // not mentioned, kept
  EXPECT_EQ(s.Tags, (std::vector<std::string>{"a", "b", "3"}));
  EXPECT_EQ(s.Wait, base::Duration(0));
  ASSERT_TRUE(FromYAML("wait: 1m30s", s));
  EXPECT_EQ(s.Wait, std::chrono::seconds(90));
  // A bare number counts the duration's own ticks, while a number with units is converted: 1m30s
  // is 60 + 30 = 90 seconds.
  ASSERT_TRUE(FromYAML("wait: 1500", s));
  EXPECT_EQ(s.Wait, base::Duration(1500));
  EXPECT_FALSE(FromYAML("wait: soon", s));
  // Any still holds what the first read gave it, although three later reads, one of them failing,
  // went into the same record. 18446744073709551615 is 2^64 - 1, too large for a signed 64-bit
  // integer, and must not be rounded through a double. The quoted "1" stays text while the bare 1
  // is a number.
  EXPECT_EQ(WriteJSON(s.Any),
            R"({"big":18446744073709551615,"l":[true,null,1.5,"x"],"n":1,"t":"1"})");
}

// Errors carry the key's path and the expected type. 70000 is an integer but exceeds 65535, so it
// gets the range message; a wrong top-level node has no key to name.
TEST(YAML, WrongTypesAreClearErrors) {
  struct Case {
    const char* yaml;
    const char* error;
  } cases[] = {
      {"port: \"514\"", "yaml: port: expected uint16, got string"},
      {"port: 70000", "yaml: port: number does not fit uint16"},
      {"port: [1]", "yaml: port: expected uint16, got sequence"},
      {"tags: a", "yaml: tags: expected []string, got scalar"},
      {"enabled: maybe", "yaml: enabled: expected bool, got string"},
      {"- 1", "yaml: expected mapping, got sequence"},
  };
  for (const auto& tc : cases) {
    Settings s;
    auto r = FromYAML(tc.yaml, s);
    ASSERT_FALSE(r) << tc.yaml;
    EXPECT_EQ(r.error().Text(), tc.error);
  }
  Settings s;
  auto bad = FromYAML("oid: [unclosed", s);
  ASSERT_FALSE(bad);
  // Only the prefix is compared, because the rest describes a syntax error. rfind with position 0
  // matches at the start of the text or not at all.
  EXPECT_EQ(bad.error().Text().rfind("yaml: ", 0), 0u) << bad.error().Text();
}

TEST(YAML, MultipleDocuments) {
  auto docs = ParseYAMLDocuments("oid: a\n---\noid: b\n---\noid: c\n");
  ASSERT_TRUE(docs) << docs.error().Text();
  ASSERT_EQ(docs->size(), 3u);
  Settings s;
  ASSERT_TRUE(FromYAML((*docs)[2], s));
  EXPECT_EQ(s.Oid, "c");
  // Empty text is a success with no documents, not an error and not a single null document.
  auto none = ParseYAMLDocuments("");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(YAML, AliasBombAndDeepNestingFail) {
  // Ten short lines: a holds nine scalars, and each later list holds nine aliases of the one
  // before. Expanded in full, j would hold 9^10 = 3486784401 scalars.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x]\n";
  char prev = 'a';
  for (char c = 'b'; c <= 'j'; ++c, ++prev) {
    bomb +=
        fmt::format("{0}: &{0} [*{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}]\n", c, prev);
  }
  auto r = ParseYAMLDocuments(bomb);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("aliases"), std::string::npos) << r.error().Text();

  // A few aliases are fine.
  auto ok = ParseYAML("base: &b {oid: x}\ncopy: *b\n");
  ASSERT_TRUE(ok) << ok.error().Text();

  // The first text never closes its brackets; the second is balanced, so depth is the only reason
  // to refuse it.
  for (const std::string& deep :
       {std::string(500000, '['), std::string(1500, '[') + std::string(1500, ']')}) {
    auto d = ParseYAMLDocuments(deep);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().Text().rfind("yaml: ", 0), 0u) << d.error().Text();
  }
}

// Nesting is judged on the text before the YAML library sees it: its scanner holds every
// token of an open flow collection, and its own guard only says "bad file".
TEST(YAML, DeepNestingIsRefusedByItsOwnMessage) {
  // Each level is indented one column more than its parent: two levels give "k:", " k:" and then "
  // v".
  auto indented = [](int levels) {
    std::string out;
    for (int i = 0; i < levels; ++i) out += std::string(i, ' ') + "k:\n";
    return out + std::string(levels, ' ') + "v\n";
  };
  // Each round adds two levels, a sequence and a mapping, between the outer key and the last
  // sequence. So mixed(150) nests 2 * 150 + 2 = 302 deep and mixed(100) 202, on either side of
  // 256.
  auto mixed = [](int levels) {  // a sequence at its key's column, keys in compact entries
    std::string out = "k:\n";
    for (int i = 0; i < levels; ++i) out += std::string(2 * i, ' ') + "- k:\n";
    return out + std::string(2 * levels, ' ') + "- x\n";
  };
  struct Case {
    std::string text;
    bool deep;
  } cases[] = {
      {std::string(4 << 20, '['), true},
      {"a: " + std::string(300, '[') + std::string(300, ']'), true},
      {"a: " + std::string(200, '{') + std::string(200, '}'), false},
      {indented(300), true},
      {indented(200), false},
      {[&] {  // the same with Windows line ends
         std::string t = indented(300), out;
         for (char ch : t) out += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
         return out;
       }(),
       true},
      {"a:\n" +
           [] {
             std::string s;
             for (int i = 0; i < 300; ++i) s += "- ";
             return s + "x\n";
           }(),
       true},
      {mixed(150), true},
      {mixed(100), false},
      // Brackets that open nothing: quoted, commented, inside plain text and block scalars.
      {"a: \"" + std::string(300, '[') + "\"\nb: '" + std::string(300, '{') + "'\n# " +
           std::string(300, '[') + "\nc: x" + std::string(300, '[') + "\nd: don't " +
           std::string(300, '[') + "\ne: |\n  " + std::string(300, '[') + "\n  - - - - -\n" +
           "f: 1\n",
       false},
  };
  for (const Case& c : cases) {
    auto r = ParseYAMLDocuments(c.text);
    // Shallow texts must parse completely, not just pass the depth check. The message operands are
    // evaluated only when the expectation fails, so error() is not called on a good result; substr
    // keeps a text of megabytes out of the log.
    if (!c.deep) {
      EXPECT_TRUE(r) << c.text.substr(0, 60) << ": " << r.error().Text();
      continue;
    }
    ASSERT_FALSE(r) << c.text.substr(0, 60);
    EXPECT_NE(r.error().Text().find("nesting deeper than 256"), std::string::npos)
        << r.error().Text();
  }
  auto ok = ParseYAMLDocuments("a: \"x\"\nb: '[q'\nc: [x, {y: [1]}]\n");
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(WriteJSON(YAMLToValue(ok->at(0))), R"({"a":"x","b":"[q","c":["x",{"y":[1]}]})");
}

// yaml-cpp holds a flow collection's tokens until it closes, so their number is bounded on the
// text: per outermost collection, each one counted afresh, and across lines.
TEST(YAML, LongFlowCollectionsAreRefusedBeforeParsing) {
  // Gives n commas and n + 1 scalars, with a line break after every thousandth comma, so a count
  // that restarted on each line would miss the limit.
  auto entries = [](std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += i % 1000 == 999 ? "1,\n" : "1,";
    return out + "1";
  };
  const std::string full = entries(100000);
  // Two collections that each reach the limit are accepted, in one document or in two; a running
  // total would refuse them.
  for (const std::string& text :
       {"a: [" + full + "]\nb: {x: [" + full + "]}\n", "[" + full + "]\n---\n[" + full + "]\n"}) {
    auto r = ParseYAMLDocuments(text);
    EXPECT_TRUE(r) << r.error().Text();
  }
  // The second text passes the limit by nesting: the inner list has 100000 commas, and the one
  // before c, in the same outermost collection, makes 100001.
  for (const std::string& text : {"[" + entries(100001) + "]", "a: {b: [" + full + "], c: 1}"}) {
    auto r = ParseYAMLDocuments(text);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Text().find("a flow collection of more than 100000 entries"),
              std::string::npos)
        << r.error().Text();
  }
}

TEST(YAML, MalformedStreamEndsInsteadOfYieldingEndlessDocuments) {
  // The YAML library's document loop never ends on this text.
  auto docs = ParseYAMLDocuments(",k\"b\":\"{\"a\":[1,2,k\"b\":\"c\"}],\"x\":1e5}");
  ASSERT_FALSE(docs);
  EXPECT_EQ(docs.error().Text(), "yaml: malformed document stream");
}

TEST(YAML, WriterQuotesWhatWouldReadBackAsAnotherType) {
  for (const char* text :
       {"",        "true",        "False", "yes",        "off",     "null",        "~",
        "123",     "-1",          "0x1F",  "1.5",        "1e3",     ".inf",        "a: b",
        "- x",     "#c",          "x #y",  " lead",      "trail ",  "line\nbreak", "tab\there",
        "q\"uote", "back\\slash", "{a}",   "[b]",        "*star",   "&amp",        "!bang",
        "%p",      "@at",         "`tick", "plain text", "0.0.0.0", "ünïcode",     "key:"}) {
    Settings s;
    s.Oid = text;
    const std::string yaml = ToYAML(s);
    Settings back;
    auto r = FromYAML(yaml, back);
    ASSERT_TRUE(r) << text << ": " << r.error().Text() << "\n" << yaml;
    // This catches lost or altered characters but not a missing quote: a text field would take a
    // bare 123 as written. The free-form read below catches that, since there it would become a
    // number.
    EXPECT_EQ(back.Oid, text) << yaml;
    // The value read as free-form YAML is still text.
    auto node = ParseYAML(yaml);
    ASSERT_TRUE(node);
    ASSERT_TRUE(YAMLToValue(*node).get_object().at("oid").is_string()) << yaml;
  }
  // Keys need quoting as well: YAML 1.1 counts n among its boolean words. The number 2 stays bare
  // so that it reads back as a number.
  EXPECT_EQ(WriteYAML(Value(Object{{"plain", "text"}, {"num", 1}, {"n", 2}})),
            "plain: text\nnum: 1\n\"n\": 2\n");
}

TEST(YAML, WriterNestsListsAndMaps) {
  auto v = ParseJSON(R"({"a":{"b":[1,{"c":2,"d":[]},[3,4]],"e":{}},"f":"g"})");
  ASSERT_TRUE(v);
  const std::string yaml = WriteYAML(*v);
  // Empty containers are written in flow form, as block style cannot express them. A map or list
  // inside a list starts on its dash's line, and its further entries align two columns in.
  EXPECT_EQ(yaml,
            "a:\n"
            "  b:\n"
            "    - 1\n"
            "    - c: 2\n"
            "      d: []\n"
            "    - - 3\n"
            "      - 4\n"
            "  e: {}\n"
            "f: g\n");
  auto back = ParseYAML(yaml);
  ASSERT_TRUE(back);
  EXPECT_EQ(WriteJSON(YAMLToValue(*back)), WriteJSON(*v));
}

}  // namespace
}  // namespace base
