#pragma once
// The native web-view window the desktop program lives in: one window on
// the local service's front end, whose event loop is the main loop.
//
// On Linux it is a GTK 3 window holding a WebKitGTK view. Downloads go
// through the toolkit's save dialog (the front end's exports), a link that
// asks for a new window is handed to the system's handler for its scheme
// (the browser for http and https, the mail program for mailto; other
// schemes are refused) and never opens inside the program, and the close
// button runs `on_closing` before the window goes and the loop ends.
//
// Everything here runs on the main thread, but close_web_window. Writes no file of its own (a
// download is written where the user chose). On a platform without a web
// view in this build, prepare_web_window throws WebWindowError.

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "marrowkit/core/errors.h"

namespace marrowkit::platform {

class WebWindowError : public std::runtime_error, public KindedError {
 public:
  explicit WebWindowError(const std::string& message) : std::runtime_error(message) {}
  const char* kind() const noexcept override { return "WebWindowError"; }
};

inline constexpr std::string_view WINDOW_TITLE = "quillmarrow";
inline constexpr int WINDOW_WIDTH = 1440;
inline constexpr int WINDOW_HEIGHT = 940;
inline constexpr int WINDOW_MIN_WIDTH = 490;   // WINDOW_MIN_SIZE
inline constexpr int WINDOW_MIN_HEIGHT = 340;
inline constexpr std::string_view WINDOW_BACKGROUND = "#080d13";

struct WebWindowOptions {
  std::string title{WINDOW_TITLE};
  std::string url;
  int width = WINDOW_WIDTH;
  int height = WINDOW_HEIGHT;
  int min_width = WINDOW_MIN_WIDTH;
  int min_height = WINDOW_MIN_HEIGHT;
  std::string background{WINDOW_BACKGROUND};
};

// Loads the toolkit (once per process). Throws WebWindowError when no
// window can be shown (no display).
void prepare_web_window();

// Whether a dialog or a window can be shown (the toolkit loads and finds a
// display). Never throws.
bool display_available();

// Opens the window on `options.url` and runs the event loop until the
// window is gone. `on_closing` runs once when the user closes the window,
// before it is destroyed; an exception from it is swallowed (the window
// still closes).
void run_web_window(const WebWindowOptions& options, const std::function<void()>& on_closing);

// Asks the window run_web_window shows to close as its close button does
// (`on_closing` runs, then the window goes and the loop ends); asked while
// no window is open, it closes the next one as soon as it opens. Any thread
// may call it (not a signal handler).
void close_web_window();

// The schemes a new-window link may be handed to the system with.
bool external_link_allowed(std::string_view uri);

}  // namespace marrowkit::platform
