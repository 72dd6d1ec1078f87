#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <map>
#include <mutex>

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

// Typing that blocks until released, and pointer moves counted while it does.
class BlockingTyping : public test::RecordingInputInjector {
 public:
  void typeText(std::u32string_view) override {
    std::unique_lock lock(mutex);
    typing = true;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
  }
  void movePointer(DesktopPoint) override {
    std::lock_guard lock(mutex);
    movesWhileTyping += typing;
    changed.notify_all();
  }
  std::mutex mutex;
  std::condition_variable changed;
  bool typing = false, released = false;
  int movesWhileTyping = 0;
};

TEST(AgentMessageActions, PointerMovesPassALongText) {
  auto injector = std::make_shared<BlockingTyping>();
  AgentMessageActions actions(injector, nullptr, [](std::string_view) {});
  actions.setPointerExecutor(
      std::make_shared<PointerInputExecutor>(VideoMapping::unscaled({0, 0, 1920, 1080}), injector));
  const PermissionGate full{{DevicePermission::view, DevicePermission::control}};
  auto send = [&](nlohmann::json json) {
    actions.dispatch(RoutedMessage{"input", json["type"], "1.0", "s", json}, full);
  };
  auto waitFor = [&](auto done) {
    std::unique_lock lock(injector->mutex);
    injector->changed.wait(lock, done);
  };
  send({{"type", "input.text"}, {"value", "a long text"}});
  waitFor([&] { return injector->typing; });
  send({{"type", "input.cursor"}, {"phase", "move"}, {"x", 5}, {"y", 5}});
  // Hangs here if the move waits behind the text.
  waitFor([&] { return injector->movesWhileTyping == 1; });
  {
    std::lock_guard lock(injector->mutex);
    injector->released = true;
    injector->changed.notify_all();
  }
  actions.waitUntilIdle();
}

TEST(WatchedCapture, CapturesOnlyWhileAPhoneWatches) {
  std::vector<std::string> calls;
  std::mutex mutex;
  auto record = [&](std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  };
  std::map<std::uint32_t, std::int64_t> monitors = {{100, 0}, {101, 1}};  // id -> index
  WatchedCapture capture({
      .start =
          [&](std::int64_t index) {
            if (index == 7) throw std::runtime_error("no display 7");
            record("start " + std::to_string(index));
            DisplayDescriptor display{.index = index, .displayID = std::uint32_t(100 + index)};
            for (const auto& [id, at] : monitors)
              display.displayID = at == index ? id : display.displayID;
            return display;
          },
      .stop = [&] { record("stop"); },
      .print = [](std::string_view) {},
      .indexOf = [&](std::uint32_t id) -> std::optional<std::int64_t> {
        if (auto it = monitors.find(id); it != monitors.end()) return it->second;
        return std::nullopt;
      },
      .resumedElsewhere =
          [&](const DisplayDescriptor& d) { record("elsewhere " + std::to_string(d.index)); },
  });
  // 's': startOn(arg); 'w': setWatched(arg); 'm': the watched display (101)
  // moves to index arg, or is gone (-1), then a phone watches.
  struct Step {
    char op;
    int arg;
    std::string calls;  // since the previous step
    bool running;
  };
  const Step steps[] = {
      {'s', 0, "start 0|stop", false},  // start-up check
      {'w', 1, "start 0", true},
      {'s', 1, "start 1", true},  // a display switch
      {'s', 7, "", true},
      {'w', 0, "stop", false},
      {'w', 0, "", false},
      {'w', 1, "start 1", true},  // the next phone
      {'w', 0, "stop", false},
      {'m', 2, "start 2|elsewhere 2", true},
      {'w', 0, "stop", false},
      {'m', -1, "start 0|elsewhere 0", true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string(1, step.op) + std::to_string(step.arg));
    if (step.op == 's' && step.arg == 7) {
      EXPECT_THROW(capture.startOn(step.arg), std::runtime_error);
    } else if (step.op == 's') {
      capture.startOn(step.arg);
    } else {
      if (step.op == 'm')
        monitors = step.arg < 0 ? decltype(monitors){{100, 0}}
                                : decltype(monitors){{100, 0}, {101, step.arg}};
      capture.setWatched(step.arg != 0);
    }
    capture.waitUntilIdle();
    std::lock_guard lock(mutex);
    EXPECT_EQ(joined(calls), step.calls);
    EXPECT_EQ(capture.running(), step.running);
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

TEST(TaskQueue, KeepsItsBound) {
  struct Case {
    TaskQueue::Overflow overflow;
    std::vector<int> ran;  // of tasks 1..4 posted while task 0 runs
    std::vector<bool> accepted;
  };
  const Case cases[] = {
      {TaskQueue::Overflow::dropNewest, {0, 1, 2}, {true, true, false, false}},
      {TaskQueue::Overflow::latestWins, {0, 4}, {true, true, true, true}},
  };
  for (const auto& c : cases) {
    TaskQueue queue(2, c.overflow);
    std::mutex mutex;
    std::condition_variable changed;
    bool started = false, release = false;
    std::vector<int> ran;
    std::vector<bool> accepted;
    queue.post([&] {
      std::unique_lock lock(mutex);
      ran.push_back(0);
      started = true;
      changed.notify_all();
      changed.wait(lock, [&] { return release; });
    });
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return started; });
    lock.unlock();
    for (int i = 1; i <= 4; ++i) {
      accepted.push_back(queue.post([&, i] {
        std::lock_guard lock(mutex);
        ran.push_back(i);
      }));
    }
    lock.lock();
    release = true;
    changed.notify_all();
    lock.unlock();
    queue.waitUntilIdle();
    EXPECT_EQ(ran, c.ran);
    EXPECT_EQ(accepted, c.accepted);
  }
}

TEST(RealAgent, BannerNeverShowsTheServerPassword) {
  const auto lines = pairingBanner("zul://pair?payload=x", 120, "https://zul:s3cret@rv.example/");
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[7], "Expires in 120s. Signaling: https://***@rv.example/");
}

}  // namespace
}  // namespace zul
