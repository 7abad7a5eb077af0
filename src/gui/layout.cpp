#include "gui/layout.h"

#include <algorithm>

namespace tv::gui::layout {

namespace {
double sq(double v) { return v * v; }
}  // namespace

MainHit hitOnPress(double x, double y, bool active) {
  if (sq(x - kPowerX) + sq(y - kPowerY) < sq(kPowerRadius)) return MainHit::power;
  if (active) return MainHit::none;
  if (sq(x - kAddX) + sq(y - kAddY) < sq(kAddRadius)) return MainHit::add;
  if (x > 185 && x < 275 && y > 552 && y < 590) return MainHit::remove;
  return MainHit::none;
}

bool hitLogLink(double x, double y) { return x > 115 && x < 345 && y > 601 && y < 643; }

bool hitClientsLink(double x, double y) { return x > 160 && x < 300 && y > 552 && y < 590; }

Placement placeBeside(const PixelRect& owner, const std::optional<PixelRect>& workArea, int w, int h, double scale) {
  int x = owner.left + px(kBesideX, scale);
  int y = owner.top + px(kBesideY, scale);
  if (workArea) {
    x = std::max(std::min(x, workArea->right - w), workArea->left);
    y = std::max(std::min(y, workArea->bottom - h), workArea->top);
  }
  return {x, y};
}

}  // namespace tv::gui::layout
