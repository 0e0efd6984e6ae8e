/*
 * Tells the user's changes of the switch from those made by code, and sends the action only for
 * the former. The toolkit reports both through the same property signal.
 */
#include "UI/Switch.h"

#include <cmath>

namespace installer {

Switch::Switch() {
  lastState_ = get_active();
  property_active().signal_changed().connect(sigc::mem_fun(*this, &Switch::activeChanged));
}

void Switch::setChecked(bool checked) {
  // set_active triggers activeChanged before it returns; the flag keeps that call from sending the
  // action.
  settingFromCode_ = true;
  set_active(checked);
  settingFromCode_ = false;
  lastState_ = checked;
}

void Switch::activeChanged() {
  bool state = get_active();
  if (settingFromCode_ || state == lastState_) return;
  lastState_ = state;
  if (action_) action_(*this);
}

void Switch::measure_vfunc(Gtk::Orientation orientation, int, int& minimum, int& natural,
                           int& minimumBaseline, int& naturalBaseline) const {
  auto size = intrinsicContentSize();
  double extent = orientation == Gtk::Orientation::HORIZONTAL ? size.width : size.height;
  // Rounded up to whole pixels: a preferred height of 30 gives 48.6, so 49 wide and 30 high.
  minimum = natural = static_cast<int>(std::ceil(extent));
  // GTK reads -1 as having no baseline.
  minimumBaseline = naturalBaseline = -1;
}

}  // namespace installer
