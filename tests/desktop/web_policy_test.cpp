#include <gtest/gtest.h>

#include "desktop/navigation.h"
#include "desktop/web_bridge.h"

namespace tamber::desktop {
namespace {

TEST(NavigationPolicy, AllowsOnlyHttpToLoopbackAtTheExplicitPort) {
  const int port = 47001;
  for (const char* allowed :
       {"http://127.0.0.1:47001", "http://127.0.0.1:47001/", "http://127.0.0.1:47001/api/x?q=1#f",
        "http://user@127.0.0.1:47001/"}) {
    EXPECT_TRUE(navigationAllowed(allowed, port)) << allowed;
  }
  // Another name for the address, another port or none, another scheme or address, a host
  // after the @ or the address as a prefix of another name, encoded host text, no http at all.
  for (const char* refused :
       {"http://localhost:47001/", "http://127.0.0.1:47002/", "http://127.0.0.1/",
        "https://127.0.0.1:47001/", "ws://127.0.0.1:47001/", "http://127.0.0.2:47001/",
        "http://[::1]:47001/", "http://127.0.0.1:47001@evil.example/",
        "http://127.0.0.1.evil.example:47001/", "http://127.0.0.%31:47001/", "about:blank",
        "data:text/html,hello", "file:///etc/passwd", "javascript:alert(1)",
        "mailto:someone@example.com", "", "not a uri"}) {
    EXPECT_FALSE(navigationAllowed(refused, port)) << refused;
  }
  EXPECT_FALSE(navigationAllowed(nullptr, port));
}

TEST(WebBridge, OpensDialogsOnlyForObjectMessagesFromTheEnginePagesMainFrame) {
  const int port = 47001;
  const BridgeSender engine{true, "127.0.0.1", port};
  EXPECT_EQ(bridgeAction(engine, port, R"({"action":"invite"})"), BridgeAction::Invite);
  EXPECT_EQ(bridgeAction(engine, port, R"({"action":"grantOrdinary","extra":[1]})"),
            BridgeAction::GrantOrdinary);
  EXPECT_EQ(bridgeAction(engine, port, R"({"action":"grantElevated"})"),
            BridgeAction::GrantElevated);
  EXPECT_EQ(bridgeAction(engine, port, R"({"action":"manageGrants"})"), BridgeAction::ManageGrants);

  // Where it came from.
  EXPECT_FALSE(bridgeAction({false, "127.0.0.1", port}, port, R"({"action":"invite"})"));
  EXPECT_FALSE(bridgeAction({true, "localhost", port}, port, R"({"action":"invite"})"));
  EXPECT_FALSE(bridgeAction({true, "127.0.0.1", port + 1}, port, R"({"action":"invite"})"));
  EXPECT_FALSE(bridgeAction({true, "127.0.0.1", -1}, port, R"({"action":"invite"})"));

  // What it says: a bare string or list, an action that is no string, no action, actions
  // spelled otherwise (they are case-sensitive) or that do not exist, text that is no JSON.
  for (const char* body :
       {R"("invite")", R"(["invite"])", R"({"action":1})", R"({"action":null})",
        R"({"action":{"name":"invite"}})", R"({})", R"({"action":"Invite"})",
        R"({"action":"invite "})", R"({"action":"revokeAll"})", "{\"action\":\"invite\"", ""}) {
    EXPECT_FALSE(bridgeAction(engine, port, body)) << body;
  }

  // Undo names a change by its number, and is checked the same way.
  EXPECT_EQ(bridgeUndoChange(engine, port, R"({"action":"undo","change":12})"), 12);
  EXPECT_FALSE(bridgeAction(engine, port, R"({"action":"undo","change":12})"));
  EXPECT_FALSE(
      bridgeUndoChange({false, "127.0.0.1", port}, port, R"({"action":"undo","change":1})"));
  EXPECT_FALSE(
      bridgeUndoChange({true, "127.0.0.1", port + 1}, port, R"({"action":"undo","change":1})"));
  for (const char* body : {R"({"action":"undo"})", R"({"action":"undo","change":"12"})",
                           R"({"action":"undo","change":0})", R"({"action":"undo","change":1.5})",
                           R"({"action":"Undo","change":1})", R"({"action":"invite","change":1})",
                           R"([{"action":"undo","change":1}])"}) {
    EXPECT_FALSE(bridgeUndoChange(engine, port, body)) << body;
  }
}

}  // namespace
}  // namespace tamber::desktop
