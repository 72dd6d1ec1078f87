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

struct Actions {
  std::shared_ptr<test::RecordingInputInjector> injector =
      std::make_shared<test::RecordingInputInjector>();
  std::vector<std::string> printed;
  std::vector<std::string> refused;  // what the phone was told
  std::vector<std::string> handled;
  AgentMessageActions actions{injector, nullptr,
                              [this](std::string_view line) { printed.emplace_back(line); },
                              [this](const RoutedMessage& m, const std::exception& error) {
                                refused.push_back(m.type + ": " + error.what());
                              }};

  Actions() {
    actions.addHandler(
        "control.monitor.select",
        [this](const RoutedMessage& m, const PermissionGate&) { handled.push_back(m.type); }, true);
    actions.addHandler(
        "control.monitor.list",
        [this](const RoutedMessage& m, const PermissionGate&) { handled.push_back(m.type); });
  }

  void withPointer() {
    actions.setPointerExecutor(std::make_shared<PointerInputExecutor>(
        VideoMapping{{100, 0, 1280, 720}, 1280, 720}, injector));
  }
  void send(const std::string& channel, const nlohmann::json& message,
            std::vector<DevicePermission> granted = {DevicePermission::view,
                                                     DevicePermission::control}) {
    RoutedMessage routed{channel, message.value("type", ""), "1.0", "s", message};
    actions.dispatch(routed, PermissionGate{{granted.begin(), granted.end()}});
    actions.waitUntilIdle();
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
    std::vector<std::string> refused = {};
    std::vector<std::string> handled = {};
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
      {"unknown key name",
       true,
       "input",
       {{"type", "input.key"}, {"combo", "Ctrl+Nope"}},
       full,
       {"[input] unsupportedKey(\"Nope\")"},
       {},
       {"input.key: unsupportedKey(\"Nope\")"}},
      {"display switch",
       true,
       "control",
       {{"type", "control.monitor.select"}, {"index", 1}},
       full,
       {},
       {},
       {},
       {"control.monitor.select"}},
      {"display list asked for by a view-only phone",
       true,
       "control",
       {{"type", "control.monitor.list"}},
       viewOnly,
       {},
       {},
       {},
       {"control.monitor.list"}},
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
       {},
       {"input.invoke: invalidSemanticInvocation"}},
      {"invoke without accessibility",
       true,
       "input",
       {{"type", "input.invoke"}, {"elementId", "e1"}, {"sceneSeq", 1}},
       full,
       {"[input.invoke] permissionRequired"},
       {},
       {"input.invoke: permissionRequired"}},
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
    EXPECT_EQ(a.refused, c.refused);
    EXPECT_EQ(a.handled, c.handled);
  }
}

// Typing that blocks until released, and pointer moves in order of arrival.
class BlockingTyping : public test::RecordingInputInjector {
 public:
  void typeText(std::u32string_view text) override {
    std::unique_lock lock(mutex);
    typedCodePoints += text.size();
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
  }
  void movePointer(DesktopPoint p) override {
    std::lock_guard lock(mutex);
    movesBeforeTypingDone += typedCodePoints < total;
    changed.notify_all();
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }

  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  std::size_t typedCodePoints = 0;
  std::size_t movesBeforeTypingDone = 0;
  static constexpr std::size_t total = 1 << 20;
};

