// The built desktop program in a real X server (Xvfb): it opens its window
// on the front end, refuses a second copy, and shuts down in order when the
// window's close button is used.
//
// The outer test starts this same executable again under xvfb-run with the
// inner test selected; the inner test drives the program through Xlib
// (loaded at run time): it finds the window, reads its size hints, takes a
// picture of it and sends it the window manager's close request, exactly as
// a close button does.

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <zlib.h>

#include <gtest/gtest.h>

#include "marrowkit/launcher/instance_lock.h"
#include "marrowkit/platform/desktop_shell.h"
#include "marrowkit/platform/source_tree.h"
#include "tests/support/test_support.h"

// Last: Xlib defines short macro names (None, Status, Bool).
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace marrowkit { using namespace core; }

namespace marrowkit { using namespace platform; }

namespace marrowkit::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kInnerFlag = "QUILLMARROW_WINDOW_TEST_INNER";

// The placeholder front end: orange when the address carried a session
// token, red when it did not.
constexpr std::string_view kPlaceholderPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><style>html,body{margin:0;height:100%;background:#ff0000}</style></head>
<body><h1>placeholder</h1>
<script>if (new URLSearchParams(location.search).get('session')) document.body.style.background = '#ff8800';</script>
</body></html>
)";

// The few Xlib calls the test needs, looked up at run time.
struct Xlib {
  void* handle = nullptr;
  Display* (*open_display)(const char*) = nullptr;
  int (*close_display)(Display*) = nullptr;
  Window (*default_root)(Display*) = nullptr;
  Status (*query_tree)(Display*, Window, Window*, Window*, Window**, unsigned int*) = nullptr;
  Status (*fetch_name)(Display*, Window, char**) = nullptr;
  int (*free)(void*) = nullptr;
  Status (*get_attributes)(Display*, Window, XWindowAttributes*) = nullptr;
  XImage* (*get_image)(Display*, Drawable, int, int, unsigned int, unsigned int, unsigned long, int) = nullptr;
  Atom (*intern_atom)(Display*, const char*, Bool) = nullptr;
  Status (*send_event)(Display*, Window, Bool, long, XEvent*) = nullptr;
  int (*flush)(Display*) = nullptr;
  Status (*get_normal_hints)(Display*, Window, XSizeHints*, long*) = nullptr;
  XErrorHandler (*set_error_handler)(XErrorHandler) = nullptr;

  bool load() {
    handle = dlopen("libX11.so.6", RTLD_NOW);
    if (!handle) return false;
    auto sym = [&](auto& fn, const char* name) { fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(handle, name)); return fn != nullptr; };
    return sym(open_display, "XOpenDisplay") && sym(close_display, "XCloseDisplay") &&
           sym(default_root, "XDefaultRootWindow") && sym(query_tree, "XQueryTree") &&
           sym(fetch_name, "XFetchName") && sym(free, "XFree") && sym(get_attributes, "XGetWindowAttributes") &&
           sym(get_image, "XGetImage") && sym(intern_atom, "XInternAtom") && sym(send_event, "XSendEvent") &&
           sym(flush, "XFlush") && sym(get_normal_hints, "XGetWMNormalHints") &&
           sym(set_error_handler, "XSetErrorHandler");
  }
};

// A window that goes away between two calls is no failure of the test
// (Xlib's default handler would end the process).
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

// The top-level window titled `title`, or 0.
Window find_window(Xlib& x, Display* display, std::string_view title) {
  Window root_return = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  if (!x.query_tree(display, x.default_root(display), &root_return, &parent, &children, &count)) return 0;
  Window found = 0;
  for (unsigned int i = 0; i < count && !found; ++i) {
    char* name = nullptr;
    if (x.fetch_name(display, children[i], &name) && name) {
      if (title == name) found = children[i];
      x.free(name);
    }
  }
  if (children) x.free(children);
  return found;
}

