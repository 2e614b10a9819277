// The service manager in process, headless: its start-up decisions, the
// hand-over to a first instance, the tray icon and its menu, the view, the
// monitor socket and the monitor pipe, with rodi's own note into it.
#include <gtest/gtest.h>

#include <mutex>

#include "app/warden_pipe.h"
#include "main_frame.h"
#include "pipe_server.h"
#include "warden_fixture.h"

namespace {

// Compared in full against the box of a failed start. Its second line is the error text that the
// service class leaves behind, so a change to that text breaks these rows too.
const std::string kStartBox =
    "Could not start DVNService:\nCouldn't start the service.\nDo you wish to run application mode?\n"
    " - press 'Yes' to run application mode\n - press 'No' to continue with this utility\n"
    " - press 'Cancel' to abort the operation";

// The first instance's hand-over pipe, served by the test.
class HandOverRecorder {
public:
  // The callback may run on the pipe server's thread while the test reads the lines, so both sides
  // take the mutex.
  HandOverRecorder()
      : server_(HandOverPipeName(), [this](const std::string& line) {
          std::lock_guard<std::mutex> lock(mutex_);
          lines_.push_back(line);
        }) {
    server_.Start();
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy made under the lock, so the caller can compare it while further lines arrive.
    return lines_;
  }
  // Waits for at least this many lines, not for exactly as many. Callers compare the whole list
  // afterwards, which also shows a surplus line that has come in by then.
  bool WaitFor(size_t count) {
    return PumpUntil([&] { return Lines().size() >= count; });
  }

private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
  // Declared last so that it is destroyed first: its callback uses the mutex and the list, which
  // must outlive it.
  CPipeServer server_;
};

// One row of the start-up table: the world before the start, then what must come of it. The
// defaults stand for a first instance whose service can be started and for nothing happening, so a
// row names just what differs. The rows use designated initializers, which must follow the order
// of declaration; a field moved here breaks them.
struct StartCase {
  const char* name;
  bool installed, running;
  std::vector<std::string> args;
  bool startWorks = true;
  bool appModeRuns = false;
  bool first = true;
  // Replies to the message boxes, in order. Left empty, nobody answers: the unattended row then
  // ends without starting the program.
  std::deque<int> answers{};
  // What should happen.
  int starts = 0;
  bool program = false;
  bool box = false;
  bool browser = false;
  std::vector<std::string> handOver{};
  bool shown = false;
  bool runs = false;
};

// GoogleTest builds a new fixture for each row, so counters, boxes and answers start afresh and
// rows can't affect each other.
class StartupTest : public WardenTest, public ::testing::WithParamInterface<StartCase> {};

// Sets up the fake service and the locks, starts the application once and compares the effects.
// Things that must happen are waited for first; absence is checked at the end, when a wrong effect
// has had the most time to show.
TEST_P(StartupTest, DecidesAsTheTableSays) {
  const StartCase& c = GetParam();
  service_.installed = c.installed;
  service_.running = c.running;
  service_.startWorks = c.startWorks;
  ui_.answers = c.answers;
  CInstanceLock appMode, firstInstance;
  if (c.appModeRuns) {
    // Stands for a program already running in application mode. The lock object lives until the
    // test returns, so it is held during the whole start.
    ASSERT_TRUE(appMode.LockInstance(("Global\\" + appId_).c_str()));
  }
  if (!c.first) {
    // With this lock taken beforehand, the application under test finds itself to be the second
    // instance and hands its commands over.
    ASSERT_TRUE(firstInstance.LockInstance(kFirstInstanceLockName));
  }
  std::unique_ptr<HandOverRecorder> recorder;
  // Only for a second instance: a first instance serves the hand-over pipe itself, and the
  // recorder would compete for the same name.
  if (!c.first) recorder = std::make_unique<HandOverRecorder>();

  bool runs = Start(c.args);
  EXPECT_EQ(runs, c.runs);
  // Holds for all rows, also where the service failed to start or the user cancelled: these
  // endings aren't reported as a process error.
  EXPECT_EQ(app_->ExitCode(), 0);
  EXPECT_EQ(service_.starts, c.starts);
  if (runs) Pump();  // what start-up posted

  if (c.box) {
    ASSERT_EQ(ui_.boxes.size(), 1u);
    EXPECT_EQ(ui_.boxes[0].text, kStartBox);
    EXPECT_EQ(ui_.boxes[0].title, "Service startup");
    EXPECT_EQ(ui_.boxes[0].type, unsigned{MB_YESNOCANCEL | MB_ICONERROR});
  } else {
    // GoogleTest evaluates the streamed text only when the check fails, so the first element isn't
    // touched while the list is empty.
    EXPECT_TRUE(ui_.boxes.empty()) << ui_.boxes[0].text;
  }
  if (c.program) {
    // The program's record may appear some time after the start returns, hence the wait. The text
    // then compared is the working folder, which proves where it was started as well.
    ASSERT_TRUE(PumpUntil([&] { return !Program().empty(); }));
    EXPECT_EQ(Program(), (root_ / "work").string() + "\n");
  }
  if (recorder) {
    ASSERT_TRUE(recorder->WaitFor(c.handOver.size()));
    // Compares order and number as well as content, so a line too many that arrived by now fails
    // the row.
    EXPECT_EQ(recorder->Lines(), c.handOver);
  }
  if (c.browser) {
    ASSERT_TRUE(PumpUntil([&] { return !Browser().empty(); }));
    EXPECT_EQ(Browser(), "http://localhost:8080/index.html\n");
  }
  // Whatever was to happen has happened by now; what was not is still absent.
  EXPECT_EQ(!Program().empty(), c.program);
  EXPECT_EQ(!Browser().empty(), c.browser);
  EXPECT_EQ(ui_.shows > 0, c.shown);
  // A frame exists exactly where the instance stays: a second instance, or a start that ended,
  // must not leave one behind.
  EXPECT_EQ(app_->Frame() != nullptr, c.runs);
}

// Each line is a command number, a space and its value, the form in which the second instance
// writes them to the pipe.
const std::vector<std::string> kWake = {"32779 0", "32780 0", "32778 1"};
// The same wake-up followed by the line that shows the window. It comes last, and the comparison
// keeps it there.
const std::vector<std::string> kWakeAndShow = {"32779 0", "32780 0", "32778 1", "57601 0"};

// Rows differ in as little as possible, so compare neighbours. With the service running, no switch
// opens the home page, and "/NoBrowser" alone leaves just the tray. A failed start shows the box
// unless the program already runs in application mode, when it is started again without asking.
// The row name becomes part of the test name, so it must be unique and without blanks or
// punctuation.
INSTANTIATE_TEST_SUITE_P(
    Table, StartupTest,
    ::testing::Values(
        StartCase{.name = "NotInstalledRunsTheProgram", .installed = false, .running = false, .args = {},
                  .program = true},
        StartCase{.name = "StoppedShowsTheWindow", .installed = true, .running = false, .args = {}, .shown = true,
                  .runs = true},
        StartCase{.name = "RunningOpensTheHomePage", .installed = true, .running = true, .args = {},
                  .browser = true, .runs = true},
        StartCase{.name = "NoBrowserStaysInTheTray", .installed = true, .running = true, .args = {"/NoBrowser"},
                  .runs = true},
        StartCase{.name = "GuiShowsTheWindow", .installed = true, .running = true, .args = {"-gui", "/nobrowser"},
                  .shown = true, .runs = true},
        StartCase{.name = "StartStartsTheService", .installed = true, .running = false, .args = {"Start"},
                  .starts = 1, .browser = true, .runs = true},
        StartCase{.name = "FailedStartWithTheProgramRunningStartsItAgain", .installed = true, .running = false,
                  .args = {"/start"}, .startWorks = false, .appModeRuns = true, .starts = 1, .program = true},
        StartCase{.name = "FailedStartCancelled", .installed = true, .running = false, .args = {"/Start"},
                  .startWorks = false, .answers = {IDCANCEL}, .starts = 1, .box = true},
        StartCase{.name = "FailedStartYesRunsTheProgram", .installed = true, .running = false, .args = {"/Start"},
                  .startWorks = false, .answers = {IDYES}, .starts = 1, .program = true, .box = true},
        StartCase{.name = "FailedStartNoGoesOn", .installed = true, .running = false,
                  .args = {"/Start", "/NoBrowser"}, .startWorks = false, .answers = {IDNO}, .starts = 1,
                  .box = true, .runs = true},
        StartCase{.name = "UnattendedFailedStartEnds", .installed = true, .running = false, .args = {"/Start"},
                  .startWorks = false, .starts = 1, .box = true},
        StartCase{.name = "SecondNoBrowserOnlyWakes", .installed = true, .running = true, .args = {"/NoBrowser"},
                  .first = false, .handOver = kWake},
        StartCase{.name = "SecondWithTheServiceStoppedShows", .installed = true, .running = false, .args = {},
                  .first = false, .handOver = kWakeAndShow},
        StartCase{.name = "SecondGuiOpensTheHomePageAndShows", .installed = true, .running = true,
                  .args = {"/GUI"}, .first = false, .browser = true, .handOver = kWakeAndShow}),
    [](const ::testing::TestParamInfo<StartCase>& info) { return std::string(info.param.name); });

TEST(CommandLineTest, SwitchesOnTheirFirstLetters) {
  // Case doesn't count, the leading "-" or "/" may be missing, and letters after the switch are
  // ignored: "-STARTUP" counts as start and "nobrowserx" as nobrowser.
  WardenOptions o = ParseWardenCommandLine({"-STARTUP", "/gUi", "nobrowserx"});
  EXPECT_TRUE(o.start && o.gui && o.noBrowser);
  // The counterpart: a word one letter short doesn't match ("/Star", "-GU", "/NoBrowse"), and
  // neither does a doubled mark, as in "--gui".
  o = ParseWardenCommandLine({"/Star", "-GU", "/NoBrowse", "--gui"});
  EXPECT_FALSE(o.start || o.gui || o.noBrowser);
}

TEST_F(WardenTest, TheFirstInstanceTakesCommandsOfASecondOneOnly) {
  service_.running = true;
  ASSERT_TRUE(Start({"/NoBrowser"}));
  Pump();
  // A marker: a refused command that got through and set the status would overwrite it.
  ui_.SetStatus("kept");
  // Text-carrying commands and malformed lines are refused; the last line shows the window.
  {
    CNamedPipe pipe;
    ASSERT_TRUE(PumpUntil([&] {
      try {
        // The call may throw while the pipe doesn't exist yet. That counts as not ready, and the
        // pump tries again.
        return CNamedPipe::ServerAvailable(".", HandOverPipeName().c_str(), 10);
      } catch (CNamedPipeException&) {
        return false;
      }
    }));
    pipe.Open(".", HandOverPipeName().c_str(), platform::GENERIC_WRITE);
    // Only the final line is well formed and allowed: "32780 x" has no numeric value and "57601"
    // has none at all. Since lines are handled in order, the window showing means that the refused
    // ones have been dealt with before it.
    std::string text = "32777 0\n32775 0\n32781 0\n32780 x\n57601\n57601 0\n";
    pipe.Write(text.data(), static_cast<uint32_t>(text.size()));
  }
  ASSERT_TRUE(PumpUntil([&] { return ui_.shows == 1; }));
  EXPECT_EQ(ui_.Status(), "kept");
  EXPECT_EQ(Icon().tip, "Connecting service...");
}

// ---- Commands and tray ---------------------------------------------------------

TEST_F(WardenTest, TrayPictureFollowsTheState) {
  ASSERT_TRUE(Start({"/NoBrowser"}));
  Pump();
  // States 1, 2 and 16 have pictures of their own; others, here 0, 5 and -1, fall back to the
  // normal one.
  const std::pair<intptr_t, const char*> table[] = {{1, kIconState1}, {2, kIconState2}, {16, kIconStopped},
                                                    {0, kIconNormal}, {5, kIconNormal}, {-1, kIconNormal}};
  for (auto [state, icon] : table) {
    // Send has the command carried out before it returns, so the icon can be read without pumping.
    app_->Loop().Send({ID_SET_TRAY_ICON, state, {}});
    EXPECT_EQ(Icon().icon, icon) << state;
  }
}

TEST_F(WardenTest, TrayClicks) {
  service_.running = false;
  ASSERT_TRUE(Start({"/NoBrowser"}));
  Pump();
  CMainFrame* frame = app_->Frame();
  platform::NotifyIconData icon = Icon();
  EXPECT_EQ(icon.icon, kIconStopped);
  EXPECT_EQ(icon.callbackMessage, WM_TRAY_NOTIFY);

  // Every click checks the state first.
  int checks = service_.checks;
  ASSERT_TRUE(platform::HeadlessTrayClick(frame, kTrayIconId, platform::WM_LBUTTONDOWN));
  Pump();
  // Asks for more checks, not for exactly one more, as the rule is just that a click doesn't act
  // on an old state.
  EXPECT_GT(service_.checks, checks);

  // A double click with the service stopped shows the window.
  ASSERT_TRUE(platform::HeadlessTrayClick(frame, kTrayIconId, platform::WM_LBUTTONDBLCLK));
  Pump();
  EXPECT_EQ(ui_.shows, 1);
  EXPECT_TRUE(Browser().empty());

  // The menu: Exit enabled or greyed over (may control, running).
  struct MenuCase {
    bool mayControl, running, exitEnabled;
  };
  // Exit is greyed in one combination only: the service runs and this user may not stop it. With
  // the service stopped there is nothing to stop, so the right isn't needed.
  for (MenuCase m : {MenuCase{true, true, true}, MenuCase{true, false, true}, MenuCase{false, false, true},
                     MenuCase{false, true, false}}) {
    service_.mayControl = m.mayControl;
    service_.running = m.running;
    ASSERT_TRUE(platform::HeadlessTrayClick(frame, kTrayIconId, platform::WM_RBUTTONUP));
    Pump();
    std::vector<platform::MenuItem> menu = platform::HeadlessTrayMenu();
    std::vector<std::string> texts;
    bool exitEnabled = false;
    for (const platform::MenuItem& item : menu) {
      // Entries without a command, such as separators, are left out, so the comparison covers the
      // lines that can be chosen.
      if (item.command) texts.push_back(item.text);
      if (item.command == ID_APP_EXIT) exitEnabled = item.enabled;
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"&Open", "&Service", "&About", "E&xit"}));
    EXPECT_EQ(exitEnabled, m.exitEnabled) << m.mayControl << m.running;
    // A greyed line cannot be chosen.
    EXPECT_EQ(platform::HeadlessTrayMenuChoose(ID_APP_EXIT), m.exitEnabled);
    // Choosing Exit is carried out by the pump. Where the service runs it asks first, and with no
    // answer scripted the service goes on; the box it left would otherwise stay in the list.
    if (m.exitEnabled) {
      Pump();
      // Cleared for the next line of the table.
      ui_.boxes.clear();
    }
  }

  // A double click with the service running opens the home page.
  service_.running = true;
  ASSERT_TRUE(platform::HeadlessTrayClick(frame, kTrayIconId, platform::WM_LBUTTONDBLCLK));
  Pump();
  ASSERT_TRUE(PumpUntil([&] { return !Browser().empty(); }));
  EXPECT_EQ(Browser(), "http://localhost:8080/index.html\n");
}

