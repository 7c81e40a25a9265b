/*
 * Turns posts from any thread into scripts evaluated on the default main context. A HubChannel
 * holds the hub weakly and hands its view, document and running index to post, which checks the
 * document and queues the message under the mutex. The first message queued attaches a one-shot
 * source, whose drain takes the whole queue and checks each document again. A per-view counter
 * tells documents apart, so raising it outdates channels and queued messages alike.
 */
#include "channel_hub.h"

#include <nlohmann/json.hpp>

namespace shell::gtk {
namespace {

class HubChannel final : public Channel {
 public:
  HubChannel(std::weak_ptr<ChannelHub> hub, std::uint64_t view, std::uint64_t document,
             detail::ChannelHandle handle)
      : hub_(std::move(hub)), view_(view), document_(document), handle_(std::move(handle)) {}

  bool post(std::string json) override {
    auto hub = hub_.lock();
    return hub &&
           hub->post(view_, document_, handle_.token, handle_.id, next_index_, std::move(json));
  }

 private:
  std::weak_ptr<ChannelHub> hub_;
  std::uint64_t view_;
  std::uint64_t document_;
  detail::ChannelHandle handle_;
  std::uint64_t next_index_ = 0;  // guarded by the hub's mutex
};

}  // namespace

ChannelHub::ChannelHub(Private) : context_(g_main_context_ref(g_main_context_default())) {}

ChannelHub::~ChannelHub() {
  g_main_context_unref(context_);
}

std::uint64_t ChannelHub::add_view(WebKitWebView* view) {
  std::lock_guard lock(mutex_);
  const std::uint64_t id = next_view_++;
  // Documents count from 1, which leaves 0 free as the answer for an unknown view.
  views_.emplace(id, ViewEntry{view, 1});
  return id;
}

void ChannelHub::remove_view(std::uint64_t view) {
  std::lock_guard lock(mutex_);
  views_.erase(view);
}

void ChannelHub::new_document(std::uint64_t view) {
  std::lock_guard lock(mutex_);
  if (auto it = views_.find(view); it != views_.end()) ++it->second.document;
}

std::uint64_t ChannelHub::document(std::uint64_t view) const {
  std::lock_guard lock(mutex_);
  auto it = views_.find(view);
  return it == views_.end() ? 0 : it->second.document;
}

void ChannelHub::close() {
  std::lock_guard lock(mutex_);
  views_.clear();
  // A source already attached still runs after this; it finds the queue empty and evaluates
  // nothing.
  queue_.clear();
}

ChannelPtr ChannelHub::channel(std::uint64_t view, std::uint64_t document,
                               detail::ChannelHandle handle) {
  return std::make_shared<HubChannel>(weak_from_this(), view, document, std::move(handle));
}

bool ChannelHub::post(std::uint64_t view, std::uint64_t document, const std::string& token,
                      std::uint64_t channel, std::uint64_t& next_index, std::string json) {
  // The text is put into a script as it is: only JSON may pass.
  if (!nlohmann::json::accept(json)) return false;
  std::lock_guard lock(mutex_);
  auto it = views_.find(view);
  if (it == views_.end() || it->second.document != document) return false;
  // The index is taken under the lock that orders the queue, so a channel's indexes rise in queue
  // order even with several posting threads, and a refused post uses none up.
  queue_.push_back(
      Item{view, document, token, detail::Delivery{channel, next_index++, std::move(json)}});
  schedule_locked();
  return true;
}

void ChannelHub::schedule_locked() {
  if (scheduled_) return;
  scheduled_ = true;
  // The source keeps the hub alive until it has run.
  auto keep = std::make_unique<std::shared_ptr<ChannelHub>>(shared_from_this());
  GSource* source = g_idle_source_new();
  // Idle sources start at a lower priority, where busy default-priority sources could hold
  // messages back.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, &ChannelHub::drain_source, keep.release(), [](gpointer p) {
    std::unique_ptr<std::shared_ptr<ChannelHub>>(static_cast<std::shared_ptr<ChannelHub>*>(p));
  });
  g_source_attach(source, context_);
  g_source_unref(source);
}

gboolean ChannelHub::drain_source(gpointer self) {
  (*static_cast<std::shared_ptr<ChannelHub>*>(self))->drain();
  return G_SOURCE_REMOVE;
}

void ChannelHub::drain() {
  std::vector<Item> items;
  {
    std::lock_guard lock(mutex_);
    // Swapping the queue and clearing the flag under one lock puts a racing post either in this
    // batch or behind a new source, so none is stranded.
    items.swap(queue_);
    scheduled_ = false;
  }
  std::size_t i = 0;
  while (i < items.size()) {
    // One script per run of messages for the same document.
    std::size_t j = i + 1;
    // Only neighbours are joined, which keeps the posting order: documents A, A, B, A give three
    // scripts of 2, 1 and 1 messages.
    while (j < items.size() && items[j].view == items[i].view &&
           items[j].document == items[i].document && items[j].token == items[i].token) {
      ++j;
    }
    WebKitWebView* target = nullptr;
    {
      // The lock ends before the script is evaluated, so posting threads do not wait for the
      // engine.
      std::lock_guard lock(mutex_);
      auto it = views_.find(items[i].view);
      if (it != views_.end() && it->second.document == items[i].document) target = it->second.view;
    }
    if (target != nullptr) {
      std::vector<detail::Delivery> batch;
      batch.reserve(j - i);
      for (std::size_t k = i; k < j; ++k) batch.push_back(std::move(items[k].delivery));
      const std::string script = detail::delivery_script(items[i].token, batch);
      webkit_web_view_evaluate_javascript(target, script.data(), static_cast<gssize>(script.size()),
                                          nullptr, nullptr, nullptr, nullptr, nullptr);
    }
    i = j;
  }
}

}  // namespace shell::gtk