// Share of the window's pixels in the placeholder's orange.
double orange_share(Xlib& x, Display* display, Window window, int width, int height) {
  XImage* image = x.get_image(display, window, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height),
                              AllPlanes, ZPixmap);
  if (!image) return 0;
  long orange = 0, total = 0;
  for (int yy = 0; yy < height; yy += 4) {
    for (int xx = 0; xx < width; xx += 4) {
      unsigned long pixel = XGetPixel(image, xx, yy);
      unsigned r = (pixel >> 16) & 0xFF, g = (pixel >> 8) & 0xFF, b = pixel & 0xFF;
      if (r > 0xE0 && g > 0x70 && g < 0xA0 && b < 0x30) ++orange;
      ++total;
    }
  }
  XDestroyImage(image);
  return total ? static_cast<double>(orange) / static_cast<double>(total) : 0;
}

void send_close(Xlib& x, Display* display, Window window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = x.intern_atom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(x.intern_atom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  x.send_event(display, window, False, NoEventMask, &event);
  x.flush(display);
}

bool log_has(const fs::path& log, std::string_view needle) {
  std::error_code ec;
  if (!fs::exists(log, ec)) return false;
  return read_file(log).find(needle) != std::string::npos;
}

template <typename Pred>
bool wait_until(Pred pred, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

// Whether another open file holds the lock (a fresh descriptor of our own).
bool lock_is_held(const fs::path& lock) {
  int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  if (!held) ::flock(fd, LOCK_UN);
  ::close(fd);
  return held;
}

std::size_t count_of(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The front end the program serves, as scripts/test builds it.
fs::path built_front_end() { return platform::source_tree() / "frontend" / "packages" / "dashboard" / "dist"; }

// A window's pixels as 0xRRGGBB, row by row.
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels;
  std::uint32_t at(int xx, int yy) const { return pixels[static_cast<std::size_t>(yy) * width + xx]; }
};

Picture take_picture(Xlib& x, Display* display, Window window, int width, int height) {
  Picture picture;
  XImage* image = x.get_image(display, window, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height),
                              AllPlanes, ZPixmap);
  if (!image) return picture;
  picture.width = width;
  picture.height = height;
  picture.pixels.reserve(static_cast<std::size_t>(width) * height);
  for (int yy = 0; yy < height; ++yy)
    for (int xx = 0; xx < width; ++xx) picture.pixels.push_back(XGetPixel(image, xx, yy) & 0xFFFFFF);
  XDestroyImage(image);
  return picture;
}

// The picture as a PNG file, kept for a person to look at.
void write_png(const Picture& picture, const fs::path& path) {
  std::string raw;
  for (int yy = 0; yy < picture.height; ++yy) {
    raw.push_back('\0');
    for (int xx = 0; xx < picture.width; ++xx) {
      const std::uint32_t p = picture.at(xx, yy);
      raw.push_back(static_cast<char>(p >> 16));
      raw.push_back(static_cast<char>(p >> 8));
      raw.push_back(static_cast<char>(p));
    }
  }
  uLongf packed_size = compressBound(raw.size());
  std::string packed(packed_size, '\0');
  compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(raw.data()),
            raw.size(), 6);
  packed.resize(packed_size);
  auto be32 = [](std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
  };
  std::string png("\x89PNG\r\n\x1a\n", 8);
  auto chunk = [&](std::string_view type, const std::string& data) {
    be32(png, static_cast<std::uint32_t>(data.size()));
    std::string body(type);
    body += data;
    png += body;
    be32(png, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
  };
  std::string header;
  be32(header, static_cast<std::uint32_t>(picture.width));
  be32(header, static_cast<std::uint32_t>(picture.height));
  header += std::string("\x08\x02\x00\x00\x00", 5);
  chunk("IHDR", header);
  chunk("IDAT", packed);
  chunk("IEND", "");
  fs::create_directories(path.parent_path());
  write_file(path, png);
}

// The accent green, in the dark and the light appearance alike.
bool is_accent(std::uint32_t p) {
  const int r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
  return g > 0x60 && g > r + 0x30 && g > b + 0x10;
}
int luma(std::uint32_t p) { return (((p >> 16) & 0xFF) * 3 + ((p >> 8) & 0xFF) * 6 + (p & 0xFF)) / 10; }

// What the welcome looks like, told apart from the boot line and from the
// control room: no navigation bar across the top, text in the middle, and
// the accent colour of the brand mark and the set-up card.
bool looks_like_welcome(const Picture& picture) {
  if (picture.pixels.empty()) return false;
  const std::uint32_t background = picture.at(picture.width - 2, 2);
  long top_marks = 0, ink = 0, accent = 0;
  for (int yy = 0; yy < picture.height; yy += 2) {
    for (int xx = 0; xx < picture.width; xx += 2) {
      const std::uint32_t p = picture.at(xx, yy);
      if (yy < 100 && p != background) ++top_marks;
      if (yy >= picture.height / 4 && yy < picture.height * 3 / 4) {
        if (std::abs(luma(p) - luma(background)) > 100) ++ink;
        if (is_accent(p)) ++accent;
      }
    }
  }
  return top_marks == 0 && ink > 200 && accent > 20;
}

// The environment of one launch: a fresh support directory under `root`,
// the front end from `front`, and nothing of the developer's own.
struct LaunchEnvironment {
  LaunchEnvironment(const fs::path& root, const fs::path& front)
      : support(root / "support"),
        support_env("QUILLMARROW_SUPPORT_DIR", support.string()),
        static_env("QUILLMARROW_STATIC_DIR", front.string()),
        no_records("MARROWKIT_DATA_DIR", std::nullopt),
        no_product("QUILLMARROW_PRODUCT_DATA_DIR", std::nullopt),
        cache("XDG_CACHE_HOME", (root / "cache").string()),
        data_home("XDG_DATA_HOME", (root / "xdg").string()),
        leaks("ASAN_OPTIONS", "detect_leaks=0") {}
  fs::path support;
  ScopedEnv support_env, static_env, no_records, no_product, cache, data_home, leaks;
};

// Starts the built desktop program; its process id.
pid_t spawn_program() {
  const std::string program = (bin_dir() / "quillmarrow-app").string();
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
  return pid;
}

// The program launched on the placeholder front end, in a fresh root;
// killed when the test ends before it did.
struct PlaceholderLaunch {
  PlaceholderLaunch()
      : front(prepared_front(root)),
        environment(root.path(), front),
        log(environment.support / "logs" / "quillmarrow.log"),
        lock(environment.support / ".instance.lock"),
        pid(spawn_program()) {}
  ~PlaceholderLaunch() { kill(); }
  void kill() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      pid = 0;
    }
  }
  static fs::path prepared_front(const TempDir& root) {
    const fs::path front = root / "front";
    fs::create_directories(front);
    write_file(front / "index.html", kPlaceholderPage);
    return front;
  }

  TempDir root;
  fs::path front;
  LaunchEnvironment environment;
  fs::path log, lock;
  pid_t pid = 0;
};

