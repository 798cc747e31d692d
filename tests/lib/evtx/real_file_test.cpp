// A real event log, decoded and compared record by record with an independent reader's XML
// (evtxexport from Debian's libevtx-utils): every attribute, element and text of its XML must
// be in our tree where the expansion puts it, with the same value, and our tree must hold
// nothing else.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <pugixml.hpp>
#include <set>
#include <sstream>

#include "base/encoding.h"
#include "base/json.h"
#include "base/strings.h"
#include "lib/evtx/builder.h"

namespace {

std::string readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// "2010-11-21T03:55:59.626427100Z" as seconds since the Unix epoch.
double isoSeconds(const std::string& s) {
  int y, mo, d, h, mi;
  double sec;
  if (std::sscanf(s.c_str(), "%d-%d-%dT%d:%d:%lfZ", &y, &mo, &d, &h, &mi, &sec) != 6) return -1;
  y -= mo <= 2;
  const int era = y / 400, yoe = y - era * 400;
  const int doy = (153 * (mo + (mo > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t days = int64_t{era} * 146097 + yoe * 365 + yoe / 4 - yoe / 100 + doy - 719468;
  return double(days * 86400 + h * 3600 + mi * 60) + sec;
}

std::string textOf(const base::Value& v) {
  if (v.is_string()) return std::string(v.get_string());
  // A string array, which the other reader shows as its text.
  if (v.is_array() && v.get_array().size() == 1 && v.get_array()[0].is_string()) {
    return std::string(v.get_array()[0].get_string());
  }
  if (v.is_double() && v.get_double() == std::floor(v.get_double())) {
    return fmt::format("{}", int64_t(v.get_double()));
  }
  return base::WriteJSON(v);
}

// Our text forms differ from the other reader's for times (seconds since the epoch against
// ISO text), hexadecimal integers (numbers against 0x text), binary data (Base64 against
// hexadecimal) and GUIDs (bare against braced): those compare in one form. XML readers turn
// line ends into line feeds.
bool sameValue(std::string ours, const std::string& theirs) {
  std::erase(ours, '\r');
  if (ours == theirs) return true;
  if (theirs.size() == 38 && theirs.front() == '{' && theirs.back() == '}') {
    return base::ToUpper(ours) == base::ToUpper(theirs.substr(1, 36));
  }
  if (auto bin = base::Base64Decode(ours); bin && base::ToUpper(base::HexEncode(*bin)) == theirs) {
    return true;
  }
  char* end = nullptr;
  const double mine = std::strtod(ours.c_str(), &end);
  if (ours.empty() || *end != '\0') return false;
  if (theirs.size() > 20 && theirs[4] == '-' && theirs.back() == 'Z') {
    return std::fabs(isoSeconds(theirs) - mine) < 1e-5;
  }
  if (theirs.rfind("0x", 0) == 0) return double(std::strtoull(theirs.c_str(), nullptr, 16)) == mine;
  return false;
}

class Comparison {
 public:
  size_t Values = 0, Binaries = 0, Flattened = 0;
  std::vector<std::string> Mismatches;

  // One element of their XML against our value for it (none when our tree has no entry).
  void Element(const pugi::xml_node& x, const base::Value* ours, const std::string& path) {
    std::vector<std::pair<std::string, std::string>> attrs;
    for (const pugi::xml_attribute& a : x.attributes()) {
      if (std::string_view(a.name()) != "xmlns") attrs.emplace_back(a.name(), a.value());
    }
    std::map<std::string, std::vector<pugi::xml_node>> kids;
    std::vector<std::string> order;
    for (const pugi::xml_node& k : x.children()) {
      if (k.type() != pugi::node_element) continue;
      auto& group = kids[k.name()];
      if (group.empty()) order.push_back(k.name());
      group.push_back(k);
    }
    const std::string text = x.text().get();
    if (attrs.empty() && kids.empty()) {
      // An element that holds only text or a value is that value; an empty one has none. One
      // whose attributes had no values keeps its text under Value.
      if (ours != nullptr && ours->is_object() && ours->get_object().size() == 1 &&
          ours->get_object().contains("Value")) {
        ours = ours->get_object().if_contains("Value");
      }
      if (!text.empty()) {
        Leaf(ours, text, path);
      } else if (ours != nullptr && !empty(*ours)) {
        Mismatch(path, "an empty element has " + base::WriteJSON(*ours));
      }
      return;
    }
    if (ours == nullptr || !ours->is_object()) {
      Mismatch(path, ours == nullptr ? "missing" : "not a map: " + base::WriteJSON(*ours));
      return;
    }
    const base::Object& m = ours->get_object();
    std::set<std::string> expected;
    auto at = [&](const std::string& key) {
      expected.insert(key);
      return m.if_contains(key);
    };
    for (const auto& [name, value] : attrs) Leaf(at(name), value, path + "@" + name);
    // EventData's named Data values, flattened into Name to Value beside their siblings.
    const auto data = kids.find("Data");
    const bool flat = std::string_view(x.name()) == "EventData" && data != kids.end() &&
                      !m.contains("Data") && !data->second.front().attribute("Name").empty();
    if (flat) ++Flattened;
    for (const std::string& name : order) {
      const std::vector<pugi::xml_node>& group = kids[name];
      if (flat && name == "Data") {
        for (const pugi::xml_node& d : group) {
          const std::string key = d.attribute("Name").value();
          const std::string value = d.text().get();
          const base::Value* v = at(key);
          if (!value.empty()) {
            Leaf(v, value, path + "/" + key);
          } else if (v != nullptr && !empty(*v)) {
            Mismatch(path + "/" + key, "an empty Data has " + base::WriteJSON(*v));
          }
        }
        continue;
      }
      if (name == "Binary" && !group.front().text().empty()) ++Binaries;
      const base::Value* v = at(name);
      if (group.size() == 1) {
        Element(group.front(), v, path + "/" + name);
      } else if (v == nullptr || !v->is_array() || v->get_array().size() != group.size()) {
        Mismatch(path + "/" + name, fmt::format("{} elements against {}", group.size(),
                                                v ? base::WriteJSON(*v) : "nothing"));
      } else {
        for (size_t i = 0; i < group.size(); ++i) {
          const base::Value& item = v->get_array()[i];
          Element(group[i], item.is_null() ? nullptr : &item,
                  fmt::format("{}/{}[{}]", path, name, i));
        }
      }
    }
    if (!text.empty()) Leaf(at("Value"), text, path + "/text()");
    for (const auto& kv : m) {
      // The other reader leaves out what is empty.
      if (!expected.contains(std::string(kv.key())) && !empty(kv.value())) {
        Mismatch(path + "/" + std::string(kv.key()), "ours only: " + base::WriteJSON(kv.value()));
      }
    }
  }

 private:
  // What the other reader shows as nothing: an empty map, or a text of only white space (one
  // Data of the real file holds a line end, which it leaves out).
  static bool empty(const base::Value& v) {
    if (v.is_object()) return v.get_object().empty();
    return v.is_string() && v.get_string().find_first_not_of(" \r\n\t") == std::string::npos;
  }
  void Leaf(const base::Value* ours, const std::string& theirs, const std::string& path) {
    ++Values;
    if (ours == nullptr) {
      Mismatch(path, "missing, theirs " + theirs);
    } else if (!sameValue(textOf(*ours), theirs)) {
      Mismatch(path, textOf(*ours) + " against " + theirs);
    }
  }
  void Mismatch(const std::string& path, const std::string& what) {
    Mismatches.push_back(path + ": " + what);
  }
};

TEST(EvtxRealFile, AgreesWithAnIndependentReader) {
  const char* root = std::getenv("ADAPTER_TEST_DATA");
  if (root == nullptr) GTEST_SKIP() << "ADAPTER_TEST_DATA is not set";
  const std::string path = std::string(root) + "/evtx/System.evtx";
  const std::string bytes = readAll(path);
  if (bytes.empty()) GTEST_SKIP() << path << " is missing";
  const std::string xmlPath = ::testing::TempDir() + "evtx_independent.xml";
  const std::string cmd = "evtxexport -f xml '" + path + "' > '" + xmlPath + "' 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "evtxexport (libevtx-utils) is not usable";
  // Its output is a line naming the program, then one Event element after another.
  std::string xml = readAll(xmlPath);
  xml = "<all>" + xml.substr(xml.find('\n')) + "</all>";
  pugi::xml_document doc;
  // Whitespace is text only where it is all of an element's content.
  ASSERT_TRUE(
      doc.load_buffer(xml.data(), xml.size(), pugi::parse_default | pugi::parse_ws_pcdata_single));
  std::map<uint64_t, pugi::xml_node> want;
  for (pugi::xml_node e : doc.child("all").children("Event")) {
    want[e.child("System").child("EventRecordID").text().as_ullong()] = e;
  }
  ASSERT_EQ(want.size(), 5009u);

  auto gen = evtx::EventGenerator::GenerateEvents(std::make_unique<evtx_test::MemorySource>(bytes));
  ASSERT_TRUE(gen.has_value()) << gen.error().Text();
  size_t records = 0;
  Comparison cmp;
  while (auto item = (*gen)->Next()) {
    ASSERT_FALSE(item->Err) << item->Err->Text();
    ++records;
    ASSERT_EQ(item->Event.size(), 1u);
    const base::Value& event = item->Event.at("Event");
    const uint64_t id = uint64_t(event.at("System").at("EventRecordID").to_number<double>());
    auto it = want.find(id);
    ASSERT_NE(it, want.end()) << id;
    cmp.Element(it->second, &event, fmt::format("record {}: Event", id));
  }
  EXPECT_EQ(records, 5009u);
  for (size_t i = 0; i < cmp.Mismatches.size() && i < 40; ++i) ADD_FAILURE() << cmp.Mismatches[i];
  EXPECT_EQ(cmp.Mismatches.size(), 0u);
  // Every Binary the other reader shows, and the flattened EventData, were among them.
  EXPECT_EQ(cmp.Binaries, 3540u);
  EXPECT_GT(cmp.Flattened, 3000u);
  EXPECT_GT(cmp.Values, 90000u);
}

}  // namespace
