/*
 * Tests the event-log binding, mostly against a small library built for the purpose, which sends
 * one error notification and three events per subscription from threads of its own. Callbacks
 * record what they see under a mutex and wake the test through a condition variable. The test then
 * closes the subscription before it looks at the results.
 */
#include "os/eventlog.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "os/env.h"
#include "os/path.h"

namespace os {
namespace {

// The library is expected in the directory of the test executable.
std::string fakeLibrary() { return Join({Dir(*ExecutablePath()), "fake_wevtapi.dll"}); }

TEST(WindowsEventLog, TheSystemLibraryBindsByName) {
  // Wine's library is only stubs, so nothing is subscribed here; binding must work anyway.
  EXPECT_TRUE(LoadEventLog().has_value());
}

// The binding against a library of our own: callbacks on foreign threads, rendering (again,
// larger, when the first buffer is too small), and a close that waits for a running callback.
TEST(WindowsEventLog, DeliversRendersAndClosesThroughTheLibrary) {
  auto log = LoadEventLogLibrary(fakeLibrary());
  ASSERT_TRUE(log.has_value()) << log.error().Text();

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> xml;
  std::vector<int> actions;
  bool foreignThreads = true;
  const DWORD self = ::GetCurrentThreadId();
  // The callback holds references to the locals above, so the subscription must be closed before
  // they go out of scope.
  auto sub = (*log)->Subscribe("Application", "*", [&](int action, uintptr_t event) {
    std::string text;
    // For the error notification the second argument carries an error code, not an event, and must
    // not be rendered.
    if (action == EventLog::kEventDelivered) {
      auto r = (*log)->RenderXML(event);
      text = r ? *r : "error: " + r.error().Text();
    }
    std::lock_guard lock(mu);
    foreignThreads = foreignThreads && ::GetCurrentThreadId() != self;
    actions.push_back(action);
    if (action == EventLog::kEventDelivered) xml.push_back(text);
    cv.notify_all();
  });
  ASSERT_TRUE(sub.has_value()) << sub.error().Text();
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return xml.size() == 3; }));
  }
  (*log)->Close(*sub);
  // Close has waited for the callbacks, so the results can be read without the lock from here on.
  EXPECT_TRUE(foreignThreads);
  EXPECT_EQ(actions, (std::vector<int>{0, 1, 1, 1}));
  // The text is 43 characters and the terminating NUL, which rendering keeps, makes 44. The second
  // event adds 200000 characters of padding to the same length.
  EXPECT_EQ(xml[0], std::string("<Event n='1' channel='Application'></Event>\0", 44));
  EXPECT_EQ(xml[1].size(), 200000u + 44);
  EXPECT_EQ(xml[1].back(), '\0');
  EXPECT_EQ(xml[1].substr(0, 12), "<Event n='2'");
}

TEST(WindowsEventLog, CloseWaitsForACallbackInProgress) {
  auto log = LoadEventLogLibrary(fakeLibrary());
  ASSERT_TRUE(log.has_value());
  std::mutex mu;
  std::condition_variable cv;
  bool inCallback = false, finished = false;
  auto sub = (*log)->Subscribe("System", "*", [&](int, uintptr_t) {
    std::unique_lock lock(mu);
    // Just the first notification takes the slow path; later ones find the flag set and leave at
    // once.
    if (inCallback) return;
    inCallback = true;
    cv.notify_all();
    // Released during the sleep so that the test can wake and call Close while this callback is
    // still running.
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    lock.lock();
    finished = true;
  });
  ASSERT_TRUE(sub.has_value());
  {
    // The scope ends before Close is called: the callback needs the mutex to finish, and Close
    // waits for the callback, so holding it would deadlock.
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return inCallback; }));
  }
  (*log)->Close(*sub);
  std::lock_guard lock(mu);
  EXPECT_TRUE(finished);
}

TEST(WindowsEventLog, SubscriptionFailuresComeBack) {
  auto log = LoadEventLogLibrary(fakeLibrary());
  ASSERT_TRUE(log.has_value());
  // The test library refuses a channel of this name.
  auto missing = (*log)->Subscribe("Missing", "*", [](int, uintptr_t) {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Text().starts_with("EvtSubscribe: ")) << missing.error().Text();
  // The explicit length keeps the NUL inside the name. Cut short at the NUL, it would be "Sys",
  // which the library accepts, so the error has to come from a check before the call.
  auto nul = (*log)->Subscribe(std::string("Sys\0tem", 7), "*", [](int, uintptr_t) {});
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().Text(), "invalid argument");
  EXPECT_FALSE(LoadEventLogLibrary(Join({Dir(*ExecutablePath()), "none.dll"})).has_value());
}

}  // namespace
}  // namespace os