// Runs this executable again under xvfb-run with one inner test selected.
void run_inner_under_xvfb(const std::string& inner_test) {
  ScopedEnv inner(kInnerFlag, "1");
  ProcessRequest request;
  // -a searches for a free display from -n on; starting where this process's
  // id points keeps parallel runs on the machine from racing for one number.
  const std::string first_display = std::to_string(200 + ::getpid() % 2000);
  request.argv = {"xvfb-run", "-a", "-n", first_display, "-s", "-screen 0 1600x1000x24",
                  fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=LauncherWindow." + inner_test};
  request.timeout = 240s;
  ProcessResult result = SystemProcessRunner().run(request);
  EXPECT_EQ(result.exit_code, 0) << result.stdout_text << result.stderr_text;
  EXPECT_NE(result.stdout_text.find("[  PASSED  ] 1 test"), std::string::npos) << result.stdout_text;
}

TEST(LauncherWindow, RunsUnderXvfb) {
  if (std::getenv(kInnerFlag)) GTEST_SKIP() << "inner run";
  run_inner_under_xvfb("OpensRendersRefusesSecondAndCloses");
}

TEST(LauncherWindow, FirstLaunchUnderXvfb) {
  if (std::getenv(kInnerFlag)) GTEST_SKIP() << "inner run";
  if (!fs::exists(built_front_end() / "index.html")) GTEST_SKIP() << "the front end is not built (scripts/test builds it)";
  run_inner_under_xvfb("FirstLaunchShowsTheWelcome");
}

TEST(LauncherWindow, OpensRendersRefusesSecondAndCloses) {
  if (!std::getenv(kInnerFlag)) GTEST_SKIP() << "runs inside xvfb-run (LauncherWindow.RunsUnderXvfb)";
  ASSERT_NE(std::getenv("DISPLAY"), nullptr);
  Xlib x;
  ASSERT_TRUE(x.load()) << "libX11 could not be loaded";
  x.set_error_handler(ignore_x_error);

  PlaceholderLaunch launch;
  pid_t& pid = launch.pid;
  ASSERT_GT(pid, 0);
  auto kill_on_failure = [&] { launch.kill(); };
  const fs::path& log = launch.log;
  const fs::path& lock = launch.lock;
  if (!wait_until([&] { return log_has(log, "event=local_service_ready port="); }, 90s)) {
    kill_on_failure();
    FAIL() << "the service did not become ready:\n" << (fs::exists(log) ? read_file(log) : "");
  }
  EXPECT_TRUE(lock_is_held(lock));

  // A second launch is refused with the exact sentence; the first keeps running and its lock.
  {
    ScopedEnv no_display("DISPLAY", std::nullopt);
    ProcessResult second = run_built_program("quillmarrow-app", {});
    EXPECT_EQ(second.exit_code, 0);
    EXPECT_NE(second.stderr_text.find(std::string(platform::DIALOG_TITLE) + ": " +
                                      std::string(launcher::ALREADY_OPEN_MESSAGE)),
              std::string::npos)
        << second.stderr_text;
  }
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0) << "the first copy ended";
  EXPECT_TRUE(lock_is_held(lock));
  EXPECT_TRUE(log_has(log, "event=single_instance_rejected"));
  EXPECT_EQ(read_file(lock), std::to_string(pid));

  Display* display = x.open_display(nullptr);
  ASSERT_NE(display, nullptr);
  Window window = 0;
  XWindowAttributes attributes{};
  double share = 0;
  const bool rendered = wait_until(
      [&] {
        if (!window) window = find_window(x, display, "quillmarrow");
        if (!window || !x.get_attributes(display, window, &attributes) || attributes.map_state != IsViewable) {
          return false;
        }
        share = orange_share(x, display, window, attributes.width, attributes.height);
        return share > 0.6;
      },
      90s);
  if (!rendered) {
    x.close_display(display);
    kill_on_failure();
    FAIL() << "the page did not render (window " << window << ", orange share " << share << ")";
  }
  EXPECT_EQ(attributes.width, 1440);
  EXPECT_EQ(attributes.height, 940);
  XSizeHints hints{};
  long supplied = 0;
  ASSERT_TRUE(x.get_normal_hints(display, window, &hints, &supplied));
  EXPECT_TRUE(hints.flags & PMinSize);
  EXPECT_EQ(hints.min_width, 490);
  EXPECT_EQ(hints.min_height, 340);

  send_close(x, display, window);
  int status = -1;
  const bool ended = wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 60s);
  x.close_display(display);
  if (!ended) {
    kill_on_failure();
    FAIL() << "the program did not end after its window was closed:\n" << read_file(log);
  }
  pid = 0;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  const std::string text = read_file(log);
  EXPECT_EQ(count_of(text, "event=clean_shutdown port="), 1u) << text;
  EXPECT_LT(text.find("event=local_service_ready"), text.find("event=clean_shutdown")) << text;
  EXPECT_FALSE(lock_is_held(lock));
}