// One row of the exit table. An empty box text means that no box may appear; "ends" is whether the
// main loop was asked to quit.
struct ExitCase {
  const char* name;
  bool running, mayControl;
  std::deque<int> answers;
  std::string box;
  int stops;
  bool ends;
};

class ExitTest : public WardenTest, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(ExitTest, ExitAsksBeforeItStopsTheService) {
  const ExitCase& c = GetParam();
  service_.running = c.running;
  service_.mayControl = c.mayControl;
  ui_.answers = c.answers;
  ASSERT_TRUE(Start({"/NoBrowser"}));
  Pump();
  // Sent, not posted: question, stop and quit request are all done when this returns, so the
  // checks follow directly.
  app_->Loop().Send({ID_APP_EXIT, 0, {}});
  EXPECT_EQ(service_.stops, c.stops);
  EXPECT_EQ(app_->Loop().QuitRequested(), c.ends);
  if (c.box.empty()) {
    EXPECT_TRUE(ui_.boxes.empty());
  } else {
    ASSERT_EQ(ui_.boxes.size(), 1u);
    EXPECT_EQ(ui_.boxes[0].text, c.box);
    EXPECT_EQ(ui_.boxes[0].title, "Service shutdown");
  }
}

const std::string kStopQuestion =
    "This will stop the DVNService Do you want to continue?\n - press 'Yes' to stop the service\n"
    " - press 'No' to abort the operation";

