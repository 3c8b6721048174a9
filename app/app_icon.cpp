/*
 * Paints the window icon in code, once for each of three sizes, so no image file has to be loaded.
 */
#include "app/app_icon.h"

#include <QPainter>
#include <QPixmap>

namespace brenlow {

namespace {

QPixmap DrawCamera(int size) {
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  // Shapes are placed on a 32 by 32 grid: at size 48 the factor is 1.5, so the body's left edge at
  // 3 lands on 4.5.
  painter.scale(size / 32.0, size / 32.0);
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor(0x2b, 0x57, 0x9a));
  painter.drawRoundedRect(QRectF(3, 9, 20, 14), 3, 3);                      // body
  painter.drawPolygon(QPolygonF({{23, 13}, {30, 9}, {30, 23}, {23, 19}}));  // lens hood
  // Order matters: the smaller blue disc covers the white one's middle and leaves a ring.
  painter.setBrush(Qt::white);
  painter.drawEllipse(QPointF(13, 16), 4.5, 4.5);  // lens
  painter.setBrush(QColor(0x2b, 0x57, 0x9a));
  painter.drawEllipse(QPointF(13, 16), 2.5, 2.5);
  painter.setBrush(QColor(0xe0, 0x3c, 0x31));
  painter.drawEllipse(QPointF(6.5, 12), 1.5, 1.5);  // recording lamp
  return pixmap;
}

}  // namespace

QIcon AppIcon() {
  QIcon icon;
  for (int size : {16, 32, 48}) icon.addPixmap(DrawCamera(size));
  return icon;
}

}  // namespace brenlow
