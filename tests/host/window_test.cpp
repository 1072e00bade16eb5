// The window "main": its size, minimum size and title, the page it serves with its policy,
// the file drops the host takes from it, and a screenshot of the running page kept under the
// build folder.
#include <cairo.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "host_harness.h"
#include "lib/app_context.h"
#include "lib/asset_table.h"

namespace {

// Each test gets its own running app, because gtest builds a new fixture per test and the app goes
// away with it. A fatal failure in SetUp keeps the test body from running, so the tests use the
// app and the window without checking them again.
class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes before the app starts, so the start already runs with the private directories in
    // place.
    harness_private_dirs();
    auto started =
        host_app_start(host_builder_default(), build_app_context(asset_table_embedded()));
    ASSERT_TRUE(started.ok()) << started.error();
    app = std::move(started.value());
    // The tests run scripts in the page at once, so the page has to be loaded before SetUp
    // returns.
    ASSERT_TRUE(harness_wait_loaded(*app, "main"));
    window = GTK_WINDOW(host_window_find(*app, "main")->gtk_window);
  }
  std::unique_ptr<HostApp> app;
  // Borrowed from the app's record of the window and never released here; it is only good while
  // the app lives.
  GtkWindow* window = nullptr;
};

std::pair<int, int> size_of(GtkWindow* w) {
  int width = 0, height = 0;
  gtk_window_get_size(w, &width, &height);
  return {width, height};
}

TEST_F(WindowTest, OpensAt1280By800WithTheTitleAndKeepsItsMinimumSize) {
  // The window manager settles the size some time after the start, so the size is polled for up to
  // five seconds instead of being read once.
  ASSERT_TRUE(harness_wait([&] { return size_of(window) == std::make_pair(1280, 800); }, 5))
      << size_of(window).first;
  EXPECT_STREQ(gtk_window_get_title(window), "Quenvar Synth");
  EXPECT_TRUE(gtk_window_get_resizable(window));
  EXPECT_TRUE(gtk_window_get_decorated(window));
  GdkPixbuf* icon = gtk_window_get_icon(window);
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(icon), 16);
  EXPECT_TRUE(gdk_pixbuf_get_has_alpha(icon));

  // The request lies below the minimum in both directions and must end at 800 by 600, not at 400
  // by 300.
  gtk_window_resize(window, 400, 300);
  // A condition that is never true makes this a plain pause. It gives the resize time to take
  // effect; read at once, the size could still be the opening one.
  harness_wait([] { return false; }, 0.5);
  EXPECT_EQ(size_of(window), std::make_pair(800, 600));
  gtk_window_resize(window, 1000, 700);
  EXPECT_TRUE(harness_wait([&] { return size_of(window) == std::make_pair(1000, 700); }, 5));
  gtk_window_maximize(window);
  harness_wait([] { return false; }, 0.3);
  // The maximized size depends on the screen, so only the minimum width is checked.
  EXPECT_GE(size_of(window).first, 800);
}

TEST_F(WindowTest, ServesIndexWithThePolicyAndTheScriptApiBeforeThePageScripts) {
  WebKitWebView* view = harness_view(*app, "main");
  EXPECT_STREQ(webkit_web_view_get_uri(view), "app://localhost/index.html");
  EXPECT_STREQ(webkit_web_view_get_title(view), "Quenvar Synth");
  // The script's return value comes back under the key "ok". The typeof test copes with an
  // undeclared qsHost, and the null test is needed because typeof null is also "object". The
  // second fetch asks for an .ogg path and expects an HTML answer, the fallback for a path without
  // an asset.
  nlohmann::json r = harness_js(*app, "main", R"JS(
    const page = await fetch("/index.html");
    const sample = await fetch("samples/none.ogg");
    return { csp: page.headers.get("content-security-policy"), type: page.headers.get("content-type"),
             hostSeenByPage: typeof qsHost === "object" && qsHost !== null,
             fallbackType: sample.headers.get("content-type") };
  )JS");
  // Stops the test before the lookups below, since converting an absent value to a string would
  // throw.
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  const std::string csp = r["ok"]["csp"];
  EXPECT_NE(csp.find("script-src 'self' 'unsafe-inline' blob:"), std::string::npos) << csp;
  // Only the opening of the nonce and hash sources is matched, so the test does not depend on
  // their values.
  EXPECT_NE(csp.find("'nonce-"), std::string::npos) << csp;
  EXPECT_NE(csp.find("'sha256-"), std::string::npos) << csp;
  EXPECT_EQ(r["ok"]["type"], "text/html");
  EXPECT_EQ(r["ok"]["hostSeenByPage"], true) << "the page's first script found no script API";
  EXPECT_EQ(r["ok"]["fallbackType"], "text/html");
}