// The box appears in two forms, a question for those who may stop the service and a refusal for
// those who may not. Only the answer Yes leads to a stop; No and no answer both keep the service
// and the loop. A stopped service ends without a box.
INSTANTIATE_TEST_SUITE_P(
    Table, ExitTest,
    ::testing::Values(ExitCase{"YesStopsAndEnds", true, true, {IDYES}, kStopQuestion, 1, true},
                      ExitCase{"NoKeepsRunning", true, true, {IDNO}, kStopQuestion, 0, false},
                      ExitCase{"UnattendedKeepsRunning", true, true, {}, kStopQuestion, 0, false},
                      ExitCase{"NoRights", true, false, {}, "You have not enough privileges to stop DVNService", 0,
                               false},
                      ExitCase{"StoppedEnds", false, true, {}, "", 0, true}),
    [](const ::testing::TestParamInfo<ExitCase>& info) { return std::string(info.param.name); });

// ---- View ----------------------------------------------------------------------

struct ViewCase {
  bool installed, running, mayControl;
  std::string word;
  bool start, stop, home;
  const char* icon;
  bool hintIsText;
};

class ViewTest : public WardenTest, public ::testing::WithParamInterface<ViewCase> {};

// Builds the frame by hand instead of calling Start, because a start with the service not
// installed runs the program and ends, which would leave that row without a view.
TEST_P(ViewTest, ShowsTheState) {
  const ViewCase& c = GetParam();
  service_.installed = c.installed;
  service_.running = c.running;
  service_.mayControl = c.mayControl;
  // An installed service only: the view's first display is what the table is about.
  CMainFrame::Identity identity{"Calls", "DVNService", {}};
  CMainLoop loop;
  // The clock is the fixture's own variable, so time moves just when a test moves it.
  CMainFrame frame(loop, service_, ui_, identity, [this] { return now_; });
  // Set before Create, so that commands posted while the frame is built find their handler when
  // the pump runs.
  loop.SetHandler([&](const WardenCommand& command) { frame.OnCommand(command); });
  ASSERT_TRUE(frame.Create());
  Pump();
  std::string text = "DVNService is " + c.word + " on " + LocalHostName();
  // The last field is taken from the view itself, so this comparison doesn't test the state; the
  // word in the text and the icon below do.
  ViewContents expected{text, LocalHostName(), c.start, c.stop, c.home, frame.View().State()};
  EXPECT_EQ(ui_.View(), expected);
  EXPECT_EQ(ui_.View().stateText, text);
  EXPECT_EQ(ui_.Status(), text);
  EXPECT_EQ(Icon().icon, c.icon);
  // The tip shows the state text just for an installed but stopped service. In the other rows it
  // stays at the placeholder, as no hint has come from the server.
  EXPECT_EQ(Icon().tip, c.hintIsText ? text : "Connecting service...");
}

