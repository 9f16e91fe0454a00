/*
 * Carries calls from the page to the command handler, and answers and events back to it. A message
 * arrives in receive, which files its reply under a new id and hands the command on; resolve,
 * reject and the emit methods may then run on other threads, because they just add to a locked
 * queue that an idle source drains on the main loop. The view and the table of pending replies
 * have no lock and belong to the main thread. Events are counted from emit until the page has run
 * them, and senders wait while too many are outstanding.
 */
#include "desktop/gtk_page_bridge.hpp"

#include "base/back_pressure.hpp"
#include "base/json_text.hpp"
#include "core/panic.hpp"
#include "desktop/bridge_script.hpp"
#include "desktop/gobject_ref.hpp"
#include "desktop/page_origin.hpp"

namespace mirval {
namespace {

using Weak = std::weak_ptr<GtkPageBridge>;

// Failure texts can carry system messages in the locale's encoding; those bytes become U+FFFD
// rather than an exception that would leave the call unanswered.
std::string error_envelope(const std::string& text) { return compact_json(nlohmann::json{{"err", text}}); }

// Failures travel this way too, as an ordinary string value: the page's script parses the envelope
// and decides between resolve and reject.
void reply_with(WebKitScriptMessageReply* reply, JSCContext* context, const std::string& envelope) {
  GRef<JSCValue> value(jsc_value_new_string(context, envelope.c_str()));
  webkit_script_message_reply_return_value(reply, value.get());
}

}  // namespace

// JavaScriptCore takes its options when it starts, so this must run before anything else uses it.
void mark_script_heap_on_one_thread() {
  jsc_options_set_boolean("useConcurrentGC", FALSE);
  jsc_options_set_uint("numberOfGCMarkers", 1);
}

// The signal holds a weak pointer, so the content manager does not keep the bridge alive. It is
// connected before the handler is registered, so no message can arrive unheard.
std::shared_ptr<GtkPageBridge> GtkPageBridge::attach(WebKitWebView* view, WebKitUserContentManager* manager,
                                                     CommandHandler handler) {
  std::shared_ptr<GtkPageBridge> bridge(new GtkPageBridge(view, std::move(handler)));
  const std::string signal = "script-message-with-reply-received::" + std::string(kBridgeHandlerName);
  g_signal_connect_data(
      manager, signal.c_str(), G_CALLBACK(&GtkPageBridge::on_message), new Weak(bridge),
      [](gpointer data, GClosure*) { delete static_cast<Weak*>(data); }, GConnectFlags{});
  webkit_user_content_manager_register_script_message_handler_with_reply(
      manager, std::string(kBridgeHandlerName).c_str(), nullptr);
  return bridge;
}

GtkPageBridge::~GtkPageBridge() { detach(); }

// May run twice, as the destructor calls it again. Setting detached_ makes has_room true, which
// frees blocked emitters to drop their event and return. The wake callbacks run after the lock is
// released, since one that calls try_emit takes the same mutex.
void GtkPageBridge::detach() {
  std::vector<std::function<void()>> waiting;
  {
    std::lock_guard lock(queue_mutex_);
    detached_ = true;
    undelivered_events_ = 0;
    undelivered_bytes_ = 0;
    waiting.swap(waiting_for_room_);
  }
  room_.notify_all();
  for (const auto& wake : waiting) wake();
  view_ = nullptr;
  pending_.clear();
  script_context_.reset();
}

void GtkPageBridge::page_ended() {
  // Events sent to the page that ended need no forgetting: WebKit fails their evaluation, which
  // counts them as delivered.
  pending_.clear();
  script_context_.reset();
}

gboolean GtkPageBridge::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                   gpointer data) {
  auto bridge = static_cast<Weak*>(data)->lock();
  if (!bridge) return FALSE;
  if (!run_catching_panics([&] { bridge->receive(value, reply); }))
    webkit_script_message_reply_return_error_message(reply, std::string(kInternalErrorText).c_str());
  return TRUE;
}

