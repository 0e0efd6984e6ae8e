/* A GTK 3 window holding one text field, for the paste tests. It prints
 * "focused" once the field has the keyboard focus, and "text: " followed by
 * the field's text each time the text changes. */
#include <gtk/gtk.h>
#include <stdio.h>

static void changed(GtkEditable* editable, gpointer unused) {
  (void)unused;
  printf("text: %s\n", gtk_entry_get_text(GTK_ENTRY(editable)));
  fflush(stdout);
}

static gboolean focused(GtkWidget* widget, GdkEvent* event, gpointer unused) {
  (void)widget;
  (void)event;
  (void)unused;
  printf("focused\n");
  fflush(stdout);
  return FALSE;
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "paste target");
  GtkWidget* entry = gtk_entry_new();
  gtk_container_add(GTK_CONTAINER(window), entry);
  g_signal_connect(entry, "changed", G_CALLBACK(changed), NULL);
  g_signal_connect(entry, "focus-in-event", G_CALLBACK(focused), NULL);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(entry);
  gtk_main();
  return 0;
}
