#include "platform/gtk/webview_host.h"

#include "platform/gtk/host_bridge.h"
#include "platform/gtk/local_paths.h"
#include "platform/gtk/main_thread.h"
#include "ui/page_files.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <utility>
#include <vector>

namespace lumbra::gtk {

struct WebViewHost::State {
  WindowConfig config;
  CallHandler on_call;
  StartFailureHandler on_start_failure;
  PageLostHandler on_page_lost;
  bool loaded = false;  // the start page has finished loading once
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content = nullptr;

  // The line above the page that says when the page had to be loaded anew.
  GtkInfoBar* notice = nullptr;
  GtkLabel* notice_text = nullptr;
  GtkWidget* reload_button = nullptr;
  bool reloading = false;  // the page is loading anew after its process ended
  gint64 reloaded_at = 0;  // when it last began to, on the monotonic clock
  guint reload_source = 0;

  // A file drag over the window, as GTK reports it to the view.
  bool dragging = false;
  bool leave_pending = false;
  bool drop_waiting = false;  // dropped before the URI list had arrived
  bool drag_listed = false;   // the URI list of this drag has arrived
  std::vector<std::string> drag_paths;
  std::vector<std::string> drag_unreadable;
  guint leave_source = 0;

  std::string start_uri() const { return std::string(host::PAGE_ORIGIN) + "/" + config.start_page; }

  void emit(std::string_view event, const Json& payload) {
    const auto script = host::delivery_script(event, payload);
    webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  void emit_enter() {
    Json payload = json_object(1);
    payload["paths"] = Json::array();
    emit(host::DRAG_ENTER, payload);
  }

  void emit_drop() {
    Json payload = json_object(2);
    payload["paths"] = drag_paths;
    payload["unreadable"] = drag_unreadable;
    emit(host::DRAG_DROP, payload);
  }
};

namespace {

using State = WebViewHost::State;

bool is_page_uri(std::string_view uri) {
  return uri.starts_with(host::PAGE_ORIGIN) &&
         uri.substr(host::PAGE_ORIGIN.size()).starts_with('/');
}

// ---- page files -----------------------------------------------------------

void serve_page_file(WebKitURISchemeRequest* request, gpointer data) {
  const auto* state = static_cast<const State*>(data);
  const std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const auto file =
      is_page_uri(uri) && path != nullptr ? find_page_file(path) : std::optional<PageFile>();

  const std::string_view body = file ? file->bytes : std::string_view("Not Found");
  GInputStream* stream =
      g_memory_input_stream_new_from_data(body.data(), static_cast<gssize>(body.size()),
                                          nullptr);  // static bytes
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(response, file ? 200 : 404, file ? "OK" : "Not Found");
  // Once headers are given, the content type has to be among them: with
  // nosniff, scripts and styles without it are refused.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  const std::string content_type(file ? file->content_type : "text/plain; charset=utf-8");
  soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy",
                              state->config.content_security_policy.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// ---- calls from the page --------------------------------------------------

// Keeps the page's promise until the core answers, possibly from a task thread.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}
  ~PendingReply() { release(); }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  // Main thread only.
  void send(const Answer& answer) {
    if (reply_ == nullptr) return;
    if (answer.ok()) {
      // The page parses the text itself, so every number and string arrives
      // exactly as the core wrote it.
      const auto text = dump_compact(answer.value());
      JSCValue* value = jsc_value_new_string(context_, text.c_str());
      webkit_script_message_reply_return_value(reply_, value);
      g_object_unref(value);
    } else {
      webkit_script_message_reply_return_error_message(reply_, answer.error().c_str());
    }
    release();
  }

 private:
  void release() {
    if (reply_ != nullptr) webkit_script_message_reply_unref(reply_);
    if (context_ != nullptr) g_object_unref(context_);
    reply_ = nullptr;
    context_ = nullptr;
  }

  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

gboolean on_call_message(WebKitUserContentManager*, JSCValue* message,
                         WebKitScriptMessageReply* reply, gpointer data) {
  auto* state = static_cast<State*>(data);
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message));
  std::optional<host::Call> call;
  if (jsc_value_is_string(message)) {
    char* text = jsc_value_to_string(message);
    call = host::read_call(text);
    g_free(text);
  }
  if (!call) {
    pending->send(Answer::error("malformed call"));
    return TRUE;
  }
  state->on_call(call->command, call->arguments, [pending](Answer answer) {
    if (on_main_thread()) {
      pending->send(answer);
      return;
    }
    post_to_main([pending, answer = std::move(answer)] { pending->send(answer); });
  });
  return TRUE;
}

// ---- navigation -----------------------------------------------------------

// The window shows our page and nothing else: a dropped file or a followed
// link would replace the page and with it the user's work. Links go through
// open_url instead.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // Nor may the page load again: a reload or a step through the history would
  // empty its list while the core still holds the results behind it.
  const auto kind = webkit_navigation_action_get_navigation_type(action);
  const bool again =
      kind == WEBKIT_NAVIGATION_TYPE_RELOAD || kind == WEBKIT_NAVIGATION_TYPE_BACK_FORWARD;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri != nullptr && is_page_uri(uri) &&
      !again)
    return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// ---- what the web view would add on its own ---------------------------------
// Its context menu offers Back, Forward and Reload; a text field keeps only the
// clipboard.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                         WebKitHitTestResult* hit, gpointer) {
  if (!webkit_hit_test_result_context_is_editable(hit)) return TRUE;
  std::vector<WebKitContextMenuItem*> dropped;
  for (GList* item = webkit_context_menu_get_items(menu); item != nullptr; item = item->next) {
    auto* entry = WEBKIT_CONTEXT_MENU_ITEM(item->data);
    switch (webkit_context_menu_item_get_stock_action(entry)) {
      case WEBKIT_CONTEXT_MENU_ACTION_CUT:
      case WEBKIT_CONTEXT_MENU_ACTION_COPY:
      case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
        break;
      default:
        dropped.push_back(entry);
    }
  }
  for (auto* entry : dropped) webkit_context_menu_remove(menu, entry);
  return webkit_context_menu_get_n_items(menu) == 0;
}