void GtkPageBridge::receive(JSCValue* value, WebKitScriptMessageReply* reply) {
  JSCContext* context = jsc_value_get_context(value);
  if (script_context_.get() != context) script_context_ = GRef<JSCContext>::take_new_ref(context);
  // The handler exists on every page the view shows; only the program's own page may call.
  const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
  if (!uri || !is_page_origin(uri)) {
    reply_with(reply, context, error_envelope("this page may not call the shell"));
    return;
  }
  // Within the project's depth limit or refused unread: a message nested past it would exhaust
  // the stack in any copy or walk of it.
  std::optional<nlohmann::json> message;
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    message = parse_json_text(text);
    g_free(text);
  }
  // The default iterator is never compared: the test below stops at is_object() first.
  const auto cmd = message && message->is_object() ? message->find("cmd") : nlohmann::json::iterator{};
  if (!message || !message->is_object() || cmd == message->end() || !cmd->is_string()) {
    reply_with(reply, context, error_envelope("invalid bridge message"));
    return;
  }
  nlohmann::json args = nlohmann::json::object();
  if (auto it = message->find("args"); it != message->end()) args = std::move(*it);
  // Ids are not reused, so a late answer to a page that has ended finds no entry and cannot reach
  // a newer call.
  const CallId id = next_call_++;
  // These references keep the reply and its context alive after this callback returns, until
  // send_answer uses them.
  pending_.emplace(id, Pending{GRef<JSCContext>::take_new_ref(context), ScriptReplyRef::take_new_ref(reply)});
  BridgeCall call{id, cmd->get<std::string>(), std::move(args), shared_from_this()};
  // Copied because the call is moved into the handler, while the "not found" text still needs the
  // name.
  const std::string command = call.command;
  // An inline command runs right here, on WebKit's callback: its panic stops at this call, which
  // is rejected unless it was answered already (only a call's first answer reaches the page).
  bool handled = false;
  if (!run_catching_panics([&] { handled = handler_ && handler_(std::move(call)); }))
    reject(id, std::string(kInternalErrorText));
  else if (!handled)
    reject(id, "command " + command + " not found");
}

// Call with queue_mutex_ held. The limits are tested before an event is added, so one large
// payload may carry the byte count past its limit.
bool GtkPageBridge::has_room() const {
  // The main thread is the one that delivers: it never waits for itself.
  return detached_ || std::this_thread::get_id() == main_thread_ ||
         (undelivered_events_ < kBackPressureEvents && undelivered_bytes_ < kBackPressureBytes);
}

void GtkPageBridge::emit(const std::string& event, std::string payload_json) {
  {
    std::unique_lock lock(queue_mutex_);
    room_.wait(lock, [&] { return has_room(); });
    if (detached_) return;
    // Counted before the push: the main loop may deliver the event at once, and delivered() would
    // otherwise subtract what was not yet added.
    ++undelivered_events_;
    undelivered_bytes_ += payload_json.size();
  }
  push(Event{event, std::move(payload_json)});
}

// Runs wake once, either right here or later from delivered() or detach(). It reserves nothing:
// another sender may take the room first, so try_emit can still return false afterwards.
void GtkPageBridge::when_room(std::function<void()> wake) {
  {
    std::lock_guard lock(queue_mutex_);
    if (!has_room()) {
      waiting_for_room_.push_back(std::move(wake));
      return;
    }
  }
  wake();
}

// On false the payload is left untouched for another try. After detach the event is dropped and
// true returned, so a caller does not retry forever.
bool GtkPageBridge::try_emit(const std::string& event, std::string& payload_json) {
  {
    std::lock_guard lock(queue_mutex_);
    if (!has_room()) return false;
    if (detached_) return true;
    ++undelivered_events_;
    undelivered_bytes_ += payload_json.size();
  }
  push(Event{event, std::move(payload_json)});
  return true;
}

