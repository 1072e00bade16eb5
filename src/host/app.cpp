/*
 * Runs a GTK and WebKitGTK application whose pages come from embedded assets. The builder
 * functions collect plugins, hooks and a command handler; host_builder_run passes them to
 * host_app_start, which readies libsodium and GTK, creates the web context, registers the "app"
 * and "ipc" schemes and only then opens the configured windows. Both scheme callbacks receive the
 * HostApp as a raw pointer and read their state from it, so it must outlive the web context's
 * requests. Work from other threads enters through host_on_main.
 */
#include "host/app.h"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <sodium.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <mutex>

#include "host/assets.h"
#include "host/ipc.h"
#include "host/window.h"

namespace {

bool same_origin_uri(std::string_view uri) {
  const std::string prefix = std::string(host_app_origin) + "/";
  return uri == host_app_origin || uri.substr(0, prefix.size()) == prefix;
}

// g_bytes_new copies the text, so the caller's string may go away before WebKit has read the
// stream. The three unrefs drop only the local references; the request keeps what it still needs.
void finish_error(WebKitURISchemeRequest* request, int status, const std::string& text) {
  GBytes* bytes = g_bytes_new(text.data(), text.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(text.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, "text/plain");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// The application scheme: the embedded assets, decoded per request, pages with their served
// policy.
void on_app_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* app = static_cast<HostApp*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (uri == nullptr || !same_origin_uri(uri)) {
    finish_error(request, 404, "unknown host");
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  Result<ServedAsset> served =
      assets_serve(app->context.assets, app->context.csp, path ? path : "");
  if (!served) {
    finish_error(request, 404, served.error());
    return;
  }
  ServedAsset& asset = served.value();
  // The body moves to the heap so that the GBytes can point into it without a copy. The free
  // function deletes the vector when the last reference to the bytes goes, which may be long after
  // this callback returns, so it must not be deleted here.
  auto* body = new std::vector<std::uint8_t>(std::move(asset.body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(),
      [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, asset.content_type.c_str());
  // Headers set here replace the response's own, the content type among them.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", asset.content_type.c_str());
  if (asset.csp)
    soup_message_headers_append(headers, "Content-Security-Policy", asset.csp->c_str());
  // The response takes ownership of the headers, which is why they are not released below with the
  // other objects.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void on_ipc_request(WebKitURISchemeRequest* request, gpointer data) {
  ipc_scheme_request(request, data);
}

// Needs sodium_init to have succeeded, which host_app_start checks first. The 32 random bytes
// become 64 hex digits, and the buffer's 65th byte holds the terminator.
std::string fresh_invoke_key() {
  unsigned char raw[32];
  randombytes_buf(raw, sizeof raw);
  char hex[sizeof raw * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, raw, sizeof raw);
  return hex;
}

}  // namespace

HostBuilder host_builder_default() {
  return HostBuilder{};
}
// Plugins accumulate in call order, whereas the three setters below each hold a single value that
// a later call replaces.
void host_builder_plugin(HostBuilder& builder, Plugin plugin) {
  builder.plugins.push_back(std::move(plugin));
}
void host_builder_setup(HostBuilder& builder, SetupHook hook) {
  builder.setup = hook;
}
void host_builder_invoke_handler(HostBuilder& builder, CommandHandler handler) {
  builder.handler = handler;
}
void host_builder_on_exit(HostBuilder& builder, ExitHook hook) {
  builder.on_exit = hook;
}

HostApp::~HostApp() {
  // A window left open would keep its page talking to this app's scheme handlers after it is
  // gone. Destroying a window closes its page; the context goes with its last view.
  for (auto& w : windows) {
    if (w->gtk_window != nullptr) gtk_widget_destroy(GTK_WIDGET(w->gtk_window));
  }
  if (web_context != nullptr) g_object_unref(web_context);
}

// Entries whose gtk_window is null are passed over, so a label can be present in the list and
// still yield null. The app keeps ownership of the returned window.
HostWindow* host_window_find(HostApp& app, std::string_view label) {
  for (auto& w : app.windows) {
    if (w->label == label && w->gtk_window != nullptr) return w.get();
  }
  return nullptr;
}

Result<HostWindow*> host_window_open(HostApp& app, const WindowSettings& settings) {
  return window_create(app, settings);
}

void host_on_main(HostApp& app, std::function<void()> fn) {
  if (std::this_thread::get_id() == app.main_thread) {
    fn();
    return;
  }
  // GLib's callback carries only a plain pointer, so the function is boxed on the heap.
  // G_SOURCE_REMOVE makes it run once, and the destroy notification then deletes the box.
  auto* boxed = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

Result<std::unique_ptr<HostApp>> host_app_start(HostBuilder builder, AppContext context) {
  if (sodium_init() < 0) return Error{"the random source cannot be initialised"};
  // The desktop entry finds the window by this name (StartupWMClass).
  if (g_get_prgname() == nullptr) g_set_prgname(context.identity.package_name.c_str());
  // GLib takes the name once per process; a later app in the same process keeps it.
  static std::once_flag named;
  std::call_once(named, [&] { g_set_application_name(context.identity.product_name.c_str()); });
  if (!gtk_init_check(nullptr, nullptr)) return Error{"cannot open the display"};

  // From here on an early return destroys the app, whose destructor closes the windows already
  // opened and releases the web context.
  auto app = std::make_unique<HostApp>();
  app->context = std::move(context);
  app->plugins = std::move(builder.plugins);
  app->handler = builder.handler;
  app->invoke_key = fresh_invoke_key();
  app->main_thread = std::this_thread::get_id();

  WebKitWebContext* web_context = webkit_web_context_new();
  app->web_context = web_context;
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "app");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");
  webkit_security_manager_register_uri_scheme_as_secure(security, "ipc");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "ipc");
  // The handlers keep this address. It stays valid when the unique_ptr is moved to the caller,
  // because the HostApp itself does not move.
  webkit_web_context_register_uri_scheme(web_context, "app", on_app_request, app.get(), nullptr);
  webkit_web_context_register_uri_scheme(web_context, "ipc", on_ipc_request, app.get(), nullptr);

  // The schemes must be registered by now, since a window's page may request its first asset as
  // soon as it loads.
  for (const auto& settings : app->context.windows) {
    Result<HostWindow*> w = window_create(*app, settings);
    if (!w) return Error{w.error()};
  }
  return app;
}

Status host_builder_run(HostBuilder builder, AppContext context) {
  // HostApp has no place for these two hooks, so they are taken out before the builder is moved
  // away.
  SetupHook setup = builder.setup;
  ExitHook on_exit = builder.on_exit;
  Result<std::unique_ptr<HostApp>> started = host_app_start(std::move(builder), std::move(context));
  if (!started) return Error{started.error()};
  std::unique_ptr<HostApp> app = std::move(started.value());
  // Setup sees the windows already created but runs before the message loop. If it fails, the app
  // is destroyed on return and the exit hook does not run.
  if (setup != nullptr) {
    Status s = setup(*app);
    if (!s) return Error{s.error()};
  }
  gtk_main();
  if (on_exit != nullptr) {
    // The user closed the window: nothing of the program should stay on screen while the hook
    // finishes its work.
    for (auto& w : app->windows)
      if (w->gtk_window != nullptr) gtk_widget_hide(GTK_WIDGET(w->gtk_window));
    // The loop that would normally send the hide requests has ended, so they are flushed here;
    // otherwise the windows could stay visible while the hook works.
    gdk_display_flush(gdk_display_get_default());
    on_exit();
  }
  // std::exit does not unwind the stack, so the HostApp destructor does not run on this path.
  std::exit(app->exit_code);
}
