/*
 * Creates the about, separator and close actions once and attaches them to the window's own action
 * list. A right click shows that list through the context menu policy, and Alt+Space fills a menu
 * from the same list, so both ways offer the same entries.
 */
#include "app/system_menu.h"

#include <QAction>
#include <QDialog>
#include <QKeySequence>
#include <QMenu>
#include <QShortcut>

#include "platform/messenger/messenger.h"
#include "platform/version/version.h"

namespace brenlow {

std::string AboutText() {
  return "Brenlow 设备搜索\n版本 " + std::string(BrenlowVersion()) +
         "\n搜索网段内的IP摄像机、NVR和解码器，修改其网络参数，初始化摄像机。";
}

void InstallSystemMenu(QDialog& window, Messenger& messenger) {
  auto* about = new QAction(QString::fromUtf8("关于 Brenlow"), &window);
  about->setObjectName(QStringLiteral("aboutBrenlow"));
  // The lambda keeps a reference, so the messenger must live as long as the action can be
  // triggered.
  QObject::connect(about, &QAction::triggered, &window,
                   [&messenger] { messenger.Inform(AboutText()); });
  auto* separator = new QAction(&window);
  separator->setSeparator(true);
  auto* close = new QAction(QString::fromUtf8("关闭"), &window);
  close->setObjectName(QStringLiteral("systemClose"));
  close->setShortcut(QKeySequence(Qt::ALT | Qt::Key_F4));
  close->setShortcutVisibleInContextMenu(true);
  QObject::connect(close, &QAction::triggered, &window, [&window] { window.close(); });
  window.addActions({about, separator, close});
  window.setContextMenuPolicy(Qt::ActionsContextMenu);

  auto* key = new QShortcut(QKeySequence(Qt::ALT | Qt::Key_Space), &window);
  QObject::connect(key, &QShortcut::activated, &window, [&window] {
    // A local is enough: exec() returns only after the menu has closed, and the actions belong to
    // the window, not to the menu.
    QMenu menu(&window);
    menu.addActions(window.actions());
    menu.exec(window.mapToGlobal(QPoint(0, 0)));
  });
}

}  // namespace brenlow
