#include <gtest/gtest.h>
#include <stdlib.h>

#include <future>
#include <map>

#include "ZulAgent/orchestration/CaptureGeometry.h"
#include "ZulAgent/orchestration/RealAgent.h"
#include "ZulAgent/orchestration/WatchedCapture.h"
#include "unit/ZulCore/RecordingInputInjector.h"

namespace zul {
namespace {

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += (out.empty() ? "" : "|") + line;
  return out;
}

// Each request on its own, from a phone with or without control, then the
// session ends (a button still held is let go).
TEST(AgentMessageActions, CarriesOutRefusesOrReportsEachRequest) {
  struct Case {
    const char* name;
    bool pointerReady, viewOnly;
    std::string message, printed, events, refused = "", handled = "";
  };
  const std::string all = R"("phase":"down","value":"hi","combo":"Ctrl+K","elementId":"e1",)"
                          R"("sceneSeq":1,"index":1})";
  std::vector<Case> cases = {
      {"pointer before capture", false, false, R"({"type":"input.cursor","phase":"move","x":1})",
       "[input] dropped: capture hasn't resolved a display yet", ""},
      {"pointer on the captured display", true, false,
       R"({"type":"input.cursor","phase":"move","x":10.5,"y":2})",
       "[input.cursor] ok: move x=10.5 y=2", "move 110.5,2"},
      {"pointer without a coordinate", true, false, R"({"type":"input.cursor","phase":"move"})",
       "[input.cursor] ok: move x=missing y=missing", "move 100,0"},
      {"button left held", true, false, R"({"type":"input.cursor","phase":"down","x":0,"y":0})",
       "[input.cursor] ok: down x=0 y=0", "move 100,0|button 1 down|move 100,0|button 1 up"},
      {"unknown key name", true, false, R"({"type":"input.key","combo":"Ctrl+Nope"})",
       R"([input] unsupportedKey("Nope"))", "", R"(input.key: unsupportedKey("Nope"))"},
      {"hotkey", true, false, R"({"type":"input.key","combo":"Ctrl+K"})", "[input.key] ok: Ctrl+K",
       "key ffe3 down|key 6b down|key 6b up|key ffe3 up"},
      {"hotkey without a combo", true, false, R"({"type":"input.key"})", "", ""},
      {"text", true, false, R"({"type":"input.text","value":"hi"})", "[input.text] ok", "text 2"},
      {"invoke without a scene sequence", true, false,
       R"({"type":"input.invoke","elementId":"e1"})", "[input.invoke] invalidSemanticInvocation",
       "", "input.invoke: invalidSemanticInvocation"},
      {"invoke without accessibility", true, false,
       R"({"type":"input.invoke","elementId":"e1","sceneSeq":1})",
       "[input.invoke] permissionRequired", "", "input.invoke: permissionRequired"},
      {"display switch", true, false, R"({"type":"control.monitor.select","index":1})", "", "", "",
       "control.monitor.select"},
      {"display list for a view-only phone", true, true, R"({"type":"control.monitor.list"})", "",
       "", "", "control.monitor.list"},
      {"unknown control message", true, false, R"({"type":"control.unknown"})",
       "[control] control.unknown (not handled yet)", ""},
  };
  for (std::string type :
       {"input.cursor", "input.text", "input.key", "input.invoke", "control.monitor.select"}) {
    const std::string printed = type == "control.monitor.select" ? "monitor switch rejected:"
                                : type == "input.invoke"         ? "[input.invoke]"
                                                                 : "[input]";
    cases.push_back({"view-only phone", true, true, R"({"type":")" + type + R"(",)" + all,
                     printed + " denied(control)", "", type + ": denied(control)"});
  }
  // Long text goes in pieces, never inside a UTF-8 sequence.
  const std::string text = std::string(255, 'a') + "\u00e9" + std::string(44, 'b');
  cases.push_back({"long text", true, false,
                   nlohmann::json{{"type", "input.text"}, {"value", text}}.dump(),
                   "[input.text] ok", "text 256|text 44"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + (": " + c.message));
    auto injector = std::make_shared<test::RecordingInputInjector>();
    std::vector<std::string> printed, refused, handled;
    AgentMessageActions actions{injector, nullptr,
                                [&](std::string_view line) { printed.emplace_back(line); },
                                [&](const RoutedMessage& m, const std::exception& error) {
                                  refused.push_back(m.type + ": " + error.what());
                                }};
    auto handle = [&](const RoutedMessage& m, const PermissionGate&) { handled.push_back(m.type); };
    actions.addHandler("control.monitor.select", handle, true);
    actions.addHandler("control.monitor.list", handle);
    if (c.pointerReady) {
      actions.setPointerExecutor(std::make_shared<PointerInputExecutor>(
          VideoMapping{{100, 0, 1280, 720}, 1280, 720}, injector));
    }
    const auto json = nlohmann::json::parse(c.message);
    const std::string type = json["type"];
    std::set<DevicePermission> granted{DevicePermission::view};
    if (!c.viewOnly) granted.insert(DevicePermission::control);
    actions.dispatch({type.starts_with("control") ? "control" : "input", type, "1.0", "s", json},
                     PermissionGate{granted});
    actions.waitUntilIdle();
    actions.releaseHeldButton();
    EXPECT_EQ(joined(printed), c.printed);
    EXPECT_EQ(joined(injector->events), c.events);
    EXPECT_EQ(joined(refused), c.refused);
    EXPECT_EQ(joined(handled), c.handled);
  }
}

// Typing that blocks until released; moves are counted.
struct BlockingTyping : test::RecordingInputInjector {
  std::promise<void> typing, moved, release;
  void typeText(std::u32string_view) override {
    typing.set_value();
    release.get_future().wait();
  }
  void movePointer(DesktopPoint) override { moved.set_value(); }
};

TEST(AgentMessageActions, PointerMovesPassALongText) {
  auto injector = std::make_shared<BlockingTyping>();
  AgentMessageActions actions(injector, nullptr, [](std::string_view) {});
  actions.setPointerExecutor(
      std::make_shared<PointerInputExecutor>(VideoMapping::unscaled({0, 0, 1920, 1080}), injector));
  auto send = [&](nlohmann::json json) {
    actions.dispatch(RoutedMessage{"input", json["type"], "1.0", "s", json},
                     PermissionGate{{DevicePermission::view, DevicePermission::control}});
  };
  send({{"type", "input.text"}, {"value", "a long text"}});
  injector->typing.get_future().wait();
  send({{"type", "input.cursor"}, {"phase", "move"}, {"x", 5}, {"y", 5}});
  injector->moved.get_future().wait();  // hangs if the move waits behind the text
  injector->release.set_value();
  actions.waitUntilIdle();
}

// Steps: 's' startOn(arg), 'w' setWatched(arg), 'm' the watched display (101)
// moves to index arg or is gone (-1) while nobody watches, then a phone does.
TEST(WatchedCapture, CapturesOnlyWhileAPhoneWatches) {
  std::vector<std::string> calls;  // written on the capture's thread
  std::map<std::uint32_t, std::int64_t> monitors = {{100, 0}, {101, 1}};  // id -> index
  WatchedCapture capture({
      .start =
          [&](std::int64_t index) {
            if (index == 7) throw std::runtime_error("no display 7");
            calls.push_back("start " + std::to_string(index));
            std::uint32_t id = 100 + index;
            for (const auto& [monitor, at] : monitors) id = at == index ? monitor : id;
            return DisplayDescriptor{.index = index, .displayID = id};
          },
      .stop = [&] { calls.push_back("stop"); },
      .print = [](std::string_view) {},
      .indexOf = [&](std::uint32_t id) -> std::optional<std::int64_t> {
        if (monitors.contains(id)) return monitors[id];
        return std::nullopt;
      },
      .resumedElsewhere = [&](auto& d) { calls.push_back("elsewhere " + std::to_string(d.index)); },
  });
  const std::tuple<char, int, std::string> steps[] = {
      {'s', 0, "start 0|stop"},  // start-up check
      {'w', 1, "start 0|running"},
      {'s', 1, "start 1|running"},  // a display switch
      {'s', 7, "running"},
      {'w', 0, "stop"},
      {'w', 0, ""},
      {'w', 1, "start 1|running"},  // the next phone
      {'w', 0, "stop"},
      {'m', 2, "start 2|elsewhere 2|running"},
      {'w', 0, "stop"},
      {'m', -1, "start 0|elsewhere 0|running"},
  };
  for (const auto& [op, arg, expected] : steps) {
    SCOPED_TRACE(std::string(1, op) + std::to_string(arg));
    if (op == 's' && arg == 7) {
      EXPECT_THROW(capture.startOn(arg), std::runtime_error);
    } else if (op == 's') {
      capture.startOn(arg);
    } else {
      if (op == 'm') monitors = {{100, 0}};
      if (op == 'm' && arg >= 0) monitors[101] = arg;
      capture.setWatched(arg != 0);
    }
    capture.waitUntilIdle();
    if (capture.running()) calls.push_back("running");
    EXPECT_EQ(joined(calls), expected);
    calls.clear();
  }
}

TEST(RealAgent, ReadsItsSettingsFromTheEnvironment) {
  struct Case {
    const char *url, *seconds, *fps;
    std::string expectedUrl;
    std::optional<double> expectedSeconds;
    std::int64_t expectedFps;
  };
  const std::string fallback = RealAgentSettings::defaultSignalingURL;
  const Case cases[] = {
      {nullptr, nullptr, nullptr, fallback, std::nullopt, 30},
      {"https://rv.example", "2.5", "60", "https://rv.example", 2.5, 60},
      {"", "ten", "fast", fallback, std::nullopt, 30},
      {nullptr, "-1", "0", fallback, std::nullopt, 30},
      {nullptr, "3s", "24fps", fallback, std::nullopt, 30},
      {nullptr, "1e308", "99999999999999999999", fallback, 1e9, 60},  // capped, no overflow
      {nullptr, nullptr, "15", fallback, std::nullopt, 15},
      {nullptr, nullptr, "120", fallback, std::nullopt, 60},
  };
  for (const auto& c : cases) {
    c.url ? setenv("ZUL_SIGNALING_URL", c.url, 1) : unsetenv("ZUL_SIGNALING_URL");
    c.seconds ? setenv("ZUL_DEMO_SECONDS", c.seconds, 1) : unsetenv("ZUL_DEMO_SECONDS");
    c.fps ? setenv("ZUL_MAX_FPS", c.fps, 1) : unsetenv("ZUL_MAX_FPS");
    const auto settings = RealAgentSettings::fromEnvironment();
    SCOPED_TRACE(std::string(c.seconds ? c.seconds : "unset") + " " + (c.fps ? c.fps : "unset"));
    EXPECT_EQ(settings.signalingBaseURL, c.expectedUrl);
    EXPECT_EQ(settings.seconds, c.expectedSeconds);
    EXPECT_EQ(settings.framesPerSecond, c.expectedFps);
  }
  for (const char* name : {"ZUL_SIGNALING_URL", "ZUL_DEMO_SECONDS", "ZUL_MAX_FPS"}) unsetenv(name);
}

// Displays up to 1920x1080 go at their own size; larger ones shrink to fit,
// shape kept, sides even.
TEST(RealAgent, CapturesDisplaysAtTheirOwnSizeUpTo1080p) {
  struct Case {
    std::int64_t width, height;
    CaptureSize expected;
  } cases[] = {
      {1920, 1080, {1920, 1080}}, {1280, 1024, {1280, 1024}}, {2560, 1440, {1920, 1080}},
      {3840, 1600, {1920, 800}},  {1080, 1920, {606, 1080}},  {0, 0, {1920, 1080}},
  };
  for (const auto& c : cases) {
    DisplayDescriptor display{.index = 0, .displayID = 1, .width = c.width, .height = c.height};
    EXPECT_EQ(captureSizeFor(display), c.expected) << c.width << "x" << c.height;
  }
}

// Tasks 1..4 posted while task 0 runs, on a queue of two.
TEST(TaskQueue, KeepsItsBound) {
  for (auto [overflow, expected] : {std::pair{TaskQueue::Overflow::dropNewest, "0 1 2 | 1100"},
                                    std::pair{TaskQueue::Overflow::latestWins, "0 4 | 1111"}}) {
    TaskQueue queue(2, overflow);
    std::promise<void> started, release;
    std::string ran = "0 ", accepted = " | ";  // ran: written on the queue's thread only
    queue.post([&] {
      started.set_value();
      release.get_future().wait();
    });
    started.get_future().wait();
    for (int i = 1; i <= 4; ++i) {
      accepted += queue.post([&ran, i] { ran += std::to_string(i) + " "; }) ? "1" : "0";
    }
    release.set_value();
    queue.waitUntilIdle();
    EXPECT_EQ(ran.substr(0, ran.size() - 1) + accepted, expected);
  }
}

TEST(RealAgent, BannerNeverShowsTheServerPassword) {
  const auto lines = pairingBanner("zul://pair?payload=x", 120, "https://zul:s3cret@rv.example/");
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[7], "Expires in 120s. Signaling: https://***@rv.example/");
}

}  // namespace
}  // namespace zul
