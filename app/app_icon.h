// The application icon (resource 128 of the original): a small camera,
// drawn at the sizes a window manager asks for.
#pragma once

#include <QIcon>

namespace brenlow {

QIcon AppIcon();

}  // namespace brenlow
