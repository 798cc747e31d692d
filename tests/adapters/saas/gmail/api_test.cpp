#include "adapters/saas/gmail/api.h"

#include <gtest/gtest.h>

#include "gmail_fixture.h"

namespace vrx_gmail {
namespace {

using namespace gmailtest;

struct API : googletest::TokenAPI {
  GmailClient client{server.URL(), "me", *ts, http};
};

TEST(GmailClient, BuildsEachRequestAsDocumented) {
  API a;
  a.api = [](const Seen&) { return JSON(200, "{}"); };
  ListMessagesParams lm{"in:inbox after:1", "p2", 100, true, {"B", "A"}};
  ASSERT_TRUE(a.client.ListMessages(a.ctx, lm));
  ASSERT_TRUE(a.client.GetMessage(a.ctx, "m/1;x", "metadata", {"From", "Subject"}));
  ASSERT_TRUE(a.client.ListHistory(
      a.ctx, {"77", "", 500, {"messageDeleted", "labelAdded", "labelRemoved"}, ""}));
  GmailClient other(a.server.URL(), "Ann@x.com", *a.ts, a.http);
  ASSERT_TRUE(other.GetVacation(a.ctx));
  ASSERT_TRUE(a.client.ListDelegates(a.ctx));
  std::vector<std::string> targets;
  for (const Seen& s : a.server.Requests()) {
    if (s.Path != "/token") targets.push_back(s.Req.Target);
    EXPECT_EQ(s.Req.Headers.Get("Accept").value_or(""), "application/json");
  }
  EXPECT_EQ(
      targets,
      (std::vector<std::string>{
          "/gmail/v1/users/me/messages?includeSpamTrash=true&labelIds=B&labelIds=A&"
          "maxResults=100&pageToken=p2&q=in%3Ainbox+after%3A1",
          "/gmail/v1/users/me/messages/m%2F1%3Bx?format=metadata&metadataHeaders=From&"
          "metadataHeaders=Subject",
          "/gmail/v1/users/me/history?historyTypes=messageDeleted&historyTypes=labelAdded&"
          "historyTypes=labelRemoved&maxResults=500&startHistoryId=77",
          "/gmail/v1/users/Ann@x.com/settings/vacation", "/gmail/v1/users/me/settings/delegates"}));
  // A message id that would climb out of the path is refused before anything is sent.
  base::Expected<std::string> up = a.client.GetMessage(a.ctx, "..", "", {});
  ASSERT_FALSE(up);
  EXPECT_FALSE(IsTransientError(up.error()));
}

TEST(GmailList, ParsesPagesAndRefusesOtherShapes) {
  EXPECT_TRUE(ParseListMessages(" \n\t ")->Messages.empty());
  base::Expected<ListMessagesResponse> page = ParseListMessages(
      R"({"messages":[{"id":"a","threadId":"t"},{"id":"b"}],"nextPageToken":"n",
          "resultSizeEstimate":2})");
  ASSERT_TRUE(page);
  ASSERT_EQ(page->Messages.size(), 2u);
  EXPECT_EQ(page->Messages[1].ID, "b");
  EXPECT_EQ(page->NextPageToken, "n");
  for (const char* bad : {"<html>", R"({"messages":{"id":"a"}})", R"({"messages":[{"id":1}]})",
                          R"({"messages":[1]})", "[]", R"({"messages":[)"}) {
    base::Expected<ListMessagesResponse> r = ParseListMessages(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Text().rfind("invalid list JSON: ", 0), 0u) << r.error().Text();
  }
}

}  // namespace
}  // namespace vrx_gmail
