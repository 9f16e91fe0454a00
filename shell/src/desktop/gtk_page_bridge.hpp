#pragma once

#include <webkit2/webkit2.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/page_bridge.hpp"
#include "desktop/gobject_ref.hpp"

namespace mirval {

// One invoke of the page, as the bridge hands it on. The answer goes through `bridge`.
struct BridgeCall {
  CallId id = 0;
  std::string command;
  nlohmann::json args;
  std::shared_ptr<PageBridge> bridge;
};

// Runs or starts the command; false when no command has that name (the bridge then refuses it).
// A handler that throws has its call rejected with kInternalErrorText after the panic is reported.
using CommandHandler = std::function<bool(BridgeCall call)>;

// Once, before the first web view: the shell's own script heap holds only the bridge's message
// values, a few kilobytes, yet JSC marks it with a concurrent collector and a helper a core,
// started afresh for each collection (every half minute while the page polls). One collector
// thread marking alone does it.
void mark_script_heap_on_one_thread();

// Owns one reference to a script message's reply; unrefs it when it goes.
class ScriptReplyRef {
 public:
  static ScriptReplyRef take_new_ref(WebKitScriptMessageReply* borrowed) {
    return ScriptReplyRef(webkit_script_message_reply_ref(borrowed));
  }
  ScriptReplyRef(ScriptReplyRef&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
  ScriptReplyRef& operator=(ScriptReplyRef&&) = delete;
  ScriptReplyRef(const ScriptReplyRef&) = delete;
  ~ScriptReplyRef() {
    if (ptr_) webkit_script_message_reply_unref(ptr_);
  }
  WebKitScriptMessageReply* get() const { return ptr_; }

 private:
  explicit ScriptReplyRef(WebKitScriptMessageReply* adopted) : ptr_(adopted) {}
  WebKitScriptMessageReply* ptr_;
};

// The page bridge on WebKitGTK: invokes arrive through a script message handler with reply;
// answers and events from any thread go through one FIFO queue to the main thread, where
// queued events leave in one script evaluation ahead of the answer that follows them.
// Events the page has not yet run (queued, or sent and not yet evaluated) are bounded: past
// either limit (kBackPressureEvents, kBackPressureBytes) an emit off the main thread waits until the page has taken
// some, so a fast stream is read only as fast as the page keeps up. Answers never wait; a detached bridge lets every
// waiting emit go at once (its event is dropped).
class GtkPageBridge final : public PageBridge, public std::enable_shared_from_this<GtkPageBridge> {
 public:
  // Main thread. `manager` must be the view's own user content manager.
  static std::shared_ptr<GtkPageBridge> attach(WebKitWebView* view, WebKitUserContentManager* manager,
                                               CommandHandler handler);
  ~GtkPageBridge() override;

  void emit(const std::string& event, std::string payload_json) override;
  bool try_emit(const std::string& event, std::string& payload_json) override;
  void when_room(std::function<void()> wake) override;
  void resolve(CallId call, std::string value_json) override;
  void reject(CallId call, std::string text) override;

  // Main thread: the view is going away; later answers and events are dropped.
  void detach();
  // Main thread: the page's web process ended. The calls it made are let go of (their answers
  // are dropped); events go on to the page the view shows next.
  void page_ended();

 private:
  struct Event {
    std::string name;
    std::string payload_json;
  };
  struct Answer {
    CallId call;
    std::string envelope_json;
  };
  using Item = std::variant<Event, Answer>;

  GtkPageBridge(WebKitWebView* view, CommandHandler handler) : view_(view), handler_(std::move(handler)) {}
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data);
  void receive(JSCValue* value, WebKitScriptMessageReply* reply);
  void push(Item item);
  // Under queue_mutex_: whether an event may go now from this thread.
  bool has_room() const;
  void drain();
  // Sends the batch of `events` events, `bytes` of them counted as undelivered until evaluated.
  void send_events(std::string& batch, std::size_t& events, std::size_t& bytes);
  void delivered(std::size_t events, std::size_t bytes);
  void send_answer(const Answer& answer);

  // Main thread only.
  WebKitWebView* view_;
  CommandHandler handler_;
  // A call not answered yet: its reply and the script context the answer is made in, both held
  // until the answer goes or the bridge lets go of the call.
  struct Pending {
    GRef<JSCContext> context;
    ScriptReplyRef reply;  // released before the context, in which it was made
  };
  std::unordered_map<CallId, Pending> pending_;
  CallId next_call_ = 1;
  // The script context the page's messages arrive in. WebKit makes a new one, global object and
  // all, for a message that finds none alive; held here, every call of the page shares one, and
  // the polls a second do not keep the shell's script heap collecting.
  GRef<JSCContext> script_context_;

  std::mutex queue_mutex_;
  std::deque<Item> queue_;
  bool drain_scheduled_ = false;
  // Under queue_mutex_: the events emitted and not yet run by the page, and their size.
  std::condition_variable room_;
  std::size_t undelivered_events_ = 0;
  std::size_t undelivered_bytes_ = 0;
  bool detached_ = false;
  std::vector<std::function<void()>> waiting_for_room_;  // the wakes of when_room
  std::thread::id main_thread_ = std::this_thread::get_id();
};

}  // namespace mirval
