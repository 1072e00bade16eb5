/*
 * Creates a top-level GTK window around a WebKit view that is confined to the application's
 * origin. window_create injects the scripts, fixes the view's settings and connects the signal
 * handlers before it loads the page; from then on the handlers run from GTK's main loop. They
 * decide navigations, refuse new windows and permissions, and turn file drops into a script call
 * with local paths. The window's record belongs to `app.windows`, and the destroy handler writes
 * to it, so it must outlive the GTK window.
 */
#include "host/window.h"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "host/script_api.h"

namespace {

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// Documents may come from the application origin only; a sub-frame may also hold an empty or
// inline document, which inherits the page's origin (and has no script API).
bool navigation_allowed(std::string_view uri) {
  const std::string origin_slash = std::string(host_app_origin) + "/";
  return uri == host_app_origin || starts_with(uri, origin_slash) || uri == "about:blank" ||
         uri == "about:srcdoc";
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      // A request without an address is refused like a foreign one.
      if (uri != nullptr && navigation_allowed(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      // TRUE tells WebKit that the decision was made here; otherwise its default handling would
      // follow.
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
      webkit_policy_decision_use(decision);
      return TRUE;
    default:
      // Decision types not listed above are refused.
      webkit_policy_decision_ignore(decision);
      return TRUE;
  }
}

// window.open and target=_blank links: never a new web view.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;
}

// Camera, microphone, location, notifications and the like: the page asks for none of them.
gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

// File drops are the host's: a drag from elsewhere that carries a URI list never reaches the
// web view, so it neither opens a dropped file nor hands the page its contents. The page gets
// the local paths through the script API. Other drags (text, and any drag that starts in the
// page itself) stay the view's; the navigation policy keeps those from opening a file.
GdkAtom uri_list_atom() {
  // Interning yields the same atom for the same name, so host_takes can compare atoms with ==.
  return gdk_atom_intern_static_string("text/uri-list");
}

// All four drag handlers ask this first, so they agree on who owns a drag. The source widget is
// null for a drag from another program, which therefore passes the first test.
bool host_takes(GtkWidget* view, GdkDragContext* drag) {
  if (gtk_drag_get_source_widget(drag) == view) return false;
  // The list belongs to the drag context and must not be freed here.
  for (GList* t = gdk_drag_context_list_targets(drag); t != nullptr; t = t->next)
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list_atom()) return true;
  return false;
}

// Local files only: other hosts' files and other schemes are no paths here.
std::vector<std::string> local_paths(GtkSelectionData* data) {
  std::vector<std::string> paths;
  // Null when the data holds no URIs; the loop is then skipped, and g_strfreev accepts null.
  gchar** uris = gtk_selection_data_get_uris(data);
  for (gchar** u = uris; u != nullptr && *u != nullptr; ++u) {
    gchar* host = nullptr;
    gchar* path = g_filename_from_uri(*u, &host, nullptr);
    if (path != nullptr && (host == nullptr || g_strcmp0(host, "localhost") == 0))
      paths.emplace_back(path);
    g_free(path);
    g_free(host);
  }
  g_strfreev(uris);
  return paths;
}

gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* drag, gint, gint, guint time, gpointer) {
  // FALSE passes the drag on to the view's own handler.
  if (!host_takes(widget, drag)) return FALSE;
  // The drag must be given an action here, or GTK would not let the user drop.
  gdk_drag_status(drag, GDK_ACTION_COPY, time);
  return TRUE;  // the view never hears of it
}

void on_drag_leave(GtkWidget* widget, GdkDragContext* drag, guint, gpointer) {
  // This signal has no return value to claim it with, so the emission is stopped to keep the
  // view's own handler from running.
  if (host_takes(widget, drag)) g_signal_stop_emission_by_name(widget, "drag-leave");
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* drag, gint, gint, guint time, gpointer) {
  if (!host_takes(widget, drag)) return FALSE;
  // Marks the drag whose data is wanted. The data arrives later, in on_drag_data_received; the
  // pointer is kept for comparison only, without a reference.
  g_object_set_data(G_OBJECT(widget), "quenvar-drop", drag);
  gtk_drag_get_data(widget, drag, uri_list_atom(), time);
  return TRUE;
}

