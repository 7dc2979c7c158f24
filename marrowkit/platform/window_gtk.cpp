// The Linux window: GTK 3 with WebKitGTK 4.1.

#include "marrowkit/platform/window.h"

#include <mutex>

#include "marrowkit/core/text.h"

#if !defined(_WIN32) && !defined(__APPLE__)
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#endif

namespace marrowkit { using namespace core; }

namespace marrowkit::platform {

bool external_link_allowed(std::string_view uri) {
  const std::string lower = core::ascii_lower(uri.substr(0, 8));
  return lower.starts_with("http://") || lower.starts_with("https://") || lower.starts_with("mailto:");
}

#if !defined(_WIN32) && !defined(__APPLE__)

namespace {

std::once_flag g_toolkit_once;
bool g_toolkit_ready = false;

// The first answer is kept for the whole process: after a failed init, later calls return false
// without trying again.
bool load_toolkit() {
  std::call_once(g_toolkit_once, [] { g_toolkit_ready = gtk_init_check(nullptr, nullptr); });
  return g_toolkit_ready;
}

// Lives on run_web_window's stack and is handed to the signal handlers by address, so it must
// outlast every handler that holds it. `on_closing` borrows the caller's function.
struct WindowState {
  GtkWidget* window = nullptr;
  const std::function<void()>* on_closing = nullptr;
  bool closing_ran = false;
};

void run_closing(WindowState& state) {
  if (state.closing_ran) return;
  // Set before the call, so a close arriving while the callback is still running cannot start it a
  // second time.
  state.closing_ran = true;
  try {
    if (state.on_closing && *state.on_closing) (*state.on_closing)();
  } catch (...) {
    // the window closes whatever the shutdown did
  }
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  run_closing(*static_cast<WindowState*>(data));
  return FALSE;  // let the window be destroyed
}

// The window on screen now, for a close asked from another thread; a close
// asked while none is open applies to the next one.
std::mutex g_open_mutex;
WindowState* g_open = nullptr;
bool g_close_pending = false;

// On the main loop: what the close button does.
gboolean close_open_window(gpointer) {
  // The pointer is copied out and the lock released before the callback runs. The mutex is not
  // recursive, so a callback that called close_web_window under the lock would deadlock.
  WindowState* state = nullptr;
  {
    std::lock_guard lock(g_open_mutex);
    state = g_open;
  }
  // Both pointers may be null here: two closes can be queued, and the first one to run has already
  // destroyed the window.
  if (state && state->window) {
    // gtk_widget_destroy does not emit "delete-event", so on_delete is not reached this way and
    // the callback has to be run here.
    run_closing(*state);
    gtk_widget_destroy(state->window);
  }
  return G_SOURCE_REMOVE;
}

void on_destroy(GtkWidget*, gpointer data) {
  // Clearing the pointer tells a close still waiting in the idle queue that there is nothing left
  // to destroy.
  static_cast<WindowState*>(data)->window = nullptr;
  gtk_main_quit();
}

// Runs the save dialog in a nested loop and returns TRUE to claim the decision. Cancelling the
// dialog, or closing it, cancels the download.
gboolean on_decide_destination(WebKitDownload* download, gchar* suggested_filename, gpointer data) {
  auto* state = static_cast<WindowState*>(data);
  GtkWidget* chooser = gtk_file_chooser_dialog_new("Save file", GTK_WINDOW(state->window),
                                                   GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel", GTK_RESPONSE_CANCEL,
                                                   "_Save", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
  if (suggested_filename && *suggested_filename) {
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), suggested_filename);
  }
  // Null when the user has no download folder configured; the chooser then keeps its own starting
  // folder.
  const gchar* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (downloads) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), downloads);
  if (gtk_dialog_run(GTK_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
    gchar* uri = gtk_file_chooser_get_uri(GTK_FILE_CHOOSER(chooser));
    webkit_download_set_allow_overwrite(download, TRUE);  // the dialog asked already
    webkit_download_set_destination(download, uri);
    g_free(uri);
  } else {
    webkit_download_cancel(download);
  }
  gtk_widget_destroy(chooser);
  return TRUE;
}

