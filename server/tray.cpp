/*
 * Keeps the tray's state (frame count, tip, shown flag) in HeadlessTray, which reports each
 * changed tip to a listener. DesktopTray wraps that state and mirrors each change onto the
 * platform's tray icon.
 */
#include "server/tray.h"

#include <limits>

#include "platform/desktop.h"

namespace lorvane {

void HeadlessTray::add(std::string_view tip) {
  frame_ = 0;
  shown_ = true;
  setTip(tip);
}

void HeadlessTray::step() {
  // The count only selects one of two images; wrap it before it overflows.
  frame_ = frame_ == std::numeric_limits<int>::max() ? 1 : frame_ + 1;
}

void HeadlessTray::setTip(std::string_view tip) {
  // A tip set while hidden is dropped, not stored; an unchanged tip does not reach the listener.
  if (!shown_) return;
  if (tip_ == tip) return;
  tip_ = std::string(tip);
  if (onTip_) onTip_(tip_);
}

void HeadlessTray::remove() { shown_ = false; }

void DesktopTray::add(std::string_view tip) {
  state_.add(tip);
  show();
}

void DesktopTray::step() {
  state_.step();
  show();
}

void DesktopTray::setTip(std::string_view tip) {
  // Compared before the call, because state_.setTip replaces the tip; show runs only on a real
  // change.
  const bool changed = state_.tip() != tip;
  state_.setTip(tip);
  if (changed) show();
}

void DesktopTray::remove() {
  if (state_.shown()) platform::removeTrayIcon();
  state_.remove();
}

void DesktopTray::show() {
  if (state_.shown()) platform::showTrayIcon(state_.frame() % 2, state_.tip());
}

}  // namespace lorvane
