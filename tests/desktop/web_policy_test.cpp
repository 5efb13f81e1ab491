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
  for (const char* refused : {
           "http://localhost:47001/",               // another name for the address
           "http://127.0.0.1:47002/",               // another port
           "http://127.0.0.1/",                     // no explicit port
           "https://127.0.0.1:47001/",              // a secure scheme
           "ws://127.0.0.1:47001/",                 //
           "http://127.0.0.2:47001/",               //
           "http://[::1]:47001/",                   //
           "http://127.0.0.1:47001@evil.example/",  // the host is what follows the @
           "http://127.0.0.1.evil.example:47001/",  //
           "http://127.0.0.%31:47001/",             // encoded host text is not the address
           "about:blank",                           //
           "data:text/html,hello",                  //
           "file:///etc/passwd",                    //
           "javascript:alert(1)",                   //
           "mailto:someone@example.com",            //
           "",                                      //
           "not a uri",                             //
       }) {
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

  // What it says.
  for (const char* body : {
           R"("invite")",                      // a bare string
           R"(["invite"])",                    //
           R"({"action":1})",                  // a number
           R"({"action":null})",               //
           R"({"action":{"name":"invite"}})",  //
           R"({})",                            //
           R"({"action":"Invite"})",           // actions are case-sensitive
           R"({"action":"invite "})",          //
           R"({"action":"revokeAll"})",        // not an action
           "{\"action\":\"invite\"",           // not JSON
           "",                                 //
       }) {
    EXPECT_FALSE(bridgeAction(engine, port, body)) << body;
  }
}

}  // namespace
}  // namespace tamber::desktop