void GtkPageBridge::delivered(std::size_t events, std::size_t bytes) {
  std::vector<std::function<void()>> waiting;
  {
    std::lock_guard lock(queue_mutex_);
    // detach() has already zeroed the counters, so subtracting here would wrap them around.
    if (detached_) return;
    undelivered_events_ -= events;
    undelivered_bytes_ -= bytes;
    if (undelivered_events_ < kBackPressureEvents && undelivered_bytes_ < kBackPressureBytes)
      waiting.swap(waiting_for_room_);
  }
  room_.notify_all();
  for (const auto& wake : waiting) wake();
}

// The value is spliced in unparsed and must be valid JSON text: 5 gives {"ok":5}.
void GtkPageBridge::resolve(CallId call, std::string value_json) { push(Answer{call, "{\"ok\":" + value_json + "}"}); }

void GtkPageBridge::reject(CallId call, std::string text) { push(Answer{call, error_envelope(text)}); }

void GtkPageBridge::push(Item item) {
  bool schedule = false;
  {
    std::lock_guard lock(queue_mutex_);
    queue_.push_back(std::move(item));
    // One idle source serves many items: three pushes before the loop turns schedule a single
    // drain.
    schedule = !std::exchange(drain_scheduled_, true);
  }
  if (!schedule) return;
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        if (auto bridge = static_cast<Weak*>(data)->lock()) run_catching_panics([&] { bridge->drain(); });
        return G_SOURCE_REMOVE;
      },
      new Weak(weak_from_this()), &delete_boxed<Weak>);
}

void GtkPageBridge::drain() {
  std::deque<Item> items;
  {
    std::lock_guard lock(queue_mutex_);
    items.swap(queue_);
    // Cleared under the same lock as the swap, so an item pushed from now on schedules its own
    // drain instead of being stranded.
    drain_scheduled_ = false;
  }
  std::string batch;
  std::size_t events = 0;
  std::size_t bytes = 0;
  // Neighbouring events share one script, and an answer closes the batch before it to keep the
  // queue's order. Events a and b, an answer, then event c give a script with a and b, the answer,
  // and a script with c.
  for (const Item& item : items) {
    if (const auto* event = std::get_if<Event>(&item)) {
      batch += batch.empty() ? "[" : ",";
      batch += "[" + json_string_text(event->name) + "," + event->payload_json + "]";
      ++events;
      bytes += event->payload_json.size();
    } else {
      send_events(batch, events, bytes);
      send_answer(std::get<Answer>(item));
    }
  }
  send_events(batch, events, bytes);
}

void GtkPageBridge::send_events(std::string& batch, std::size_t& events, std::size_t& bytes) {
  if (batch.empty()) return;
  batch += "]";
  if (view_) {
    struct Sent {
      Weak bridge;
      std::size_t events;
      std::size_t bytes;
    };
    const std::string hook(kEventHook);
    // The guard makes this a no-op on a page where the hook is not defined.
    const std::string script = "window." + hook + " && window." + hook + "(" + batch + ");";
    // Undelivered until the page has run the script (or the view has failed it).
    webkit_web_view_evaluate_javascript(
        view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Sent> sent(static_cast<Sent*>(data));
          GError* error = nullptr;
          const GRef<JSCValue> value(webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error));
          g_clear_error(&error);
          // Runs on success and failure alike; otherwise a failed script would use up the senders'
          // room for good.
          if (auto bridge = sent->bridge.lock()) bridge->delivered(sent->events, sent->bytes);
        },
        new Sent{weak_from_this(), events, bytes});
  } else {
    delivered(events, bytes);
  }
  batch.clear();
  events = 0;
  bytes = 0;
}

void GtkPageBridge::send_answer(const Answer& answer) {
  auto it = pending_.find(answer.call);
  if (it == pending_.end()) return;  // answered already, or the page went away
  reply_with(it->second.reply.get(), it->second.context.get(), answer.envelope_json);
  // Erasing the entry is what makes the first answer the one that counts.
  pending_.erase(it);
}

}  // namespace mirval
