// The GTK backend of the notification-area icons, on the virtual display of
// xvfb-run; skipped elsewhere, so no icon flashes up on a developer's desktop.
#include <basekit/taskbar.h>

#include <gtest/gtest.h>
#include <stdlib.h>

namespace {

struct Window : platform::ITrayWindow {
  void OnTrayMessage(unsigned, unsigned, unsigned) override {}
};

TEST(GtkTrayTest, IconLifeOnADisplay) {
  if (getenv("RODI_XVFB") == nullptr || getenv("DISPLAY") == nullptr) GTEST_SKIP() << "not under xvfb-run";
  ASSERT_EQ(platform::TrayBackendName(), "gtk");
  Window w;
  ASSERT_TRUE(TaskBarAddIcon(&w, 128, "dialog-information", "Rodi - Starting ...", 33769));
  EXPECT_FALSE(TaskBarAddIcon(&w, 128, "dialog-information", "again", 33769));
  EXPECT_TRUE(TaskBarSetHint(&w, 128, "Rodi V2.6 (http://host:80)"));
  EXPECT_TRUE(TaskBarReplaceIcon(&w, 128, "dialog-warning"));
  EXPECT_FALSE(TaskBarReplaceIcon(&w, 129, "dialog-warning"));
  EXPECT_TRUE(TaskBarDeleteIcon(&w, 128));
  EXPECT_FALSE(TaskBarDeleteIcon(&w, 128));
  EXPECT_TRUE(platform::HeadlessTrayCalls().empty());  // nothing went to the headless backend
}

}  // namespace
