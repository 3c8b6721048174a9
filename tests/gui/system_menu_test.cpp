// The main window's system menu: "关于 Brenlow" beside the template's "关闭",
// and the one version string it shows.
#include <gtest/gtest.h>

#include <QAction>
#include <regex>
#include <string>

#include "platform/version/version.h"
#include "tests/gui/gui_fixtures.h"

namespace brenlow::testing {
namespace {

class SystemMenuTest : public MainWindowFixture {};

TEST(VersionTest, IsTheProjectVersionWithTheCommitInAFormDebianAccepts) {
  // "1.0.0", or from a checkout "1.0.0+git202612151804.c74fb94[.dirty]":
  // only characters a Debian upstream version may hold, no hyphen.
  const std::string version(BrenlowVersion());
  EXPECT_TRUE(std::regex_match(
      version, std::regex(R"([0-9]+\.[0-9]+\.[0-9]+(\+git[0-9]{12}\.[0-9a-f]{7,}(\.dirty)?)?)")))
      << version;
}

TEST_F(SystemMenuTest, AboutShowsTheVersionBesideTheTemplatesClose) {
  // The window's own actions are its menu (a right click on its free area).
  QList<QAction*> actions = window->actions();
  auto* about = window->findChild<QAction*>(QStringLiteral("aboutBrenlow"));
  auto* close = window->findChild<QAction*>(QStringLiteral("systemClose"));
  ASSERT_NE(about, nullptr);
  ASSERT_NE(close, nullptr);
  EXPECT_EQ(about->text(), QString::fromUtf8("关于 Brenlow"));
  EXPECT_EQ(close->text(), QString::fromUtf8("关闭"));
  const qsizetype at = actions.indexOf(about);
  ASSERT_GE(at, 0);
  ASSERT_LT(at + 2, actions.size());
  EXPECT_TRUE(actions[at + 1]->isSeparator());
  EXPECT_EQ(actions[at + 2], close);
  EXPECT_EQ(window->contextMenuPolicy(), Qt::ActionsContextMenu);

  about->trigger();
  ASSERT_EQ(messenger.Texts().size(), 1u);
  EXPECT_NE(messenger.Texts()[0].find("版本 " + std::string(BrenlowVersion())), std::string::npos)
      << messenger.Texts()[0];
}

TEST_F(SystemMenuTest, CloseEndsTheWindowAsItsCloseBoxDoes) {
  window->show();
  ASSERT_TRUE(window->isVisible());
  window->findChild<QAction*>(QStringLiteral("systemClose"))->trigger();
  EXPECT_FALSE(window->isVisible());
  EXPECT_EQ(window->result(), QDialog::Rejected);
  EXPECT_TRUE(messenger.Texts().empty());
}

}  // namespace
}  // namespace brenlow::testing