// Start needs a stopped service and the right to control it, Stop a running one and the same
// right, and the home page just a running one. A service that isn't installed offers none of the
// three, even to a user with the right.
INSTANTIATE_TEST_SUITE_P(
    Table, ViewTest,
    ::testing::Values(ViewCase{false, false, true, "not installed", false, false, false, kIconStopped, false},
                      ViewCase{true, false, true, "stopped", true, false, false, kIconStopped, true},
                      ViewCase{true, false, false, "stopped", false, false, false, kIconStopped, true},
                      ViewCase{true, true, true, "running", false, true, true, kIconNormal, false},
                      ViewCase{true, true, false, "running", false, false, true, kIconNormal, false}));

TEST_F(WardenTest, TheTimerChecksOnceAMinuteRunningAndEvery15SecondsStopped) {
  service_.running = true;
  ASSERT_TRUE(Start({"/NoBrowser"}));
  Pump();
  // Takes the two datagrams of the first registration off the queue; left there, they would be
  // mistaken for a later one.
  EXPECT_EQ(server_.Receive(), "register");
  EXPECT_EQ(server_.Receive(), "gethint");
  CWardenView& view = app_->Frame()->View();

  int checks = service_.checks;
  // 59,000 ms after the start is one second too early; the next step makes it 60,000 and the check
  // is due. The timer is called by hand, so no real time passes.
  now_ += 59000;
  view.OnTimer();
  EXPECT_EQ(service_.checks, checks);
  now_ += 1000;
  view.OnTimer();
  EXPECT_EQ(service_.checks, checks + 1);
  EXPECT_EQ(server_.Receive(nullptr, 100), "<none>");  // no change, no registration

  // The service stopped: the next check sees it, and the change registers anew.
  service_.running = false;
  // Still a full minute, because the view believes the service is running until this check. From
  // then on the shorter period holds: 14,000 ms is too early, 15,000 is due.
  now_ += 60000;
  view.OnTimer();
  EXPECT_EQ(view.State(), CWardenView::kStopped);
  EXPECT_EQ(server_.Receive(), "register");
  EXPECT_EQ(server_.Receive(), "gethint");
  checks = service_.checks;
  now_ += 14000;
  view.OnTimer();
  EXPECT_EQ(service_.checks, checks);
  now_ += 1000;
  view.OnTimer();
  EXPECT_EQ(service_.checks, checks + 1);
}