// WebKit hands the mouse's back and forward buttons to the page as clicks of
// the main button, which would press whatever lies under the pointer.
gboolean on_button_event(GtkWidget*, GdkEventButton* event, gpointer) {
  return event->button == 8 || event->button == 9;
}

// ---- start-up -------------------------------------------------------------

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  auto* state = static_cast<State*>(data);
  state->loaded = true;
  state->reloading = false;
}

void start_failed(State& state, const std::string& description) {
  if (state.loaded || !state.on_start_failure) return;
  state.loaded = true;  // tell once
  state.on_start_failure(description);
}

// ---- the page's process ending after start-up --------------------------------
// The page holds the list, so a new page starts with an empty one (and empties
// the core's session as it boots). A page that ran this long has earned
// another automatic reload; one that ends sooner would only end again.
constexpr gint64 SETTLED_US = 60 * G_USEC_PER_SEC;
constexpr gint RESPONSE_RELOAD = 1;
constexpr char RELOAD_LABEL[] = "重新载入";

void show_notice(State& state, GtkMessageType type, const std::string& text, bool offer_reload) {
  gtk_info_bar_set_message_type(state.notice, type);
  gtk_label_set_text(state.notice_text, text.c_str());
  gtk_widget_set_visible(state.reload_button, offer_reload);
  gtk_info_bar_set_show_close_button(state.notice, !offer_reload);
  gtk_widget_show(GTK_WIDGET(state.notice));
}

void load_page_again(State& state) {
  if (state.view == nullptr) return;
  state.reloading = true;
  state.reloaded_at = g_get_monotonic_time();
  gtk_widget_set_sensitive(GTK_WIDGET(state.view), TRUE);
  // A new navigation, not a reload: the policy refuses those from the page.
  webkit_web_view_load_uri(state.view, state.start_uri().c_str());
}

gboolean reload_when_idle(gpointer data) {
  auto* state = static_cast<State*>(data);
  state->reload_source = 0;
  load_page_again(*state);
  return G_SOURCE_REMOVE;
}

void on_notice_response(GtkInfoBar* notice, gint response, gpointer data) {
  auto* state = static_cast<State*>(data);
  gtk_widget_hide(GTK_WIDGET(notice));
  if (response == RESPONSE_RELOAD) load_page_again(*state);
}

// `what` says what happened, for the user; `description` for the log.
// `ended`: the process ended (else a new page failed to load).
void page_lost(State& state, std::string what, const std::string& description, bool ended) {
  state.dragging = false;  // the drag, if any, ended with the page
  state.leave_pending = false;
  state.drop_waiting = false;
  const bool again = state.reloading || (state.reloaded_at != 0 &&
                                         g_get_monotonic_time() - state.reloaded_at < SETTLED_US);
  if (again && ended) what += "，重新载入后不久又中止了";
  state.reloading = false;
  if (again) {
    // The last picture of the page stays on screen; it must not look usable.
    gtk_widget_set_sensitive(GTK_WIDGET(state.view), FALSE);
    show_notice(
        state, GTK_MESSAGE_ERROR,
        what + "。可点「" + RELOAD_LABEL + "」再试；仍然不行时请关闭窗口，重新启动 Lumbra。", true);
  } else {
    show_notice(state, GTK_MESSAGE_WARNING,
                what + "，已重新载入。之前的列表已清空，请重新添加文件。", false);
    // Not from inside WebKit's own signal.
    if (state.reload_source == 0) state.reload_source = g_idle_add(reload_when_idle, &state);
  }
  if (state.on_page_lost) state.on_page_lost(description, !again);
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
  auto* state = static_cast<State*>(data);
  const std::string description =
      std::string("cannot load ") + uri + ": " + (error != nullptr ? error->message : "?");
  if (state->reloading)
    page_lost(*state, "页面没能重新载入", description, false);
  else
    start_failed(*state, description);
  return FALSE;
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
  auto* state = static_cast<State*>(data);
  const bool memory = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT;
  if (!state->loaded) {
    start_failed(*state, memory ? "the web view's process exceeded its memory limit"
                                : "the web view's process could not start or ended");
    return;
  }
  page_lost(*state, memory ? "页面占用的内存超出上限而中止" : "页面意外中止",
            memory ? "the page's process exceeded its memory limit"
                   : "the page's process ended unexpectedly",
            true);
}

