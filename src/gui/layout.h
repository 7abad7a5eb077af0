// Where everything sits: the main window's drawing and click areas, the
// sizes of the secondary windows, and their placement beside the main one.
// All numbers are 96-DPI units unless a name says pixels.
#pragma once

#include <optional>

#include "gui/scale.h"

namespace tv::gui::layout {

// Main window client area.
inline constexpr int kMainWidth = 460;
inline constexpr int kMainHeight = 660;

struct Box {
  int x, y, w, h;
};

inline constexpr Box kTitle{0, 35, 460, 44};
inline constexpr Box kSubtitle{0, 86, 460, 25};
inline constexpr Box kStatus{25, 134, 410, 34};
inline constexpr Box kOuterRing{136, 186, 188, 188};
inline constexpr Box kInnerDisc{146, 196, 168, 168};
inline constexpr Box kArcBounds{198, 248, 64, 64};
inline constexpr int kArcStartX = 215, kArcStartY = 251, kArcEndX = 245, kArcEndY = 251;
inline constexpr int kBarX = 230, kBarTop = 239, kBarBottom = 279;
inline constexpr int kSymbolPen = 6;
inline constexpr Box kHint{30, 391, 400, 29};
inline constexpr Box kAddDisc{207, 432, 46, 46};
inline constexpr int kPlusLeft = 219, kPlusRight = 241, kPlusY = 455;
inline constexpr int kPlusTop = 444, kPlusBottom = 466, kPlusX = 230;
inline constexpr int kPlusPen = 2;
inline constexpr Box kRemoveLink{160, 556, 140, 28};
inline constexpr Box kEmptyNote{50, 507, 360, 32};
inline constexpr Box kLogLink{70, 607, 320, 30};
inline constexpr Box kProfileList{55, 507, 350, 210};
// The "allow LAN" switch under the closed list, above the remove link: its
// left edge and row; its width follows its text.
inline constexpr Box kAllowLan{55, 537, 350, 18};
inline constexpr int kAllowLanBox = 14, kAllowLanGap = 8;

// Click areas.
inline constexpr int kPowerX = 230, kPowerY = 280, kPowerRadius = 88;
inline constexpr int kAddX = 230, kAddY = 455, kAddRadius = 24;

// Secondary windows: client sizes and their offset from the main window.
inline constexpr int kLinkWidth = 720, kLinkHeight = 580;
inline constexpr int kFormWidth = 760, kFormHeight = 670;
inline constexpr int kLogWidth = 760, kLogHeight = 500;
inline constexpr int kClientsWidth = 760, kClientsHeight = 560;
inline constexpr int kBesideX = 15, kBesideY = 40;

enum class MainHit { none, power, add, remove };

// What a press of the left button at (x, y) in 96-DPI units means. While a
// connection is active only the power button answers.
MainHit hitOnPress(double x, double y, bool active);
// A release at (x, y) on the log link.
bool hitLogLink(double x, double y);
// A release at (x, y) on the server's clients link (the remove link's place,
// shown while connected).
bool hitClientsLink(double x, double y);

struct Placement {
  int x, y;
};

// Top-left corner (pixels) for a window of outer size w × h opened beside an
// owner whose window rectangle is `owner`: offset by (15, 40) scaled, kept
// inside the work area when one is known (right and bottom edges first, then
// the left and top edges win).
Placement placeBeside(const PixelRect& owner, const std::optional<PixelRect>& workArea, int w, int h, double scale);

}  // namespace tv::gui::layout