TEST_F(WardenTest, AStoppedServiceIsCheckedAtEveryTickThoughEachCheckTakesTime) {
  service_.running = false;
  // Makes the clock run on by 1,500 ms during each check.
  service_.onCheck = [this] { now_ += 1500; };  // a slow systemctl on a busy machine
  ASSERT_TRUE(Start({"/NoBrowser"}));
  Pump();
  CWardenView& view = app_->Frame()->View();
  // The timer's ticks are its period apart, however long a check took.
  const int64_t first = now_;
  for (int tick = 1; tick <= 4; ++tick) {
    int checks = service_.checks;
    // Set from the first tick, not added to, so the time spent checking doesn't shift the ticks.
    // Tick 1 comes at 15,000 and its check ends at 16,500; tick 2 at 30,000 is just 13,500 ms
    // after that. A period counted from the end of a check would skip it.
    now_ = first + 15000 * tick;
    view.OnTimer();
    EXPECT_EQ(service_.checks, checks + 1) << "tick " << tick;
  }
}

TEST_F(WardenTest, StartAndStopButtons) {
  service_.running = false;
  service_.startWorks = false;
  ASSERT_TRUE(Start({"/NoBrowser"}));
  Pump();
  // Empties the queue of the first registration, so that the one expected after the click is
  // really new.
  server_.Receive();
  server_.Receive();
  ui_.Click(IDC_START);
  Pump();
  ASSERT_EQ(ui_.boxes.size(), 1u);
  EXPECT_EQ(ui_.boxes[0].text, "Could not start the service:\nCouldn't start the service.");
  EXPECT_EQ(ui_.boxes[0].title, "Error");
  EXPECT_EQ(server_.Receive(), "register");  // after a start, whatever its result
  EXPECT_EQ(server_.Receive(), "gethint");

  service_.startWorks = true;
  // Cleared so that the whole course of this attempt can be compared: the progress text, the
  // result, then the state text that replaces it.
  ui_.statuses.clear();
  ui_.Click(IDC_START);
  Pump();
  // Two, since the failed attempt counts as well.
  EXPECT_EQ(service_.starts, 2);
  std::string running = "DVNService is running on " + LocalHostName();
  EXPECT_EQ(ui_.statuses,
            (std::vector<std::string>{"Starting the service...", "Service started successfully", running}));
  EXPECT_EQ(app_->Frame()->View().State(), CWardenView::kRunning);
  // The view knows that the service runs but has no hint yet, so the tip has moved on to a second
  // placeholder.
  EXPECT_EQ(Icon().tip, "Loading service parameters...");
  EXPECT_EQ(Icon().icon, kIconNormal);

  // A failed stop leaves the service running, which lets the same button be tried again below.
  service_.stopWorks = false;
  ui_.Click(IDC_STOP);
  Pump();
  // The list still holds the box of the failed start; the successful start in between added none.
  ASSERT_EQ(ui_.boxes.size(), 2u);
  EXPECT_EQ(ui_.boxes[1].text,
            "Could not stop the service:\nCouldn't stop the service.\nSee application event log for further details.");
  service_.stopWorks = true;
  ui_.statuses.clear();
  ui_.Click(IDC_STOP);
  Pump();
  EXPECT_EQ(ui_.statuses, (std::vector<std::string>{"Stopping the service...", "Service stopped successfully",
                                                    "DVNService is stopped on " + LocalHostName()}));
  EXPECT_EQ(app_->Frame()->View().State(), CWardenView::kStopped);
  EXPECT_EQ(ui_.Status(), "DVNService is stopped on " + LocalHostName());
}

