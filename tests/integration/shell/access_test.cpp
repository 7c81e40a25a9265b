// Who may call what: pages on real origins in the real window, each calling a command of the
// program, the application version and a window query. The engine sets the Origin of each call.
#include <gtest/gtest.h>

#include "fixture.h"

namespace {

using qvtest::AppDriver;
using qvtest::Outcome;
using qvtest::WebServer;

TEST(ShellSmoke, OwnOriginAnswersTheVersion) {
  qvtest::TempDir data;
  auto driver = AppDriver::product({.data_dir = data.path(), .without_tray = true});
  ASSERT_TRUE(driver) << driver.error();
  ASSERT_TRUE((*driver)->wait_loaded());
  EXPECT_EQ((*driver)->uri(), "quorvane://app/index.html");
  const Outcome o = (*driver)->eval("return await window.__QUORVANE__.invoke('app.version');");
  ASSERT_TRUE(o.resolved()) << o;
  EXPECT_EQ(o.value, "0.1.4");
}

}  // namespace