void on_drag_data_received(GtkWidget* widget, GdkDragContext* drag, gint, gint,
                           GtkSelectionData* data, guint, guint time, gpointer) {
  if (!host_takes(widget, drag)) return;
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  // Data that no drop asked for is kept from the view but goes no further.
  if (g_object_get_data(G_OBJECT(widget), "quenvar-drop") != drag) return;
  // Cleared before delivery, so one drop reaches the page once.
  g_object_set_data(G_OBJECT(widget), "quenvar-drop", nullptr);
  const std::vector<std::string> paths = local_paths(data);
  // An accepted drop must be finished even when it held no local path; it then counts as failed.
  // The FALSE says that the source should not delete its data.
  gtk_drag_finish(drag, !paths.empty(), FALSE, time);
  if (paths.empty()) return;
  // Paths that are not UTF-8 reach the page with replacement characters.
  const std::string script =
      "window.__QUENVAR_HOST__&&window.__QUENVAR_HOST__.__drop(" +
      nlohmann::json(paths).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ");";
  webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(widget), script.c_str(), -1, nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

// Handlers connected this way run before the view's built-in ones, which is what lets them claim a
// drag.
void take_file_drops(WebKitWebView* view) {
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), nullptr);
  g_signal_connect(view, "drag-leave", G_CALLBACK(on_drag_leave), nullptr);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), nullptr);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data_received), nullptr);
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* window = static_cast<HostWindow*>(data);
  // The record stays in `app.windows` after the window is gone, so null pointers mark a closed
  // window.
  window->gtk_window = nullptr;
  window->web_view = nullptr;
  // Closing another window leaves the program running. The level test avoids quitting a main loop
  // that has not started or has already ended.
  if (window->label == host_main_window_label && gtk_main_level() > 0) gtk_main_quit();
}

void set_icon(GtkWindow* window, const DefaultIcon& icon) {
  // An icon whose pixel data doesn't match its size is skipped, as the pixbuf would read past the
  // end: 32 by 32 needs exactly 4096 bytes.
  if (icon.width <= 0 || icon.height <= 0 ||
      icon.rgba.size() != static_cast<std::size_t>(icon.width * icon.height * 4))
    return;
  // Copies the pixels, so the window's icon doesn't depend on `icon` staying alive. The window
  // takes its own reference, and both of ours are released below.
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                                icon.height, icon.width * 4);
  gtk_window_set_icon(window, pixbuf);
  g_object_unref(pixbuf);
  g_bytes_unref(bytes);
}

}  // namespace

Result<HostWindow*> window_create(HostApp& app, const WindowSettings& settings) {
  // Labels are unique within the app; a duplicate is refused before anything is created.
  if (host_window_find(app, settings.label) != nullptr)
    return Error{fmt::format("a window labelled {} exists already", settings.label)};
  auto record = std::make_unique<HostWindow>();
  record->label = settings.label;

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (app.context.global_script_api) {
    for (const auto& source : app.context.injected_scripts) {
      // The invoke key is put into each script's text, and the script is injected into the top
      // frame only, so sub-frames get neither. It runs at document start, ahead of the page's own
      // scripts.
      std::string script = script_api_with_key(source, app.invoke_key);
      WebKitUserScript* user_script =
          webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(content, user_script);
      webkit_user_script_unref(user_script);
    }
  }

  WebKitSettings* web_settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(web_settings, TRUE);
  // The safe defaults, set so that a change of the library's defaults cannot loosen them.
  webkit_settings_set_enable_developer_extras(web_settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(web_settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(web_settings, FALSE);
  webkit_settings_set_javascript_can_access_clipboard(web_settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(web_settings, FALSE);

  // The web context and content manager can be given only at construction. The view holds its own
  // references, so ours are dropped right after.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app.web_context,
                                            "user-content-manager", content, "settings",
                                            web_settings, nullptr));
  g_object_unref(content);
  g_object_unref(web_settings);
  g_object_set_data_full(G_OBJECT(view), "quenvar-window-label", g_strdup(settings.label.c_str()),
                         g_free);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
  if (settings.file_drop_by_host) take_file_drops(view);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), settings.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), settings.width, settings.height);
  gtk_window_set_resizable(GTK_WINDOW(window), settings.resizable ? TRUE : FALSE);
  if (settings.min_width > 0 || settings.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = settings.min_width;
    hints.min_height = settings.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  set_icon(GTK_WINDOW(window), app.context.default_window_icon);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  // The handler keeps a raw pointer to the record. Moving the unique_ptr into `app.windows` below
  // doesn't move the record itself, so the pointer stays valid.
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), record.get());

  record->gtk_window = window;
  record->web_view = view;
  HostWindow* out = record.get();
  app.windows.push_back(std::move(record));

  // settings.url is relative to the origin: "index.html" becomes the origin, a slash and
  // "index.html", which navigation_allowed accepts. Loading comes after the handlers are
  // connected, so the first navigation is judged too.
  const std::string url = fmt::format("{}/{}", host_app_origin, settings.url);
  webkit_web_view_load_uri(view, url.c_str());
  gtk_widget_show_all(window);
  return out;
}