TEST_F(WardenTest, AutostartWithoutTheRightToChangeTheService) {
  service_.mayControl = false;
  service_.startType = 2;
  // "/GUI" is needed because the check box is read when the window is shown.
  ASSERT_TRUE(Start({"/GUI", "/NoBrowser"}));
  Pump();
  EXPECT_TRUE(ui_.AutostartChecked());  // read when the window was shown
  // The 0 clears the box, which asks for autostart to be switched off.
  ui_.Click(IDC_AUTOSTART, 0);
  Pump();
  ASSERT_EQ(ui_.boxes.size(), 1u);
  EXPECT_EQ(ui_.boxes[0].text, "Could not setup autostart mode:\n" + platform::ErrorText(EACCES));
  // After the refusal the box must go back to the real start type, 2, and not keep what the user
  // clicked.
  EXPECT_TRUE(ui_.AutostartChecked());  // the start type is unchanged
}

// ---- Monitor socket and pipe ------------------------------------------------

TEST(LineParserTest, OneParserForBothChannels) {
  struct Case {
    std::string line;
    std::optional<WardenCommand> command;
  };
  const Case table[] = {
      {"state:1", WardenCommand{ID_SET_TRAY_ICON, 1, {}}},
      {"state:5", WardenCommand{ID_SET_TRAY_ICON, 5, {}}},
      {"state:", std::nullopt},
      {"hint:Rodi V2 (http://h:8080)", WardenCommand{ID_SETHINT_PORT, 0, "Rodi V2 (http://h:8080)"}},
      {"refreshstate", WardenCommand{ID_REFRESHSTATE, 0, {}}},
      {"refresh", std::nullopt},
      {"", std::nullopt},
      {"s", std::nullopt},
      {"closepipe", std::nullopt},
  };
  // "closepipe" gives no command here: it is about the connection, not the view, and has its own
  // test below. A shortened word or a "state:" without a number gives none either.
  for (const Case& c : table) EXPECT_EQ(ParseMonitorLine(c.line), c.command) << c.line;
  EXPECT_TRUE(IsClosePipeLine("closepipe"));
  EXPECT_FALSE(IsClosePipeLine(""));
  EXPECT_FALSE(IsClosePipeLine("close"));

  // Bytes into lines: split anywhere, an over-long line dropped up to its end.
  std::vector<std::string> lines;
  auto take = [&](const std::string& line) { lines.push_back(line); };
  CLineBuffer buffer;
  // Yields "state:2" and keeps "refr", which the next piece completes to "refreshstate".
  buffer.Feed("state:2\nrefr", take);
  buffer.Feed("eshstate\n", take);
  buffer.Feed(std::string(CLineBuffer::kMaxLine + 1, 'x'), take);
  // The "yyy" still belongs to the over-long line and goes with it; after its line end the buffer
  // takes lines again, so "hint:a" arrives.
  buffer.Feed("yyy\nhint:a\n", take);
  EXPECT_EQ(lines, (std::vector<std::string>{"state:2", "refreshstate", "hint:a"}));
}