// The destination question is a signal of each download, not of the context, so it is connected
// afresh for every one that starts.
void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), data);
}

void hand_to_system(WindowState& state, const gchar* uri) {
  if (!uri || !external_link_allowed(uri)) return;
  GError* error = nullptr;
  gtk_show_uri_on_window(GTK_WINDOW(state.window), uri, GDK_CURRENT_TIME, &error);
  if (error) g_error_free(error);  // no handler for it: nothing opens
}

// Returning FALSE leaves ordinary navigation and responses to WebKit's default handling. A
// new-window request is ignored in the view even when hand_to_system refuses its scheme, so a
// refused link does nothing.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return FALSE;
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  hand_to_system(*static_cast<WindowState*>(data), webkit_uri_request_get_uri(request));
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

}  // namespace

void prepare_web_window() {
  if (!load_toolkit()) throw WebWindowError("no display for the window");
}

bool display_available() {
  try {
    return load_toolkit();
  } catch (...) {
    return false;
  }
}

// Builds the window, connects the handlers, then loads the page and blocks in gtk_main until
// on_destroy quits it. The connections come before the load so that no early signal is missed.
void run_web_window(const WebWindowOptions& options, const std::function<void()>& on_closing) {
  prepare_web_window();
  WindowState state;
  state.on_closing = &on_closing;

  state.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(state.window), options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(state.window), options.width, options.height);
  GdkGeometry geometry{};
  geometry.min_width = options.min_width;
  geometry.min_height = options.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(state.window), nullptr, &geometry, GDK_HINT_MIN_SIZE);

  GdkRGBA background{};
  gdk_rgba_parse(&background, options.background.c_str());
  GtkCssProvider* css = gtk_css_provider_new();
  const std::string rule = "window { background-color: " + options.background + "; }";
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(state.window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // The style context holds its own reference to the provider, so the local one is dropped.
  g_object_unref(css);

  GtkWidget* view = webkit_web_view_new();
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &background);
  WebKitWebContext* context = webkit_web_view_get_context(WEBKIT_WEB_VIEW(view));
  // The view uses WebKit's default context, which outlives this window. The handler id is kept so
  // the connection can be removed before `state` goes out of scope.
  const gulong download_handler =
      g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), &state);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &state);
  gtk_container_add(GTK_CONTAINER(state.window), view);

  g_signal_connect(state.window, "delete-event", G_CALLBACK(on_delete), &state);
  g_signal_connect(state.window, "destroy", G_CALLBACK(on_destroy), &state);

  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), options.url.c_str());
  gtk_widget_show_all(state.window);
  {
    std::lock_guard lock(g_open_mutex);
    g_open = &state;
    // A close asked earlier is queued rather than done here: destroying the window now would call
    // gtk_main_quit before the loop had started.
    if (g_close_pending) g_idle_add(close_open_window, nullptr);
    g_close_pending = false;
  }
  gtk_main();
  {
    std::lock_guard lock(g_open_mutex);
    // From here a close request becomes pending for the next window instead of reaching a `state`
    // about to disappear.
    g_open = nullptr;
  }
  g_signal_handler_disconnect(context, download_handler);
  // Let the toolkit finish the destruction it queued.
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

void close_web_window() {
  // The lock makes the choice between queueing and remembering atomic with the window opening or
  // going. g_idle_add may be called from any thread, and the widgets are touched only when the
  // main loop runs the callback.
  std::lock_guard lock(g_open_mutex);
  if (g_open) g_idle_add(close_open_window, nullptr);
  else g_close_pending = true;
}

#else

void close_web_window() {}
void prepare_web_window() { throw WebWindowError("no web view in this build"); }
bool display_available() { return false; }
void run_web_window(const WebWindowOptions&, const std::function<void()>&) { prepare_web_window(); }

#endif

}  // namespace marrowkit::platform
