// Presenting a failed install with the toolkit running on a private Xvfb
// server: on the view's window when it has one, application-modal when not.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <gtkmm/init.h>
#include <gtkmm/messagedialog.h>
#include <gtkmm/window.h>
#include <stdlib.h>

#include <cstdlib>
#include <memory>

#include "Daemon/HelperDaemonManager.h"
#include "FakeAgentService.h"
#include "UI/ViewController.h"
#include "platform/testing/X11TestSession.h"

namespace {

// One server and one toolkit for the whole program: GTK is started once.
bool toolkitRunning() {
  static platform::testing::XvfbServer server;
  static const bool running = [] {
    if (!server.isRunning()) return false;
    ::setenv("DISPLAY", server.display().c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    // Drawn without GL: nothing here needs the GL driver, whose start-up
    // allocations LeakSanitizer would report.
    ::setenv("GDK_DEBUG", "gl-disable", 1);
    if (!gtk_init_check()) return false;
    Gtk::init_gtkmm_internals();
    // Let go of the display before the server stops at exit.
    std::atexit([] { gdk_display_close(gdk_display_get_default()); });
    return true;
  }();
  return running;
}

Gtk::MessageDialog* presentedDialog() {
  for (auto* window : Gtk::Window::list_toplevels()) {
    if (auto* dialog = dynamic_cast<Gtk::MessageDialog*>(window)) return dialog;
  }
  return nullptr;
}

TEST(ErrorPresentation, OnTheViewsWindowOrApplicationModal) {
  ASSERT_TRUE(toolkitRunning()) << "no Xvfb server or GTK display";
  for (bool inWindow : {true, false}) {
    SCOPED_TRACE(inWindow ? "in a window" : "in no window");
    Gtk::Window window;
    auto service = std::make_shared<installer::testing::FakeAgentService>();
    installer::ViewController::Outlets outlets;
    if (inWindow) outlets.window = &window;
    auto controller = std::make_shared<installer::ViewController>(
        installer::HelperDaemonManager::make(service), outlets);
    controller->presentError(platform::Error::withDescription("Test.Error", 3, "broken"));

    auto* dialog = presentedDialog();
    ASSERT_NE(dialog, nullptr) << "nothing was presented";
    EXPECT_TRUE(dialog->get_modal());
    EXPECT_EQ(dialog->get_transient_for(), inWindow ? &window : nullptr);
    dialog->response(Gtk::ResponseType::OK);
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_EQ(presentedDialog(), nullptr) << "the answered dialog is still there";
  }
}

}  // namespace

// The toolkit's font caches live as long as the process; LeakSanitizer would
// take them for leaks. Unused in other builds.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