TEST_F(WardenTest, MonitorSocketTalksToTheServerOnly) {
  ASSERT_TRUE(Start({"/NoBrowser"}));
  Pump();
  int from = 0;
  // Two datagrams, each exactly its word.
  EXPECT_EQ(server_.Receive(&from), "register");
  EXPECT_EQ(server_.Receive(), "gethint");
  CMonitorSocket& socket = app_->Frame()->Socket();
  EXPECT_EQ(from, socket.GetLocalPort());

  // The hint stands before the state in the same datagram, so once the icon has changed the tip is
  // set too.
  ASSERT_TRUE(server_.SendTo(from, "hint:Rodi V2 (http://h:8080)\nstate:1\n"));
  ASSERT_TRUE(PumpUntil([&] { return Icon().icon == kIconState1; }));
  EXPECT_EQ(Icon().tip, "Rodi V2 (http://h:8080)");

  // Another sender is not heard.
  FakeServer stranger;
  ASSERT_TRUE(stranger.SendTo(from, "hint:forged\nstate:2\n"));
  // Sent after the stranger's datagram and waited for, so that one has had its turn; had it been
  // heard, the tip would read "forged".
  ASSERT_TRUE(server_.SendTo(from, "state:0\n"));
  ASSERT_TRUE(PumpUntil([&] { return Icon().icon == kIconNormal; }));
  EXPECT_EQ(Icon().tip, "Rodi V2 (http://h:8080)");

  // A changed port is followed on ID_RELOADSETTINGS.
  FakeServer moved;
  platform::WriteProfileInt("ServiceMon", "Port", moved.Port());
  app_->Loop().Send({ID_RELOADSETTINGS, 0, {}});
  // With value 0 just "register" goes out. A "gethint" sent as well would stay in the new server's
  // queue and upset the order checked at the end.
  app_->Loop().Send({ID_REGISTERONSERVER, 0, {}});
  EXPECT_EQ(moved.Receive(), "register");
  EXPECT_EQ(server_.Receive(nullptr, 100), "<none>");

  // A send that would block: both datagrams still leave whole, one each.
  int calls = 0;
  // The first call reports a full socket, later ones really send. A datagram lost on EAGAIN, or
  // joined to the next one, would show in the two receives below.
  socket.SetSendFunction([&](int fd, const void* data, size_t size) -> ssize_t {
    if (calls++ == 0) {
      errno = EAGAIN;
      return -1;
    }
    return send(fd, data, size, MSG_DONTWAIT);
  });
  app_->Loop().Send({ID_REGISTERONSERVER, 1, {}});
  Pump();
  EXPECT_EQ(moved.Receive(), "register");
  EXPECT_EQ(moved.Receive(), "gethint");
}

TEST_F(WardenTest, RodisNoteMakesTheViewCheckAtOnce) {
  service_.running = false;
  ASSERT_TRUE(Start({"/NoBrowser"}));
  Pump();
  EXPECT_EQ(app_->Frame()->View().State(), CWardenView::kStopped);
  service_.running = true;
  // On a thread of its own, because this one must run the loop that the pipe's line is handed to.
  // The test's clock stands still, so the change can't come from a timer check.
  std::thread rodi([] { NotifyWarden(); });
  ASSERT_TRUE(PumpUntil([&] { return app_->Frame()->View().State() == CWardenView::kRunning; }));
  rodi.join();
  EXPECT_EQ(Icon().icon, kIconNormal);
}

