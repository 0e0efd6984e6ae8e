// The installer's toggle switch: the toolkit's switch, sized from a
// preferred height, whose action is sent only when the user changes it.
#pragma once

#include <functional>

#include <gtkmm/switch.h>

namespace installer {

class Switch : public Gtk::Switch {
 public:
  struct Size {
    double width;
    double height;
  };

  Switch();

  double preferredHeight = 30;

  bool isChecked() const { return get_active(); }
  // Setting the state from code sends no action.
  void setChecked(bool checked);
  void setEnabled(bool enabled) { set_sensitive(enabled); }
  // Sent after the user changed the state, with the new state already set.
  void setAction(std::function<void(Switch& sender)> action) { action_ = std::move(action); }

  // 1.62 times as wide as it is high.
  Size intrinsicContentSize() const { return {1.62 * preferredHeight, preferredHeight}; }

 protected:
  void measure_vfunc(Gtk::Orientation orientation, int forSize, int& minimum, int& natural,
                     int& minimumBaseline, int& naturalBaseline) const override;

 private:
  void activeChanged();

  std::function<void(Switch&)> action_;
  bool settingFromCode_ = false;
  bool lastState_ = false;
};

}  // namespace installer
