// The desktop web-view host on GTK 3 + WebKitGTK: an application builder (plugins, setup hook,
// command handler), the windows of the context, the application scheme that serves the
// embedded assets and the command channel. Everything here runs on the main thread (the
// thread that started the host) unless a function says otherwise.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "host/context.h"
#include "host/invoke.h"
#include "host/plugin.h"
#include "sys/result.h"

// The host's own name, as start-up failures name it.
inline constexpr std::string_view host_framework_name = "Quenvar Host";
inline constexpr std::string_view host_version = "1.0.0";
// The origin that serves the pages, and the one the command channel answers to.
inline constexpr std::string_view host_app_origin = "app://localhost";
// The only window label whose pages may send commands.
inline constexpr std::string_view host_main_window_label = "main";

struct HostApp;
using SetupHook = Status (*)(HostApp& app);
using ExitHook = void (*)();

struct HostBuilder {
  std::vector<Plugin> plugins;
  SetupHook setup = nullptr;
  CommandHandler handler = nullptr;
  ExitHook on_exit = nullptr;
};

HostBuilder host_builder_default();
void host_builder_plugin(HostBuilder& builder, Plugin plugin);
void host_builder_setup(HostBuilder& builder, SetupHook hook);
void host_builder_invoke_handler(HostBuilder& builder, CommandHandler handler);
// Runs `hook` on the main thread once the message loop has ended, with every window hidden,
// before the process exits: the application's last word.
void host_builder_on_exit(HostBuilder& builder, ExitHook hook);

// Runs the application: opens the context's windows and the message loop, and ends the
// process with the loop's exit code when the last main window closes. Returns only an error
// (no display, a failing setup hook, a window that cannot be made).
Status host_builder_run(HostBuilder builder, AppContext context);

struct HostWindow {
  std::string label;
  void* gtk_window = nullptr;  // GtkWindow*
  void* web_view = nullptr;    // WebKitWebView*
};

// Destroying a HostApp (on the main thread) closes its windows and lets go of its web context,
// whose handlers point at it; another app may then start in the same process.
struct HostApp {
  HostApp() = default;
  HostApp(const HostApp&) = delete;
  HostApp& operator=(const HostApp&) = delete;
  ~HostApp();

  AppContext context;
  std::vector<Plugin> plugins;
  CommandHandler handler = nullptr;
  void* web_context = nullptr;  // WebKitWebContext*
  std::vector<std::unique_ptr<HostWindow>> windows;
  std::string invoke_key;
  std::thread::id main_thread;
  int exit_code = 0;
};

// Starts the host without running the loop: GTK, the schemes, the context's windows. The
// caller drives the default main context (tests do; host_builder_run runs gtk_main).
Result<std::unique_ptr<HostApp>> host_app_start(HostBuilder builder, AppContext context);
// Opens one more window with its own label (its pages are served like the others).
Result<HostWindow*> host_window_open(HostApp& app, const WindowSettings& settings);
HostWindow* host_window_find(HostApp& app, std::string_view label);
// Runs `fn` on the main thread: at once when called there, else queued to the main loop.
void host_on_main(HostApp& app, std::function<void()> fn);
