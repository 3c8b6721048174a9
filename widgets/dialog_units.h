// Dialog-template geometry: positions and sizes in dialog units, converted
// to pixels from the dialog font's metrics as the templates were designed:
// x = units * average character width / 4, y = units * character height / 8.
#pragma once

#include <QFont>
#include <QRect>
#include <QSize>

namespace brenlow {

class DialogUnits {
 public:
  explicit DialogUnits(const QFont& dialogFont);

  int X(int units) const { return units * baseWidth_ / 4; }
  int Y(int units) const { return units * baseHeight_ / 8; }
  QRect Rect(int x, int y, int width, int height) const {
    return {X(x), Y(y), X(width), Y(height)};
  }
  QSize Size(int width, int height) const { return {X(width), Y(height)}; }

  int BaseWidth() const { return baseWidth_; }
  int BaseHeight() const { return baseHeight_; }

 private:
  int baseWidth_;   // average width of the 52 Latin letters, rounded
  int baseHeight_;  // character height of the font
};

// The template font "MS Shell Dlg" at `points`, falling back to faces that
// exist on the machine; the CJK fallback shows the Chinese captions.
QFont TemplateFont(int points);

}  // namespace brenlow
