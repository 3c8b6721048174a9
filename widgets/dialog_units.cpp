/*
 * Measures a font to get the pixel base units that scale dialog units, and builds the font for
 * those dialogs from a list of fallback families.
 */
#include "widgets/dialog_units.h"

#include <QFontMetrics>
#include <QStringList>

namespace brenlow {

DialogUnits::DialogUnits(const QFont& dialogFont) {
  QFontMetrics metrics(dialogFont);
  // Dividing by 26, adding 1 and halving rounds without floating point: a total of 390 pixels
  // gives 15, then 16 / 2 = 8.
  static const QString kLetters =
      QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
  // The average over the 52 letters, rounded to the nearest pixel.
  baseWidth_ = (metrics.horizontalAdvance(kLetters) / 26 + 1) / 2;
  baseHeight_ = metrics.height();
  if (baseWidth_ < 1) baseWidth_ = 1;
  if (baseHeight_ < 1) baseHeight_ = 1;
}

QFont TemplateFont(int points) {
  QFont font;
  font.setFamilies(QStringList() << QStringLiteral("MS Shell Dlg")
                                 << QStringLiteral("Microsoft Sans Serif")
                                 << QStringLiteral("Tahoma") << QStringLiteral("DejaVu Sans")
                                 << QStringLiteral("WenQuanYi Micro Hei"));
  font.setPointSize(points);
  return font;
}

}  // namespace brenlow
