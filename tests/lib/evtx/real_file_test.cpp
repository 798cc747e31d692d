// A real event log, decoded and compared record by record with an independent reader's XML
// (evtxexport from Debian's libevtx-utils): identifier, provider, event id, time and the
// EventData values must agree.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <pugixml.hpp>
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

struct Expected {
  std::string Provider;
  std::string EventID;
  double Time = 0;
  std::vector<std::string> Data;
  bool HasEventData = false;
};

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

std::map<uint64_t, Expected> independentReading(const std::string& xml) {
  std::map<uint64_t, Expected> out;
  for (size_t at = xml.find("<Event "); at != std::string::npos;) {
    const size_t next = xml.find("<Event ", at + 1);
    pugi::xml_document doc;
    doc.load_buffer(xml.data() + at, (next == std::string::npos ? xml.size() : next) - at);
    at = next;
    pugi::xml_node sys = doc.child("Event").child("System");
    Expected e;
    e.Provider = sys.child("Provider").attribute("Name").value();
    e.EventID = sys.child("EventID").text().get();
    e.Time = isoSeconds(sys.child("TimeCreated").attribute("SystemTime").value());
    pugi::xml_node data = doc.child("Event").child("EventData");
    e.HasEventData = !data.empty();
    for (pugi::xml_node d : data.children("Data")) e.Data.push_back(d.text().get());
    out[sys.child("EventRecordID").text().as_ullong()] = e;
  }
  return out;
}

std::string textOf(const base::Value& v) {
  if (v.is_string()) return std::string(v.get_string());
  if (v.is_double() && v.get_double() == std::floor(v.get_double())) {
    return fmt::format("{}", int64_t(v.get_double()));
  }
  return base::WriteJSON(v);
}

// Our text forms differ from the other reader's for times (seconds since the epoch against
// ISO text) and hexadecimal integers (numbers against 0x text): those compare as numbers.
// XML readers turn line ends into line feeds.
bool sameValue(std::string ours, const std::string& theirs) {
  std::erase(ours, '\r');
  if (ours == theirs) return true;
  if (auto bin = base::Base64Decode(ours); bin && base::ToUpper(base::HexEncode(*bin)) == theirs) {
    return true;  // binary: Base64 against hexadecimal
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

// EventData's values in document order: a list of Data elements ({Name, Value} maps or the
// values themselves), one Data element, or the map that flattening made of Name to Value.
std::vector<std::string> dataValues(const base::Value& eventData) {
  std::vector<std::string> out;
  if (!eventData.is_object()) return out;
  const auto& m = eventData.get_object();
  const base::Value* data = m.if_contains("Data");
  auto one = [&](const base::Value& d) {
    if (d.is_object()) {
      const base::Value* v = d.get_object().if_contains("Value");
      out.push_back(v ? textOf(*v) : "");
    } else {
      out.push_back(textOf(d));
    }
  };
  if (data == nullptr) {
    for (const auto& kv : m) {
      if (kv.key() != "Binary") out.push_back(textOf(kv.value()));
    }
  } else if (data->is_array()) {
    for (const base::Value& d : data->get_array()) one(d);
  } else {
    one(*data);
  }
  return out;
}

TEST(EvtxRealFile, AgreesWithAnIndependentReader) {
  const char* root = std::getenv("ADAPTER_TEST_DATA");
  if (root == nullptr) GTEST_SKIP() << "ADAPTER_TEST_DATA is not set";
  const std::string path = std::string(root) + "/evtx/System.evtx";
  const std::string bytes = readAll(path);
  if (bytes.empty()) GTEST_SKIP() << path << " is missing";
  const std::string xmlPath = ::testing::TempDir() + "evtx_independent.xml";
  const std::string cmd = "evtxexport -f xml '" + path + "' > '" + xmlPath + "' 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "evtxexport (libevtx-utils) is not usable";
  const std::map<uint64_t, Expected> want = independentReading(readAll(xmlPath));
  ASSERT_EQ(want.size(), 5009u);

  auto gen = evtx::EventGenerator::GenerateEvents(std::make_unique<evtx_test::MemorySource>(bytes));
  ASSERT_TRUE(gen.has_value()) << gen.error().Text();
  size_t records = 0, dataChecked = 0;
  while (auto item = (*gen)->Next()) {
    ASSERT_FALSE(item->Err) << item->Err->Text();
    ++records;
    const auto& event = item->Event.at("Event").as_object();
    const auto& sys = event.at("System").as_object();
    const uint64_t id = uint64_t(sys.at("EventRecordID").as_double());
    auto it = want.find(id);
    ASSERT_NE(it, want.end()) << id;
    const Expected& e = it->second;
    EXPECT_EQ(textOf(sys.at("Provider").at("Name")), e.Provider) << id;
    const base::Value& eid = sys.at("EventID");
    EXPECT_EQ(textOf(eid.is_object() ? eid.at("Value") : eid), e.EventID) << id;
    EXPECT_NEAR(sys.at("TimeCreated").at("SystemTime").as_double(), e.Time, 1e-5) << id;
    const base::Value* data = event.if_contains("EventData");
    if (e.HasEventData && data == nullptr) {
      // An empty element has no value, so an empty EventData is left out.
      EXPECT_TRUE(e.Data.empty()) << id;
    } else if (!e.Data.empty()) {
      const std::vector<std::string> got = dataValues(*data);
      ASSERT_EQ(got.size(), e.Data.size()) << id;
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_TRUE(sameValue(got[i], e.Data[i])) << id << ": " << got[i] << " vs " << e.Data[i];
      }
      ++dataChecked;
    }
  }
  EXPECT_EQ(records, 5009u);
  EXPECT_GT(dataChecked, 4000u);
}

}  // namespace