// Drops `uris` on the web view the way a file manager does: an XDND drag from another window
// (an invisible one of this process, which owns the drag's selection and hands over the URI
// list), moved over the view and dropped. Answers whether the drop was finished.
bool drop_uris(GtkWidget* view, const std::vector<std::string>& uris) {
  // The selection handler is a C callback and cannot capture anything, so the list has to be
  // static for it to be reachable. Each call replaces the previous one's list.
  static std::vector<std::string> offered;
  offered = uris;
  GtkWidget* source = gtk_invisible_new();
  // The drag needs a GdkWindow as its source, and a widget has one only once it is realized.
  gtk_widget_realize(source);
  GdkWindow* source_window = gtk_widget_get_window(source);
  GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
  GList* targets = g_list_append(nullptr, GDK_ATOM_TO_POINTER(uri_list));
  GdkDragContext* drag = gdk_drag_begin(source_window, targets);
  g_list_free(targets);
  const guint32 time = GDK_CURRENT_TIME;
  g_signal_connect(source, "selection-get",
                   G_CALLBACK(+[](GtkWidget*, GtkSelectionData* data, guint, guint, gpointer) {
                     std::vector<gchar*> list;
                     for (auto& u : offered) list.push_back(u.data());
                     // The URI array must end with a null pointer. Its entries point into the
                     // static strings, which stay alive through the call.
                     list.push_back(nullptr);
                     gtk_selection_data_set_uris(data, list.data());
                   }),
                   nullptr);

  // The middle of the view, in screen coordinates.
  int x = 0, y = 0;
  gdk_window_get_origin(gtk_widget_get_window(view), &x, &y);
  GtkAllocation a;
  gtk_widget_get_allocation(view, &a);
  // The drop point lies 200 pixels in from the corner each way, which the 800 by 600 minimum size
  // keeps inside the window.
  x += a.x + 200;
  y += a.y + 200;
  // Straight to the view's own window: another test's window may cover that point of the screen.
  GdkWindow* dest = gdk_window_get_toplevel(gtk_widget_get_window(view));
  const GdkDragProtocol protocol = GDK_DRAG_PROTO_XDND;
  bool finished = false;
  g_signal_connect(drag, "dnd-finished", G_CALLBACK(+[](GdkDragContext*, gpointer done) {
                     *static_cast<bool*>(done) = true;
                   }),
                   &finished);
  // Moves the pointer one pixel at a time, to x, x + 1 and x + 2, so that the target sees a drag
  // in motion before the drop.
  for (int i = 0; i < 3; ++i) {
    gdk_drag_motion(drag, dest, protocol, x + i, y, GDK_ACTION_COPY, GDK_ACTION_COPY, time);
    if (i == 0) {  // the drag's selection is known once it has a protocol
      // Without an owner and a registered target for this selection, the receiving side could not
      // fetch the URI list.
      gtk_selection_owner_set(source, gdk_drag_get_selection(drag), time);
      gtk_selection_add_target(source, gdk_drag_get_selection(drag), uri_list, 0);
    }
    // Lets the messages between the two sides be handled before the next motion, and after the
    // last one before the drop.
    harness_wait([] { return false; }, 0.1);
  }
  gdk_drag_drop(drag, time);
  // On a timeout the flag stays false, and the caller reports a drop that was never finished.
  harness_wait([&] { return finished; }, 5);
  g_object_unref(drag);
  gtk_widget_destroy(source);
  return finished;
}

TEST_F(WindowTest, TheHostTakesFileDropsAndHandsThePagePathsOnly) {
  WebKitWebView* view = harness_view(*app, "main");
  // The listeners sit on the window in the capture phase, ahead of handlers deeper in the page, so
  // a count of 0 means that no drag event reached the page.
  nlohmann::json r = harness_js(*app, "main", R"JS(
    window.__drops = []; window.__pageDrops = 0;
    for (const type of ["dragenter", "dragover", "drop"])
      window.addEventListener(type, () => { window.__pageDrops++; }, true);
    window.__QUENVAR_HOST__.core.onFileDrop((e) => window.__drops.push(e.paths));
    return true;
  )JS");
  ASSERT_EQ(r, (nlohmann::json{{"ok", true}})) << r.dump();

  const std::string dir = make_test_dir("qs-drop");
  // The space and the # are escaped as %20 and %23 in the URI, so the page gets this path only if
  // the host decodes it. The https entry is not a file and must be missing from the paths.
  const std::string song = dir + "/my song #1.ogg";
  std::ofstream(song) << "x";
  ASSERT_TRUE(drop_uris(GTK_WIDGET(view), {"file://" + dir + "/my%20song%20%231.ogg",
                                           "https://example.com/not-a-file"}))
      << "the drop was never finished";
  ASSERT_TRUE(harness_wait(
      [&] {
        return harness_js(*app, "main", "return window.__drops.length;") !=
               nlohmann::json{{"ok", 0}};
      },
      5));
  harness_wait([] { return false; }, 0.5);  // a navigation the drop might have started
  EXPECT_STREQ(webkit_web_view_get_uri(view), "app://localhost/index.html");
  r = harness_js(*app, "main", "return [window.__drops, window.__pageDrops, location.href];");
  // The nested braces mean one drop event carrying one path, no drag events seen by the page, and
  // an unchanged address.
  EXPECT_EQ(r, (nlohmann::json{{"ok", {{{song}}, 0, "app://localhost/index.html"}}})) << r.dump();
}

TEST_F(WindowTest, ScreenshotOfTheRunningPageIsKept) {
  harness_wait([] { return false; }, 1.0);  // a few frames of the scope
  struct Shot {
    bool done = false;
    cairo_surface_t* surface = nullptr;
  };
  static Shot shot;  // outlives a late callback
  webkit_web_view_get_snapshot(
      harness_view(*app, "main"), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
      nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* s = static_cast<Shot*>(data);
        // A failed snapshot gives a null surface, but done is still set, so the wait ends early
        // and the null check reports the failure.
        s->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        s->done = true;
      },
      &shot);
  ASSERT_TRUE(harness_wait([&] { return shot.done; }, 10));
  ASSERT_NE(shot.surface, nullptr);
  EXPECT_EQ(cairo_image_surface_get_width(shot.surface), 1280);
  const std::string path = harness_artifact("main-window.png");
  EXPECT_EQ(cairo_surface_write_to_png(shot.surface, path.c_str()), CAIRO_STATUS_SUCCESS);
  // The finish call handed the surface over to the test, which therefore has to release it.
  cairo_surface_destroy(shot.surface);
  std::printf("screenshot: %s\n", path.c_str());
}

}  // namespace