TEST(AgentMessageActions, PointerMovesPassALongText) {
  auto injector = std::make_shared<BlockingTyping>();
  std::vector<std::string> printed;
  std::mutex printedMutex;
  AgentMessageActions actions(injector, nullptr, [&](std::string_view line) {
    std::lock_guard lock(printedMutex);
    printed.emplace_back(line);
  });
  actions.setPointerExecutor(
      std::make_shared<PointerInputExecutor>(VideoMapping::unscaled({0, 0, 1920, 1080}), injector));
  const PermissionGate full{{DevicePermission::view, DevicePermission::control}};
  auto message = [](nlohmann::json json) {
    return RoutedMessage{"input", json["type"], "1.0", "s", json};
  };

  actions.dispatch(
      message({{"type", "input.text"}, {"value", std::string(BlockingTyping::total, 'a')}}), full);
  {
    std::unique_lock lock(injector->mutex);
    injector->changed.wait(lock, [&] { return injector->typedCodePoints > 0; });
  }
  actions.dispatch(message({{"type", "input.cursor"}, {"phase", "move"}, {"x", 5}, {"y", 5}}),
                   full);
  {
    // The move is carried out while the text is still being typed.
    std::unique_lock lock(injector->mutex);
    injector->changed.wait(lock, [&] { return injector->movesBeforeTypingDone == 1; });
  }
  injector->release();
  actions.waitUntilIdle();
  EXPECT_EQ(injector->typedCodePoints, BlockingTyping::total);
  EXPECT_EQ(printed,
            (std::vector<std::string>{"[input.cursor] ok: move x=5 y=5", "[input.text] ok"}));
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
            for (const auto& [id, at] : monitors) {
              if (at == index) display.displayID = id;
            }
            return display;
          },
      .stop = [&] { record("stop"); },
      .print = [](std::string_view) {},
      .indexOf = [&](std::uint32_t id) -> std::optional<std::int64_t> {
        if (auto it = monitors.find(id); it != monitors.end()) return it->second;
        return std::nullopt;
      },
      .resumedElsewhere =
          [&](const DisplayDescriptor& display) {
            record("elsewhere " + std::to_string(display.index));
          },
  });
  struct Step {
    std::function<void()> action;
    std::vector<std::string> calls;  // since the previous step
    bool running;
  };
  const Step steps[] = {
      {[&] { capture.startOn(0); }, {"start 0", "stop"}, false},  // start-up check
      {[&] { capture.setWatched(true); }, {"start 0"}, true},
      {[&] { capture.startOn(1); }, {"start 1"}, true},  // a display switch
      {[&] { EXPECT_THROW(capture.startOn(7), std::runtime_error); }, {}, true},
      {[&] { capture.setWatched(false); }, {"stop"}, false},
      {[&] { capture.setWatched(false); }, {}, false},
      {[&] { capture.setWatched(true); }, {"start 1"}, true},  // the next phone
      // Monitors that change while nobody watches: the watched one moved to
      // another index, then is gone (the first display instead).
      {[&] { capture.setWatched(false); }, {"stop"}, false},
      {[&] {
         monitors = {{100, 0}, {101, 2}};
         capture.setWatched(true);
       },
       {"start 2", "elsewhere 2"},
       true},
      {[&] { capture.setWatched(false); }, {"stop"}, false},
      {[&] {
         monitors = {{100, 0}};
         capture.setWatched(true);
       },
       {"start 0", "elsewhere 0"},
       true},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    steps[i].action();
    capture.waitUntilIdle();
    std::lock_guard lock(mutex);
    EXPECT_EQ(calls, steps[i].calls);
    EXPECT_EQ(capture.running(), steps[i].running);
    calls.clear();
  }
}

TEST(AgentMessageActions, RefusesEveryActionToAViewOnlyPhone) {
  for (std::string type :
       {"input.cursor", "input.text", "input.key", "input.invoke", "control.monitor.select"}) {
    Actions a;
    a.withPointer();
    a.send(type == "control.monitor.select" ? "control" : "input",
           {{"type", type},
            {"phase", "down"},
            {"value", "hi"},
            {"combo", "Ctrl+K"},
            {"elementId", "e1"},
            {"sceneSeq", 1},
            {"index", 1}},
           {DevicePermission::view});
    EXPECT_EQ(a.refused, std::vector<std::string>{type + ": denied(control)"});
    EXPECT_TRUE(a.injector->events.empty()) << type;
    EXPECT_TRUE(a.handled.empty()) << type;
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
    const char* fps;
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
      // Capped, never overflows.
      {nullptr, "1e308", "99999999999999999999", fallback, 1e9, 60},
      {nullptr, nullptr, "15", fallback, std::nullopt, 15},
  };
  for (const auto& c : cases) {
    c.url ? setenv("ZUL_SIGNALING_URL", c.url, 1) : unsetenv("ZUL_SIGNALING_URL");
    c.seconds ? setenv("ZUL_DEMO_SECONDS", c.seconds, 1) : unsetenv("ZUL_DEMO_SECONDS");
    c.fps ? setenv("ZUL_MAX_FPS", c.fps, 1) : unsetenv("ZUL_MAX_FPS");
    const auto settings = RealAgentSettings::fromEnvironment();
    EXPECT_EQ(settings.signalingBaseURL, c.expectedUrl);
    EXPECT_EQ(settings.seconds, c.expectedSeconds) << (c.seconds ? c.seconds : "unset");
    EXPECT_EQ(settings.framesPerSecond, c.expectedFps) << (c.fps ? c.fps : "unset");
  }
  unsetenv("ZUL_SIGNALING_URL");
  unsetenv("ZUL_DEMO_SECONDS");
  unsetenv("ZUL_MAX_FPS");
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
    queue.post([&] {
      std::unique_lock lock(mutex);
      ran.push_back(0);
      started = true;
      changed.notify_all();
      changed.wait(lock, [&] { return release; });
    });
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return started; });
    }
    std::vector<bool> accepted;
    for (int i = 1; i <= 4; ++i) {
      accepted.push_back(queue.post([&, i] {
        std::lock_guard lock(mutex);
        ran.push_back(i);
      }));
    }
    {
      std::lock_guard lock(mutex);
      release = true;
      changed.notify_all();
    }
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
