/* A GTK window with one text field, for whole-program paste tests: it takes
 * the X input focus for itself (there is no window manager to give it), says
 * "ready" on standard output once the window is active, and prints the
 * field's text as "text: ..." after every change. */
#include <gdk/x11/gdkx.h>
#include <gtk/gtk.h>
#include <stdio.h>

static GtkWidget* window;
static gboolean announced;

static void changed(GtkEditable* field, gpointer unused) {
  (void)unused;
  printf("text: %s\n", gtk_editable_get_text(field));
  fflush(stdout);
}

/* Until the window is active: the focus can only go to a viewable window,
 * which it may not be yet, so this is tried again. */
static gboolean takeFocus(gpointer unused) {
  (void)unused;
  if (gtk_window_is_active(GTK_WINDOW(window))) {
    if (!announced) {
      announced = TRUE;
      printf("ready\n");
      fflush(stdout);
    }
    return G_SOURCE_REMOVE;
  }
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
  GdkDisplay* display = gtk_widget_get_display(window);
  if (surface && GDK_IS_X11_DISPLAY(display)) {
    gdk_x11_display_error_trap_push(display);
    XSetInputFocus(gdk_x11_display_get_xdisplay(display), gdk_x11_surface_get_xid(surface),
                   RevertToParent, CurrentTime);
    gdk_x11_display_error_trap_pop_ignored(display);
  }
  return G_SOURCE_CONTINUE;
}

static void activate(GtkApplication* application, gpointer unused) {
  (void)unused;
  window = gtk_application_window_new(application);
  gtk_window_set_title(GTK_WINDOW(window), "Relay Paste text field");
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 100);
  GtkWidget* field = gtk_entry_new();
  g_signal_connect(field, "changed", G_CALLBACK(changed), NULL);
  gtk_window_set_child(GTK_WINDOW(window), field);
  gtk_window_present(GTK_WINDOW(window));
  gtk_widget_grab_focus(field);
  g_timeout_add(100, takeFocus, NULL);
}

int main(int argc, char** argv) {
  GtkApplication* application =
      gtk_application_new("org.relaypaste.tests.TextField", G_APPLICATION_NON_UNIQUE);
  g_signal_connect(application, "activate", G_CALLBACK(activate), NULL);
  int status = g_application_run(G_APPLICATION(application), argc, argv);
  g_object_unref(application);
  return status;
}