TEST_F(WardenTest, ExitDoesNotWaitOnAHandOverNorOnASilentClient) {
  ASSERT_TRUE(Start({"/NoBrowser"}));
  Pump();
  // The pipe thread hands this line over and waits: nobody runs the loop now.
  CNamedPipe rodi;
  rodi.Open(".", kMonitorPipeName, platform::GENERIC_WRITE);
  std::string note = "refreshstate\n";
  rodi.Write(note.data(), static_cast<uint32_t>(note.size()));
  // The hand-over is queued on the loop, and its sender waits.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!g_main_context_pending(nullptr) && std::chrono::steady_clock::now() < end) std::this_thread::yield();
  // Looks without dispatching. The usual pump would carry out the hand-over and remove the very
  // situation the test needs, a pipe thread waiting for a loop that nobody runs.
  ASSERT_TRUE(g_main_context_pending(nullptr));
  auto begin = std::chrono::steady_clock::now();
  app_->ExitInstance();
  // The pipe's stop has two 1-s waits for the silent client; only a hang comes near this.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(30));
  EXPECT_TRUE(platform::HeadlessTrayIcons().empty());
}

class PipeServerTest : public ::testing::Test {
protected:
  void SetUp() override {
    // A writable array, as mkdtemp replaces the X's in place. The blanks make sure that a folder
    // name with spaces works.
    char dir[] = "/tmp/warden pipe XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    root_ = dir;
    // Set before the server is made and unset after it is gone, so that server and clients work
    // with the same value.
    setenv("RODI_PIPE_DIR", root_.c_str(), 1);
    server_ = std::make_unique<CPipeServer>("warden-test-pipe", [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(line);
    });
    ASSERT_TRUE(server_->Start()) << server_->GetErrorText();
  }
  void TearDown() override {
    // Must come first: it ends the server before its folder is removed. It is also needed because
    // the mutex and the list are declared after the server and would be destroyed before it, while
    // its callback still uses them.
    server_.reset();
    unsetenv("RODI_PIPE_DIR");
    std::filesystem::remove_all(root_);
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  bool WaitFor(size_t count) {
    return PumpUntil([&] { return Lines().size() >= count; });
  }
  void Client(CNamedPipe& pipe) { pipe.Open(".", "warden-test-pipe", platform::GENERIC_WRITE); }
  static void Write(CNamedPipe& pipe, const std::string& text) {
    pipe.Write(text.data(), static_cast<uint32_t>(text.size()));
  }

  std::filesystem::path root_;
  std::unique_ptr<CPipeServer> server_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST_F(PipeServerTest, LinesInAnyCutAreHandledInOrder) {
  std::string big;
  // Each line has 96 bytes with its line end, so 53 lines make 5,088 bytes. The letter changes
  // from line to line, so a lost or swapped one shows.
  for (int i = 0; big.size() < 5000; ++i) big += "hint:" + std::string(90, 'a' + i % 26) + "\n";
  std::vector<std::string> expected = {"state:2", "refreshstate", "refreshstate"};
  // Cuts the text at its line ends again. It ends with one, so the search always finds something
  // and the loop stops at the text's size.
  for (size_t at = 0; at < big.size(); at = big.find('\n', at) + 1) expected.push_back(big.substr(at, big.find('\n', at) - at));
  expected.push_back("after");
  {
    CNamedPipe pipe;
    Client(pipe);
    Write(pipe, "state:2\nrefreshstate\n");  // two lines in one write
    Write(pipe, "refresh");                  // a line in two writes
    Write(pipe, "state\n");
    Write(pipe, big);                        // a message longer than one read
    // The piece without a line end must never be reported; it is left over when the client goes.
    Write(pipe, "after\nunterminated");
  }
  ASSERT_TRUE(WaitFor(expected.size()));
  EXPECT_EQ(Lines(), expected);

  // The tail of the last client does not stick to the next one's line; "closepipe"
  // ends a client, whose later lines are not taken.
  {
    CNamedPipe pipe;
    Client(pipe);
    Write(pipe, "next\nclosepipe\nignored\n");
  }
  {
    CNamedPipe pipe;
    Client(pipe);
    Write(pipe, "third\n");
  }
  // The first client gave 57 lines, so this waits for 59. A leftover would show as
  // "unterminatednext", and a line taken after "closepipe" as "ignored" between the two.
  ASSERT_TRUE(WaitFor(expected.size() + 2));
  std::vector<std::string> lines = Lines();
  EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<long>(expected.size()), lines.end()),
            (std::vector<std::string>{"next", "third"}));
}

TEST_F(PipeServerTest, StopEndsSoonWhileAClientStaysSilent) {
  CNamedPipe silent;
  Client(silent);
  Write(silent, "first\n");
  ASSERT_TRUE(WaitFor(1));  // the thread now waits for the silent client's next bytes
  auto begin = std::chrono::steady_clock::now();
  // The client is still open here, as it is closed only at the end of the test; Stop can't count
  // on a disconnect to wake the thread.
  server_->Stop();
  // Two 1-s waits for the silent client; only a hang comes near this.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(30));
  EXPECT_FALSE(server_->IsRunning());
}

}  // namespace
