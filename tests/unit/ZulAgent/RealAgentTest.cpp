#include <gtest/gtest.h>
#include <stdlib.h>

#include "ZulAgent/RealAgent.h"
#include "unit/ZulCore/RecordingInputInjector.h"

namespace zul {
namespace {

struct Actions {
  std::shared_ptr<test::RecordingInputInjector> injector =
      std::make_shared<test::RecordingInputInjector>();
  std::vector<std::string> printed;
  AgentMessageActions actions{injector, nullptr,
                              [this](std::string_view line) { printed.emplace_back(line); }};

  void withPointer() {
    actions.setPointerExecutor(std::make_shared<PointerInputExecutor>(
        1280, 720, DesktopRect{100, 0, 1280, 720}, injector));
  }
  void send(const std::string& channel, const nlohmann::json& message,
            std::vector<DevicePermission> granted = {DevicePermission::view,
                                                     DevicePermission::control}) {
    RoutedMessage routed{channel, message.value("type", ""), "1.0", "s", message};
    actions.dispatch(routed, PermissionGate{{granted.begin(), granted.end()}});
  }
};

TEST(AgentMessageActions, CarriesOutOrReportsEachRequest) {
  struct Case {
    const char* name;
    bool pointerReady;
    std::string channel;
    nlohmann::json message;
    std::vector<DevicePermission> granted;
    std::vector<std::string> printed;
    std::vector<std::string> events;
  };
  const std::vector<DevicePermission> viewOnly{DevicePermission::view};
  const std::vector<DevicePermission> full{DevicePermission::view, DevicePermission::control};
  const Case cases[] = {
      {"pointer before capture",
       false,
       "input",
       {{"type", "input.cursor"}, {"phase", "move"}, {"x", 1}, {"y", 2}},
       full,
       {"[input] dropped: capture hasn't resolved a display yet"},
       {}},
      {"pointer on the captured display",
       true,
       "input",
       {{"type", "input.cursor"}, {"phase", "move"}, {"x", 10.5}, {"y", 2}},
       full,
       {"[input.cursor] ok: move x=10.5 y=2"},
       {"move 110.5,2"}},
      {"pointer without a coordinate",
       true,
       "input",
       {{"type", "input.cursor"}, {"phase", "move"}},
       full,
       {"[input.cursor] ok: move x=missing y=missing"},
       {"move 100,0"}},
      {"pointer without control",
       true,
       "input",
       {{"type", "input.cursor"}, {"phase", "down"}, {"x", 1}, {"y", 1}},
       viewOnly,
       {"[input] denied(control)"},
       {}},
      {"hotkey",
       true,
       "input",
       {{"type", "input.key"}, {"combo", "Ctrl+K"}},
       full,
       {"[input.key] ok: Ctrl+K"},
       {"key ffe3 down", "key 6b down", "key 6b up", "key ffe3 up"}},
      {"hotkey without a combo", true, "input", {{"type", "input.key"}}, full, {}, {}},
      {"text",
       true,
       "input",
       {{"type", "input.text"}, {"value", "hi"}},
       full,
       {"[input.text] ok"},
       {"text 2"}},
      {"invoke without a scene sequence",
       true,
       "input",
       {{"type", "input.invoke"}, {"elementId", "e1"}},
       full,
       {"[input.invoke] invalidSemanticInvocation"},
       {}},
      {"invoke without control",
       true,
       "input",
       {{"type", "input.invoke"}, {"elementId", "e1"}, {"sceneSeq", 1}},
       viewOnly,
       {"[input.invoke] denied(control)"},
       {}},
      {"unknown control message",
       true,
       "control",
       {{"type", "control.unknown"}},
       full,
       {"[control] control.unknown (not handled yet)"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Actions a;
    if (c.pointerReady) a.withPointer();
    a.send(c.channel, c.message, c.granted);
    EXPECT_EQ(a.printed, c.printed);
    EXPECT_EQ(a.injector->events, c.events);
  }
}

TEST(AgentMessageActions, ReleasesAButtonLeftHeldWhenTheSessionEnds) {
  Actions a;
  a.withPointer();
  a.send("input", {{"type", "input.cursor"}, {"phase", "down"}, {"x", 0}, {"y", 0}});
  a.actions.releaseHeldButton();
  ASSERT_FALSE(a.injector->events.empty());
  EXPECT_EQ(a.injector->events.back(), "button 1 up");
}

TEST(RealAgent, ReadsItsSettingsFromTheEnvironment) {
  struct Case {
    const char* url;
    const char* seconds;
    std::string expectedUrl;
    std::optional<double> expectedSeconds;
  };
  const Case cases[] = {
      {nullptr, nullptr, RealAgentSettings::defaultSignalingURL, std::nullopt},
      {"https://rv.example", "2.5", "https://rv.example", 2.5},
      {"", "ten", RealAgentSettings::defaultSignalingURL, std::nullopt},
      {nullptr, "-1", RealAgentSettings::defaultSignalingURL, std::nullopt},
      {nullptr, "3s", RealAgentSettings::defaultSignalingURL, std::nullopt},
      {nullptr, "1e308", RealAgentSettings::defaultSignalingURL, 1e9},  // capped, never overflows
  };
  for (const auto& c : cases) {
    c.url ? setenv("ZUL_SIGNALING_URL", c.url, 1) : unsetenv("ZUL_SIGNALING_URL");
    c.seconds ? setenv("ZUL_DEMO_SECONDS", c.seconds, 1) : unsetenv("ZUL_DEMO_SECONDS");
    const auto settings = RealAgentSettings::fromEnvironment();
    EXPECT_EQ(settings.signalingBaseURL, c.expectedUrl);
    EXPECT_EQ(settings.seconds, c.expectedSeconds) << (c.seconds ? c.seconds : "unset");
  }
  unsetenv("ZUL_SIGNALING_URL");
  unsetenv("ZUL_DEMO_SECONDS");
}

TEST(RealAgent, BannerNeverShowsTheServerPassword) {
  const auto lines = pairingBanner("zul://pair?payload=x", 120, "https://zul:s3cret@rv.example/");
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[7], "Expires in 120s. Signaling: https://***@rv.example/");
}

TEST(RealAgent, EndsSessionsOnlyOnLostConnections) {
  std::vector<int> ending;
  for (int state = -1; state <= 8; ++state) {
    if (iceStateEndsSession(state)) ending.push_back(state);
  }
  EXPECT_EQ(ending, (std::vector<int>{4, 5, 6}));  // failed, disconnected, closed
}

}  // namespace
}  // namespace zul
