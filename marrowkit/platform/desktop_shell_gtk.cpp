// The Linux desktop shell: no runtime to check (WebKitGTK is a system
// library), and dialogs as GTK message dialogs that close themselves after
// DIALOG_TIMEOUT. Every dialog's text also goes to standard error, which is
// all a run without a display gets.

#include <iostream>

#include "marrowkit/platform/desktop_shell.h"
#include "marrowkit/platform/window.h"

#if !defined(_WIN32) && !defined(__APPLE__)
#include <gtk/gtk.h>
#endif

namespace marrowkit { using namespace core; }

namespace marrowkit::platform {

#if !defined(_WIN32) && !defined(__APPLE__)

namespace {

struct DialogTimer {
  GtkWidget* dialog = nullptr;
  bool fired = false;
};

gboolean close_dialog(gpointer data) {
  auto* timer = static_cast<DialogTimer*>(data);
  timer->fired = true;
  gtk_dialog_response(GTK_DIALOG(timer->dialog), GTK_RESPONSE_DELETE_EVENT);
  return G_SOURCE_REMOVE;
}

class GtkDesktopShell : public DesktopShell {
 public:
  using DesktopShell::DesktopShell;
  void require_web_runtime(const std::filesystem::path&) override {}

  void show_dialog(std::string_view message, std::string_view title) override {
    try {
      std::cerr << title << ": " << message << std::endl;
      if (!display_available()) return;
      const std::string text(message);
      GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK,
                                                 "%s", text.c_str());
      gtk_window_set_title(GTK_WINDOW(dialog), std::string(title).c_str());
      gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
      DialogTimer timer{dialog};
      const guint source = g_timeout_add_seconds(static_cast<guint>(DIALOG_TIMEOUT.count()), close_dialog, &timer);
      gtk_dialog_run(GTK_DIALOG(dialog));
      if (!timer.fired) g_source_remove(source);
      gtk_widget_destroy(dialog);
      while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    } catch (...) {
      // a dialog that cannot be shown is skipped
    }
  }
};

}  // namespace

std::unique_ptr<DesktopShell> make_desktop_shell(ProcessRunner& runner) {
  return std::make_unique<GtkDesktopShell>(runner);
}

#endif

}  // namespace marrowkit::platform