// ---- file drags -----------------------------------------------------------
// GTK has no enter signal: the first motion of a drag is its enter. It also
// emits leave right before drop, so a leave only counts once the same main
// loop turn has passed without a drop. WebKit asks for the URI list while the
// drag moves; our handlers run before WebKit's and never stop them.

bool offers_files(GdkDragContext* drag) {
  const GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
  for (GList* target = gdk_drag_context_list_targets(drag); target != nullptr;
       target = target->next)
    if (GDK_POINTER_TO_ATOM(target->data) == uri_list) return true;
  return false;
}

gboolean on_drag_motion(GtkWidget*, GdkDragContext* drag, gint, gint, guint, gpointer data) {
  auto* state = static_cast<State*>(data);
  if (!offers_files(drag)) return FALSE;
  state->leave_pending = false;
  if (!state->dragging) {
    state->dragging = true;
    state->drop_waiting = false;
    state->drag_listed = false;
    state->drag_paths.clear();
    state->drag_unreadable.clear();
    state->emit_enter();
  }
  return FALSE;
}

gboolean finish_leave(gpointer data) {
  auto* state = static_cast<State*>(data);
  state->leave_source = 0;
  if (state->leave_pending) {
    state->leave_pending = false;
    state->dragging = false;
    state->emit(host::DRAG_LEAVE, Json::object());
  }
  return G_SOURCE_REMOVE;
}

void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer data) {
  auto* state = static_cast<State*>(data);
  if (!state->dragging) return;
  state->leave_pending = true;
  if (state->leave_source == 0) state->leave_source = g_idle_add(finish_leave, state);
}

gboolean on_drag_drop(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer data) {
  auto* state = static_cast<State*>(data);
  if (!state->dragging) return FALSE;
  state->leave_pending = false;
  state->dragging = false;
  if (state->drag_listed)
    state->emit_drop();
  else
    state->drop_waiting = true;
  return FALSE;
}

void on_drag_data_received(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* selection,
                           guint, guint, gpointer data) {
  auto* state = static_cast<State*>(data);
  if (gtk_selection_data_get_target(selection) != gdk_atom_intern_static_string("text/uri-list"))
    return;
  // A list that could not be had counts as empty, so the drop is still told.
  std::vector<std::string> uris;
  if (gchar** list = gtk_selection_data_get_uris(selection); list != nullptr) {
    for (gchar** uri = list; *uri != nullptr; ++uri) uris.emplace_back(*uri);
    g_strfreev(list);
  }
  // Items without a local path are named to the page rather than dropped.
  auto local = local_paths_of(uris);
  state->drag_paths = std::move(local.paths);
  state->drag_unreadable = std::move(local.unreadable);
  state->drag_listed = true;
  if (state->drop_waiting) {
    state->drop_waiting = false;
    state->emit_drop();
  }
}

// ---- the window -----------------------------------------------------------

void on_window_destroy(GtkWidget*, gpointer data) {
  auto* state = static_cast<State*>(data);
  state->window = nullptr;
  state->view = nullptr;
  if (gtk_main_level() > 0) gtk_main_quit();
}

WebKitWebContext* make_context(const WindowConfig& config) {
  WebKitWebsiteDataManager* data = nullptr;
  if (config.data_dir) {
    const auto cache = config.cache_dir.value_or(*config.data_dir / "cache");
    data = webkit_website_data_manager_new("base-data-directory", config.data_dir->c_str(),
                                           "base-cache-directory", cache.c_str(), nullptr);
  } else {
    data = webkit_website_data_manager_new_ephemeral();
  }
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  return context;
}

}  // namespace