TEST(LauncherWindow, SigtermUnderXvfb) {
  if (std::getenv(kInnerFlag)) GTEST_SKIP() << "inner run";
  run_inner_under_xvfb("SigtermClosesTheWindowAndShutsDownAsACloseDoes");
}

// A session logout (SIGTERM) while the window is open: the window goes and
// the program shuts down as its close button would have it.
TEST(LauncherWindow, SigtermClosesTheWindowAndShutsDownAsACloseDoes) {
  if (!std::getenv(kInnerFlag)) GTEST_SKIP() << "runs inside xvfb-run (LauncherWindow.SigtermUnderXvfb)";
  ASSERT_NE(std::getenv("DISPLAY"), nullptr);
  Xlib x;
  ASSERT_TRUE(x.load()) << "libX11 could not be loaded";
  x.set_error_handler(ignore_x_error);

  PlaceholderLaunch launch;
  pid_t& pid = launch.pid;
  ASSERT_GT(pid, 0);
  auto kill_on_failure = [&] { launch.kill(); };
  const fs::path& log = launch.log;
  const fs::path& lock = launch.lock;
  Display* display = x.open_display(nullptr);
  ASSERT_NE(display, nullptr);
  Window window = 0;
  const bool shown = wait_until(
      [&] {
        if (!log_has(log, "event=local_service_ready port=")) return false;
        if (!window) window = find_window(x, display, "quillmarrow");
        XWindowAttributes attributes{};
        return window && x.get_attributes(display, window, &attributes) && attributes.map_state == IsViewable;
      },
      90s);
  if (!shown) {
    x.close_display(display);
    kill_on_failure();
    FAIL() << "the window did not open:\n" << (fs::exists(log) ? read_file(log) : "");
  }

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = -1;
  const bool ended = wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 60s);
  if (!ended) {
    x.close_display(display);
    kill_on_failure();
    FAIL() << "the program did not end after SIGTERM:\n" << read_file(log);
  }
  pid = 0;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(find_window(x, display, "quillmarrow"), 0u) << "the window is still there";
  x.close_display(display);

  const std::string text = read_file(log);
  EXPECT_EQ(count_of(text, "event=stop_signal signal=SIGTERM"), 1u) << text;
  EXPECT_EQ(count_of(text, "event=clean_shutdown port="), 1u) << text;
  EXPECT_LT(text.find("event=stop_signal"), text.find("event=clean_shutdown")) << text;
  EXPECT_FALSE(lock_is_held(lock));
}

