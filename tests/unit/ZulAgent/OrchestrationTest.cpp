#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <future>
#include <map>

#include "ZulAgent/orchestration/AccessibilityScenePublisher.h"
#include "ZulAgent/orchestration/CaptureGeometry.h"
#include "ZulAgent/orchestration/DisplaySwitcher.h"
#include "ZulAgent/orchestration/PairingLinks.h"
#include "ZulAgent/orchestration/PhoneRequestDispatcher.h"
#include "ZulAgent/orchestration/RealAgent.h"
#include "ZulAgent/orchestration/WatchedCapture.h"
#include "ZulCore/Media/CaptureSource.h"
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
TEST(PhoneRequestDispatcher, CarriesOutRefusesOrReportsEachRequest) {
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
      {"button left held", true, false, R"({"type":"input.cursor","phase":"down","x":0,"y":0})",
       "[input.cursor] ok: down x=0 y=0", "move 100,0|button 1 down|move 100,0|button 1 up"},
      {"wheel", true, false, R"({"type":"input.scroll","dy":2})", "[input.scroll] ok: dx=0 dy=2",
       "scroll 0,2"},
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
       "select 1"},
      {"display list for a view-only phone", true, true, R"({"type":"control.monitor.list"})", "",
       "", "", "list"},
      {"scene for a view-only phone", true, true, R"({"type":"scene.request_snapshot"})", "", "",
       "", "scene"},
      {"a view-only phone forgets the computer", true, true, R"({"type":"control.device.forget"})",
       "", "", "", "forget"},
      {"unknown control message", true, false, R"({"type":"control.unknown"})",
       "[control] control.unknown (not handled yet)", ""},
  };
  for (std::string type : {"input.cursor", "input.scroll", "input.text", "input.key",
                           "input.invoke", "control.monitor.select"}) {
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
    PhoneRequestDispatcher requests({
        .injector = injector,
        .publishScene = [&] { handled.push_back("scene"); },
        .sendMonitorList = [&] { handled.push_back("list"); },
        .selectMonitor =
            [&](std::int64_t index) { handled.push_back("select " + std::to_string(index)); },
        .forgetDevice = [&] { handled.push_back("forget"); },
        .print = [&](std::string_view line) { printed.emplace_back(line); },
        .refuse =
            [&](const RoutedMessage& m, const std::exception& error) {
              refused.push_back(m.type + ": " + error.what());
            },
    });
    if (c.pointerReady) {
      requests.setPointerExecutor(std::make_shared<PointerInputExecutor>(
          VideoMapping{{100, 0, 1280, 720}, 1280, 720}, injector));
    }
    const auto json = nlohmann::json::parse(c.message);
    const std::string type = json["type"];
    const std::string channel = type.starts_with("control") ? "control"
                                : type.starts_with("scene") ? "scene"
                                                            : "input";
    std::set<DevicePermission> granted{DevicePermission::view};
    if (!c.viewOnly) granted.insert(DevicePermission::control);
    requests.dispatch({channel, type, "1.0", "s", json}, PermissionGate{granted});
    requests.waitUntilIdle();
    requests.releaseAll();
    // Every end of a session lets go of what the phone held, and nothing else.
    if (!injector->events.empty() && injector->events.back() == "release all") {
      injector->events.pop_back();
    }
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

TEST(PhoneRequestDispatcher, PointerMovesPassALongText) {
  auto injector = std::make_shared<BlockingTyping>();
  PhoneRequestDispatcher requests({.injector = injector, .print = [](std::string_view) {}});
  requests.setPointerExecutor(
      std::make_shared<PointerInputExecutor>(VideoMapping::unscaled({0, 0, 1920, 1080}), injector));
  auto send = [&](nlohmann::json json) {
    requests.dispatch(RoutedMessage{"input", json["type"], "1.0", "s", json},
                      PermissionGate{{DevicePermission::view, DevicePermission::control}});
  };
  send({{"type", "input.text"}, {"value", "a long text"}});
  injector->typing.get_future().wait();
  send({{"type", "input.cursor"}, {"phase", "move"}, {"x", 5}, {"y", 5}});
  injector->moved.get_future().wait();  // hangs if the move waits behind the text
  injector->release.set_value();
  requests.waitUntilIdle();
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
      {nullptr, nullptr, nullptr, fallback, std::nullopt, 60},
      {"https://rv.example", "2.5", "30", "https://rv.example", 2.5, 30},
      {"", "ten", "fast", fallback, std::nullopt, 60},
      {nullptr, "-1", "0", fallback, std::nullopt, 60},
      {nullptr, "3s", "24fps", fallback, std::nullopt, 60},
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
  // A monitor at scale 2 counted in physical pixels: an application's
  // rectangle (logical pixels) lands in the video where a tap at its middle
  // reaches the middle of what is drawn.
  const DisplayDescriptor scaled{.displayID = 1,
                                 .width = 2560,
                                 .height = 1440,
                                 .originX = 2560,
                                 .scale = 2,
                                 .elementScale = 2};
  const DesktopRect inVideo = sceneMappingFor(scaled).toVideo({1280 + 100, 100, 50, 20});
  EXPECT_EQ(inVideo, (DesktopRect{150, 150, 75, 30}));
  EXPECT_EQ(videoMappingFor(scaled).toDesktop(inVideo.x + inVideo.width / 2,
                                              inVideo.y + inVideo.height / 2),
            (DesktopPoint{2560 + 250, 220}));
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

// A 1920x1080 screen and, primary, a second monitor above-right of it.
const std::vector<DisplayDescriptor> twoDisplays = {
    {.index = 0, .displayID = 71, .width = 1920, .height = 1080, .originX = 0, .originY = 0},
    {.index = 1,
     .displayID = 72,
     .width = 1280,
     .height = 1024,
     .originX = 1920,
     .originY = -200,
     .scale = 2.0,
     .name = "Meta-1"},
};

// The switcher over `displays`, logging what it restarts, targets, prints
// and sends ("list <selected>/<count>"), in order.
struct Switcher {
  std::mutex mutex;
  std::vector<DisplayDescriptor> displays = twoDisplays;
  std::optional<std::uint32_t> captured;  // what capture says it runs on
  std::vector<nlohmann::json> sent;
  std::vector<std::string> log;
  std::optional<std::string> session = "s-1";
  std::function<void()> duringRestart = [] {};
  void add(std::string line) {
    std::lock_guard lock(mutex);
    log.push_back(std::move(line));
  }
  DisplaySwitcher switcher{{
      .availableDisplays = [this] { return displays; },
      .primaryDisplayID = [] { return std::optional<std::uint32_t>(72); },
      .activeSessionId = [this] { return session; },
      .sendControl =
          [this](const std::string& text) {
            sent.push_back(nlohmann::json::parse(text));
            add("list " + sent.back()["selected"].dump() + "/" +
                std::to_string(sent.back()["monitors"].size()));
          },
      .restartCapture =
          [this](std::int64_t index) {
            add("restart " + std::to_string(index));
            duringRestart();
            if (index < 0 || index >= std::int64_t(displays.size())) {
              throw CaptureError::displayUnavailable(index);
            }
            captured = displays[std::size_t(index)].displayID;
            return displays[std::size_t(index)];
          },
      .onSwitched =
          [this](const DisplayDescriptor& d) { add("on " + std::to_string(d.displayID)); },
      .print = [this](std::string_view line) { add(std::string(line)); },
      .nowMilliseconds = [] { return std::int64_t(1'700'000'000'123); },
      .capturedDisplayID = [this] { return captured; },
  }};

  void select(std::int64_t index) { switcher.select(index); }
  std::string joinedLog() {
    std::lock_guard lock(mutex);
    std::string out;
    for (const auto& line : log) out += (out.empty() ? "" : "|") + line;
    log.clear();
    return out;
  }
};

// A phone's request, or (select "changed") a change of monitors while
// capture watches `watching`.
TEST(DisplaySwitcher, SwitchesFollowsOrExplainsWhyNot) {
  const DisplayDescriptor added{.index = 1, .displayID = 73, .width = 800, .height = 600},
      smaller{.index = 0, .displayID = 71, .width = 1280, .height = 720};
  DisplayDescriptor moved = twoDisplays[1];
  moved.index = 2;
  const std::vector<DisplayDescriptor> two = twoDisplays, grown = {twoDisplays[0], added, moved},
                                       first = {twoDisplays[0]}, resized = {smaller}, none = {};
  const auto no = std::nullopt;
  struct Case {
    const char* name;
    nlohmann::json select;
    std::optional<std::uint32_t> watching;
    const std::vector<DisplayDescriptor>& now;
    std::string log;
    std::int64_t selected;
  };
  const Case cases[] = {
      {"another display", 1, no, two, "restart 1|on 72|list 1/2|selected display 1: 72, 1280x1024",
       1},
      {"the same display again", 0, no, two,
       "restart 0|on 71|list 0/2|selected display 0: 71, 1920x1080", 0},
      {"no such display", 5, no, two,
       "restart 5|monitor switch failed: displayUnavailable(index: 5)|restart 0|on 71", 0},
      {"a negative index", -1, no, two,
       "restart -1|monitor switch failed: displayUnavailable(index: -1)|restart 0|on 71", 0},
      {"one added before the watched one", "changed", 72, grown,
       "restart 2|on 72|list 2/3|displays changed: watching display 2: 72, 1280x1024", 2},
      {"the watched one removed", "changed", 72, first,
       "restart 0|on 71|list 0/1|displays changed: watching display 0: 71, 1920x1080", 0},
      {"the watched one resized", "changed", 71, resized,
       "restart 0|on 71|list 0/1|displays changed: watching display 0: 71, 1280x720", 0},
      {"nothing watched yet", "changed", no, two,
       "restart 0|on 71|list 0/2|displays changed: watching display 0: 71, 1920x1080", 0},
      {"none left", "changed", 72, none, "displays changed: none left to capture", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Switcher s;
    s.captured = c.watching;
    s.displays = c.now;
    if (c.select == "changed") {
      s.switcher.displaysChanged();
    } else {
      s.select(c.select.get<std::int64_t>());
    }
    s.switcher.waitUntilIdle();
    EXPECT_EQ(s.joinedLog(), c.log);
    EXPECT_EQ(s.switcher.selectedIndex(), c.selected);
  }
  // The whole list, then none without a session.
  Switcher s;
  s.switcher.sendMonitorList();
  s.switcher.waitUntilIdle();
  s.session.reset();
  s.switcher.sendMonitorList();
  s.switcher.waitUntilIdle();
  ASSERT_EQ(s.sent.size(), 1u);
  EXPECT_EQ(s.sent[0], nlohmann::json::parse(R"({"type": "control.monitor.list", "protoVersion":
      "1.0", "ts": 1700000000123, "sessionId": "s-1", "selected": 0, "monitors": [
      {"index": 0, "name": "Монитор 1", "rect": {"x": 0, "y": 0, "w": 1920, "h": 1080},
       "primary": false, "scale": 1.0, "hdr": false, "displayScale": 1.0},
      {"index": 1, "name": "Монитор 2", "rect": {"x": 1920, "y": -200, "w": 1280, "h": 1024},
       "primary": true, "scale": 1.0, "hdr": false, "displayScale": 2.0,
       "connector": "Meta-1"}]})"));
}

// While a switch runs, another request is dropped and a burst of monitor
// changes is followed once; here the watched display then fails, so capture
// falls back to the first.
TEST(DisplaySwitcher, OneSwitchAtATime) {
  Switcher s;
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  std::atomic<int> calls{0};
  s.duringRestart = [&] {
    const int call = ++calls;
    if (call == 1) {
      entered.set_value();
      released.wait();
    } else if (call == 2) {
      throw CaptureError::captureFailed("gone");
    }
  };
  s.select(1);
  entered.get_future().wait();
  s.select(0);
  for (int i = 0; i < 3; ++i) s.switcher.displaysChanged();
  release.set_value();
  s.switcher.waitUntilIdle();
  EXPECT_EQ(s.joinedLog(),
            "restart 1|on 72|list 1/2|selected display 1: 72, 1280x1024|restart 1|displays "
            "changed: display 1 cannot be captured: captureFailed(reason: \"gone\")|restart 0|on "
            "71|list 0/2|displays changed: watching display 0: 71, 1920x1080");
  EXPECT_EQ(s.switcher.selectedIndex(), 0);
  s.select(1);  // taken again once the switch is over
  s.switcher.waitUntilIdle();
  EXPECT_EQ(s.joinedLog(), "restart 1|on 72|list 1/2|selected display 1: 72, 1280x1024");
}

struct Node : AccessibleElement {
  AccessibleElementInfo info;
  std::vector<AccessibleElementRef> kids;
};

// A focused window of push buttons, or none.
class ButtonsBackend : public AccessibilityBackend {
 public:
  std::shared_ptr<Node> window;

  void focusWindowWithButtons(const std::vector<std::string>& labels) {
    window = std::make_shared<Node>();
    window->info = {.role = "frame",
                    .name = "Demo",
                    .visible = true,
                    .showing = true,
                    .rect = DesktopRect{0, 0, 800, 600}};
    for (const auto& label : labels) {
      auto button = std::make_shared<Node>();
      button->info = {.role = "push button",
                      .name = label,
                      .enabled = true,
                      .visible = true,
                      .showing = true,
                      .rect = DesktopRect{10 + 100.0 * window->kids.size(), 10, 80, 30},
                      .actions = std::vector<std::string>{"click"}};
      window->kids.push_back(button);
    }
  }
  bool isAvailable() override { return true; }
  std::optional<AccessibleWindow> focusedWindow() override {
    if (!window) return std::nullopt;
    return AccessibleWindow{window, "Demo", window->info.rect, "demo", 7};
  }
  std::vector<AccessibleWindowControl> windowControls(const AccessibleElementRef&) override {
    return {};
  }
  std::vector<AccessibleElementRef> children(const AccessibleElementRef& e) override {
    return static_cast<Node&>(*e).kids;
  }
  AccessibleElementInfo describe(const AccessibleElementRef& e) override {
    return static_cast<Node&>(*e).info;
  }
  bool focus(const AccessibleElementRef&) override { return false; }
  std::int32_t performAction(const AccessibleElementRef&, const std::string&) override { return 0; }
};

TEST(AccessibilityScenePublisher, AnswersEveryRequestInTheVideosPixels) {
  auto backend = std::make_shared<ButtonsBackend>();
  std::vector<nlohmann::json> sent;
  std::vector<std::string> printed;
  std::optional<std::string> session = "s-1";
  AccessibilityScenePublisher publisher{{
      .source = [&] { return std::make_shared<AccessibilitySceneSource>(backend); },
      .activeSessionId = [&] { return session; },
      .sendScene = [&](const std::string& text) { sent.push_back(nlohmann::json::parse(text)); },
      .print = [&](std::string_view line) { printed.emplace_back(line); },
      .nowMilliseconds = [] { return std::int64_t(42); },
      .hostName = "workstation",
  }};
  auto publish = [&](int times) {
    for (int i = 0; i < times; ++i) publisher.publish();
    publisher.waitUntilIdle();
  };

  // Nothing has focus: the whole computer is the one window. A second
  // monitor left of the first, its width rounded up to one pixel.
  publisher.setDisplay(VideoMapping::unscaled({-1280, 0, 0.4, 720}), 1);
  publish(2);
  ASSERT_EQ(sent.size(), 2u);
  const auto window = nlohmann::json::parse(R"({"appId": "linux.unknown", "className": "desktop",
      "icon": "", "id": "axwin:unavailable", "pid": 0, "process": "unknown",
      "rect": {"h": 720, "w": 0, "x": 0, "y": 0}, "title": "workstation"})");
  auto expected = nlohmann::json::parse(R"({"elements": [], "profileRef": null, "protoVersion":
      "1.0", "screen": {"h": 720, "hdr": false, "monitor": 1, "originX": -1280, "originY": 0,
      "scale": 1.0, "w": 1}, "seq": 1, "sessionId": "s-1", "source": "none", "stalenessMs": 0,
      "ts": 42, "type": "scene.snapshot"})");
  expected["activeWindow"] = window;
  expected["windows"] = {window};
  EXPECT_EQ(sent[0], expected);
  EXPECT_EQ(sent[1]["seq"], 2);  // requests in a row: consecutive numbers
  EXPECT_EQ(printed[0], "[scene] semantic scan found no focused accessible window");

  // A 1920x1080 display captured at 1280x720: the screen and every rectangle
  // are in the video's pixels.
  backend->focusWindowWithButtons({"OK", "Cancel"});
  publisher.setDisplay(VideoMapping{{0, 0, 1920, 1080}, 1280, 720}, 0);
  sent.clear();
  printed.clear();
  publish(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["source"], "uia");
  EXPECT_EQ(sent[0]["seq"], 3);
  EXPECT_EQ(sent[0]["screen"]["w"], 1280);
  EXPECT_EQ(sent[0]["screen"]["h"], 720);
  std::map<std::string, nlohmann::json> rects;
  for (const auto& element : sent[0]["elements"]) rects[element["text"]] = element["rect"];
  EXPECT_EQ(rects["OK"], nlohmann::json::parse(R"({"x": 7, "y": 7, "w": 53, "h": 20})"));
  EXPECT_EQ(rects["Cancel"], nlohmann::json::parse(R"({"x": 73, "y": 7, "w": 54, "h": 20})"));
  EXPECT_EQ(printed, std::vector<std::string>{
                         "semantic snapshot sent: " + std::to_string(sent[0]["elements"].size()) +
                         " elements, seq 3"});

  session.reset();
  publish(1);
  EXPECT_EQ(sent.size(), 1u) << "nothing without a session";

  // No accessibility bus and a channel that is not open.
  AccessibilityScenePublisher failing{{
      .source = [] { return std::shared_ptr<AccessibilitySceneSource>(); },
      .activeSessionId = [] { return std::optional<std::string>("s-2"); },
      .sendScene = [](const std::string&) { throw std::runtime_error("channelNotOpen(scene)"); },
      .print = [&](std::string_view line) { printed.emplace_back(line); },
      .nowMilliseconds = [] { return std::int64_t(0); },
      .hostName = "h",
  }};
  failing.publish();
  failing.waitUntilIdle();
  EXPECT_EQ(printed.back(), "fallback semantic snapshot send failed: channelNotOpen(scene)");
}

}  // namespace
}  // namespace zul