WebViewHost::WebViewHost(WindowConfig config, CallHandler on_call,
                         StartFailureHandler on_start_failure, PageLostHandler on_page_lost)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.config = std::move(config);
  s.on_call = std::move(on_call);
  s.on_start_failure = std::move(on_start_failure);
  s.on_page_lost = std::move(on_page_lost);

  s.context = make_context(s.config);
  const std::string scheme(host::PAGE_SCHEME);
  webkit_web_context_register_uri_scheme(s.context, scheme.c_str(), serve_page_file, &s, nullptr);

  s.content = webkit_user_content_manager_new();
  const std::string script(host::page_script());
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(s.content, user_script);
  webkit_user_script_unref(user_script);
  const std::string channel(host::CALL_CHANNEL);
  const std::string signal = "script-message-with-reply-received::" + channel;
  g_signal_connect(s.content, signal.c_str(), G_CALLBACK(on_call_message), &s);
  webkit_user_content_manager_register_script_message_handler_with_reply(s.content, channel.c_str(),
                                                                         nullptr);

  s.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", s.context,
                                        "user-content-manager", s.content, nullptr));
  g_signal_connect(s.view, "decide-policy", G_CALLBACK(on_decide_policy), &s);
  g_signal_connect(s.view, "load-changed", G_CALLBACK(on_load_changed), &s);
  g_signal_connect(s.view, "context-menu", G_CALLBACK(on_context_menu), &s);
  g_signal_connect(s.view, "button-press-event", G_CALLBACK(on_button_event), &s);
  g_signal_connect(s.view, "button-release-event", G_CALLBACK(on_button_event), &s);
  g_signal_connect(s.view, "load-failed", G_CALLBACK(on_load_failed), &s);
  g_signal_connect(s.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &s);
  g_signal_connect(s.view, "drag-motion", G_CALLBACK(on_drag_motion), &s);
  g_signal_connect(s.view, "drag-leave", G_CALLBACK(on_drag_leave), &s);
  g_signal_connect(s.view, "drag-drop", G_CALLBACK(on_drag_drop), &s);
  g_signal_connect(s.view, "drag-data-received", G_CALLBACK(on_drag_data_received), &s);

  s.window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(s.window, s.config.title.c_str());
  gtk_window_set_default_size(s.window, s.config.width, s.config.height);
  GdkGeometry hints{};
  hints.min_width = s.config.min_width;
  hints.min_height = s.config.min_height;
  gtk_window_set_geometry_hints(s.window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(s.window, s.config.resizable);

  s.notice = GTK_INFO_BAR(gtk_info_bar_new());
  s.reload_button = gtk_info_bar_add_button(s.notice, RELOAD_LABEL, RESPONSE_RELOAD);
  s.notice_text = GTK_LABEL(gtk_label_new(nullptr));
  gtk_label_set_line_wrap(s.notice_text, TRUE);
  gtk_label_set_xalign(s.notice_text, 0);
  gtk_container_add(GTK_CONTAINER(gtk_info_bar_get_content_area(s.notice)),
                    GTK_WIDGET(s.notice_text));
  g_signal_connect(s.notice, "response", G_CALLBACK(on_notice_response), &s);
  // Hidden until needed, whatever shows the window.
  gtk_widget_show_all(GTK_WIDGET(s.notice));
  gtk_widget_hide(GTK_WIDGET(s.notice));
  gtk_widget_set_no_show_all(GTK_WIDGET(s.notice), TRUE);
  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_start(GTK_BOX(column), GTK_WIDGET(s.notice), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(column), GTK_WIDGET(s.view), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(s.window), column);
  g_signal_connect(s.window, "destroy", G_CALLBACK(on_window_destroy), &s);
}

WebViewHost::~WebViewHost() {
  State& s = *state_;
  if (s.leave_source != 0) g_source_remove(s.leave_source);
  if (s.reload_source != 0) g_source_remove(s.reload_source);
  if (s.window != nullptr) {
    g_signal_handlers_disconnect_by_data(s.window, &s);
    g_signal_handlers_disconnect_by_data(s.view, &s);
    g_signal_handlers_disconnect_by_data(s.notice, &s);
    gtk_widget_destroy(GTK_WIDGET(s.window));
  }
  g_signal_handlers_disconnect_by_data(s.content, &s);
  g_object_unref(s.content);
  g_object_unref(s.context);
}

void WebViewHost::show() {
  webkit_web_view_load_uri(state_->view, state_->start_uri().c_str());
  gtk_widget_show_all(GTK_WIDGET(state_->window));
}

void WebViewHost::set_title(std::string_view title) {
  if (state_->window != nullptr) gtk_window_set_title(state_->window, std::string(title).c_str());
}

void WebViewHost::emit(std::string_view event, const Json& payload) {
  if (state_->view != nullptr) state_->emit(event, payload);
}

void WebViewHost::run() {
  if (state_->window != nullptr) gtk_main();
}

GtkWindow* WebViewHost::window() const {
  return state_->window;
}

WebKitWebView* WebViewHost::view() const {
  return state_->view;
}

}  // namespace lumbra::gtk