TEST(LauncherWindow, FirstLaunchShowsTheWelcome) {
  if (!std::getenv(kInnerFlag)) GTEST_SKIP() << "runs inside xvfb-run (LauncherWindow.FirstLaunchUnderXvfb)";
  ASSERT_NE(std::getenv("DISPLAY"), nullptr);
  Xlib x;
  ASSERT_TRUE(x.load()) << "libX11 could not be loaded";
  x.set_error_handler(ignore_x_error);

  // A support directory the program has never seen, as on a first launch.
  TempDir root;
  LaunchEnvironment environment(root.path(), built_front_end());
  const pid_t pid = spawn_program();
  ASSERT_GT(pid, 0);
  const fs::path log = environment.support / "logs" / "quillmarrow.log";

  Display* display = x.open_display(nullptr);
  ASSERT_NE(display, nullptr);
  Window window = 0;
  XWindowAttributes attributes{};
  Picture picture;
  const bool welcomed = wait_until(
      [&] {
        if (!window) window = find_window(x, display, "quillmarrow");
        if (!window || !x.get_attributes(display, window, &attributes) || attributes.map_state != IsViewable) {
          return false;
        }
        picture = take_picture(x, display, window, attributes.width, attributes.height);
        return looks_like_welcome(picture);
      },
      120s);
  const fs::path artifact = bin_dir().parent_path() / "test-artifacts" / "first-window-launch.png";
  if (!picture.pixels.empty()) write_png(picture, artifact);
  if (window) send_close(x, display, window);
  int status = -1;
  const bool ended = window && wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 60s);
  x.close_display(display);
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  EXPECT_TRUE(welcomed) << "the first window did not show the welcome; its last picture is " << artifact << "\n"
                        << (fs::exists(log) ? read_file(log) : "");
  EXPECT_TRUE(ended) << "the program did not end after its window was closed";
}

}  // namespace
}  // namespace marrowkit::testing
