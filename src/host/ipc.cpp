#include "host/ipc.h"

#include <fmt/format.h>
#include <sodium.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>

#include "host/grants.h"
#include "host/invoke.h"

namespace {

// One page call in flight. Answered once; a call dropped unanswered is answered by its
// destructor so that the page's promise always settles.
struct PendingCall {
  HostApp* app = nullptr;
  WebKitURISchemeRequest* request = nullptr;
  std::string command;
  std::atomic<bool> answered{false};

  ~PendingCall() {
    if (!answered.exchange(true)) {
      WebKitURISchemeRequest* r = request;
      std::string text = fmt::format("Command {} was dropped without an answer", command);
      host_on_main(*app, [r, text] {
        finish(r, 500, answer_json_text(nlohmann::json(text)));
        g_object_unref(r);
      });
    } else {
      // The request reference is released by whoever answered.
    }
  }

  static void finish(WebKitURISchemeRequest* request, int status, const std::string& body) {
    GBytes* bytes = g_bytes_new(body.data(), body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, "application/json");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    const std::string origin(host_app_origin);
    soup_message_headers_append(headers, "Content-Type", "application/json");
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", origin.c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }
};

void answer(const std::shared_ptr<PendingCall>& call, int status, std::string body) {
  if (call->answered.exchange(true)) return;  // settled already: a second answer is ignored
  WebKitURISchemeRequest* r = call->request;
  host_on_main(*call->app, [r, status, body = std::move(body)] {
    PendingCall::finish(r, status, body);
    g_object_unref(r);
  });
}

InvokeResponder make_responder(const std::shared_ptr<PendingCall>& call) {
  InvokeResponder responder;
  responder.resolve = [call](std::string json_text) { answer(call, 200, std::move(json_text)); };
  responder.reject = [call](nlohmann::json error) { answer(call, 400, answer_json_text(error)); };
  return responder;
}

// Refusals answer before anything runs; the text says why without echoing secrets.
void refuse(WebKitURISchemeRequest* request, const std::string& text) {
  PendingCall::finish(request, 403, answer_json_text(nlohmann::json(text)));
}

std::string percent_decode(std::string_view in) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && g_ascii_isxdigit(in[i + 1]) &&
        g_ascii_isxdigit(in[i + 2])) {
      out.push_back(static_cast<char>(g_ascii_xdigit_value(in[i + 1]) * 16 +
                                      g_ascii_xdigit_value(in[i + 2])));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

enum class BodyRead { Whole, Unreadable, TooLarge };

// Reads the body, up to ipc_max_body_bytes. A JSON body is checked for depth as it arrives and
// read no further once it nests too deep; `depth` then says so. Past the bound the reading
// stops and what was read is dropped.
BodyRead read_body(WebKitURISchemeRequest* request, bool json, std::vector<std::uint8_t>& out,
                   Status& depth) {
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  if (stream == nullptr) return BodyRead::Whole;
  BodyRead result = BodyRead::Whole;
  JsonDepthScan scan;
  std::uint8_t buf[16384];
  while (true) {
    gsize got = 0;
    if (!g_input_stream_read_all(stream, buf, sizeof buf, &got, nullptr, nullptr)) {
      result = BodyRead::Unreadable;
      break;
    }
    if (out.size() + got > ipc_max_body_bytes) {
      result = BodyRead::TooLarge;
      std::vector<std::uint8_t>().swap(out);
      break;
    }
    out.insert(out.end(), buf, buf + got);
    if (json && !(depth = invoke_json_depth_feed(scan, {reinterpret_cast<char*>(buf), got}))) {
      break;
    }
    if (got < sizeof buf) break;
  }
  g_object_unref(stream);
  return result;
}

bool key_matches(const char* presented, const std::string& key) {
  if (presented == nullptr || std::strlen(presented) != key.size()) return false;
  return sodium_memcmp(presented, key.data(), key.size()) == 0;
}

ChannelSink make_channel_sink(HostApp& app, std::string label) {
  HostApp* a = &app;
  ChannelSink sink;
  sink.send = [a, label = std::move(label)](const std::string& channel, nlohmann::json message) {
    constexpr std::string_view prefix = "__CHANNEL__:";
    if (channel.rfind(prefix, 0) != 0) return;
    const std::string id = channel.substr(prefix.size());
    if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos || id.size() > 15)
      return;
    std::string script =
        fmt::format("window.__QUENVAR_HOST__&&window.__QUENVAR_HOST__.__deliver({},{});", id,
                    answer_json_text(message));
    host_on_main(*a, [a, label, script = std::move(script)] {
      HostWindow* w = host_window_find(*a, label);
      if (w == nullptr || w->web_view == nullptr) return;
      webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(w->web_view), script.c_str(),
                                          static_cast<gssize>(script.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
    });
  };
  return sink;
}

// The host's own "app" module: what the application and the host are.
std::optional<nlohmann::json> app_module_answer(const HostApp& app, const std::string& command) {
  const AppIdentity& id = app.context.identity;
  if (command == "name") return nlohmann::json(id.product_name);
  if (command == "version") return nlohmann::json(id.version);
  if (command == "identifier") return nlohmann::json(id.identifier);
  if (command == "host_version") return nlohmann::json(host_version);
  if (command == "supports_multiple_windows") return nlohmann::json(true);
  // Installed as a plain executable (cmake --install), not from a package bundle.
  if (command == "bundle_type") return nlohmann::json(nullptr);
  // The module sends no events on this host: a listener is accepted and never called.
  if (command == "register_listener" || command == "remove_listener")
    return nlohmann::json(nullptr);
  return std::nullopt;
}

}  // namespace

void ipc_scheme_request(void* raw_request, void* data) {
  auto* request = static_cast<WebKitURISchemeRequest*>(raw_request);
  auto* app = static_cast<HostApp*>(data);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;

  // Who is calling: the application's own origin, in a window of ours labelled "main", from a
  // document that holds the script API (its key); anything else is refused unread.
  if (origin == nullptr || origin != host_app_origin) {
    refuse(request, "command refused: the request does not come from the application origin");
    return;
  }
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  const char* label =
      view ? static_cast<const char*>(g_object_get_data(G_OBJECT(view), "quenvar-window-label"))
           : nullptr;
  if (label == nullptr || label != host_main_window_label) {
    refuse(request, "command refused: the request does not come from the main window");
    return;
  }
  if (method != nullptr && std::string_view(method) == "OPTIONS") {
    refuse(request, "command refused: preflight requests are not answered");
    return;
  }
  if (method == nullptr || std::string_view(method) != "POST") {
    refuse(request, "command refused: commands are sent with POST");
    return;
  }
  if (!key_matches(soup_message_headers_get_one(headers, "Quenvar-Invoke-Key"), app->invoke_key)) {
    refuse(request, "command refused: the request does not come from the application's script API");
    return;
  }

  const char* path = webkit_uri_scheme_request_get_path(request);
  std::string command = percent_decode(path && path[0] == '/' ? path + 1 : (path ? path : ""));

  const char* content_type = soup_message_headers_get_content_type(headers, nullptr);
  const bool bytes =
      content_type != nullptr && std::string_view(content_type) == "application/octet-stream";
  std::vector<std::uint8_t> body;
  Status depth = ok_status();
  switch (read_body(request, !bytes, body, depth)) {
    case BodyRead::Whole:
      break;
    case BodyRead::Unreadable:
      refuse(request, "command refused: the request body cannot be read");
      return;
    case BodyRead::TooLarge:
      refuse(request,
             fmt::format("invalid {} for command {}: body larger than {} bytes",
                         bytes ? "bytes payload" : "JSON arguments", command, ipc_max_body_bytes));
      return;
  }
  InvokeArgs args;
  if (bytes) {
    args = std::move(body);  // raw bytes: a NUL is as good as any other byte
  } else {
    // A parse builds every level first, and copying or freeing the value recurses once per level.
    if (!depth) {
      refuse(request,
             fmt::format("invalid JSON arguments for command {}: {}", command, depth.error()));
      return;
    }
    // The parser takes a NUL byte for the end of the text and would pass over whatever follows
    // it; JSON has no raw NUL anywhere, so a body holding one is not JSON.
    nlohmann::json value = nlohmann::json::object();
    if (!body.empty()) {
      value = std::memchr(body.data(), 0, body.size()) != nullptr
                  ? nlohmann::json(nlohmann::json::value_t::discarded)
                  : nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
    }
    if (value.is_discarded()) {
      refuse(request, fmt::format("invalid JSON arguments for command {}", command));
      return;
    }
    args = std::move(value);
  }

  constexpr std::string_view plugin_prefix = "plugin:";
  if (command.rfind(plugin_prefix, 0) == 0) {
    if (!grants_allow(app->context.grants, command, label)) {
      refuse(request, fmt::format("Command {} not allowed", command));
      return;
    }
    const std::size_t bar = command.find('|');
    const std::string module =
        command.substr(plugin_prefix.size(),
                       bar == std::string::npos ? std::string::npos : bar - plugin_prefix.size());
    if (module == "app" && bar != std::string::npos) {
      std::optional<nlohmann::json> answer = app_module_answer(*app, command.substr(bar + 1));
      if (answer) {
        PendingCall::finish(request, 200, answer_json_text(*answer));
      } else {
        refuse(request, fmt::format("Command {} not found", command));
      }
      return;
    }
    const Plugin* plugin = nullptr;
    for (const auto& p : app->plugins) {
      if (p.name == module) plugin = &p;
    }
    if (plugin == nullptr || bar == std::string::npos) {
      refuse(request, fmt::format("Command {} not found", command));
      return;
    }
    auto call = std::make_shared<PendingCall>();
    call->app = app;
    call->request = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
    call->command = command;
    Invocation inv{command.substr(bar + 1), std::move(args), make_responder(call)};
    if (!plugin->handler(app->context, std::move(inv), make_channel_sink(*app, label))) {
      answer(call, 400, answer_json_text(fmt::format("Command {} not found", command)));
    }
    return;
  }

  auto call = std::make_shared<PendingCall>();
  call->app = app;
  call->request = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
  call->command = command;
  Invocation inv{command, std::move(args), make_responder(call)};
  if (app->handler == nullptr || !app->handler(std::move(inv))) {
    answer(call, 400, answer_json_text(fmt::format("Command {} not found", command)));
  }
}
