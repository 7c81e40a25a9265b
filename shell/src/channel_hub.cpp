#include "channel_hub.h"

#include <algorithm>

namespace shell::detail {
namespace {

class HubChannel final : public Channel {
 public:
  HubChannel(std::weak_ptr<ChannelHub> hub, std::uint64_t view, std::uint64_t document,
             ChannelHandle handle)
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
  ChannelHandle handle_;
  std::uint64_t next_index_ = 0;  // guarded by the hub's mutex
};

}  // namespace

ChannelHub::ChannelHub(Private, Deliver deliver, Schedule schedule, DeliverNow deliver_now)
    : deliver_(std::move(deliver)),
      schedule_(std::move(schedule)),
      deliver_now_(std::move(deliver_now)) {}

void ChannelHub::add_view(std::uint64_t view) {
  std::lock_guard lock(mutex_);
  documents_.emplace(view, 1);
}

void ChannelHub::remove_view(std::uint64_t view) {
  std::lock_guard lock(mutex_);
  documents_.erase(view);
}

void ChannelHub::new_document(std::uint64_t view) {
  std::lock_guard lock(mutex_);
  if (auto it = documents_.find(view); it != documents_.end()) ++it->second;
}

std::uint64_t ChannelHub::document(std::uint64_t view) const {
  std::lock_guard lock(mutex_);
  auto it = documents_.find(view);
  return it == documents_.end() ? 0 : it->second;
}

void ChannelHub::close() {
  std::lock_guard lock(mutex_);
  documents_.clear();
  queue_.clear();
}

ChannelPtr ChannelHub::channel(std::uint64_t view, std::uint64_t document, ChannelHandle handle) {
  return std::make_shared<HubChannel>(weak_from_this(), view, document, std::move(handle));
}

bool ChannelHub::post(std::uint64_t view, std::uint64_t document, const std::string& token,
                      std::uint64_t channel, std::uint64_t& next_index, std::string json) {
  // The text reaches the page as it is (written into a script, or read as JSON): only JSON may
  // pass.
  if (!is_json(json)) return false;
  std::lock_guard lock(mutex_);
  auto it = documents_.find(view);
  if (it == documents_.end() || it->second != document) return false;
  Delivery delivery{channel, next_index++, std::move(json)};
  // Straight on while the queue holds nothing for this document: what is queued must not be
  // overtaken more than the bridge's ordering has to mend. Under the lock, so that close()
  // waits for a hand-over under way and none starts after it.
  const bool queued_ahead = std::ranges::any_of(
      queue_, [&](const Item& item) { return item.view == view && item.document == document; });
  if (!queued_ahead && deliver_now_ && deliver_now_(view, token, delivery)) return true;
  queue_.push_back(Item{view, document, token, std::move(delivery)});
  schedule_locked();
  return true;
}

void ChannelHub::schedule_locked() {
  if (scheduled_) return;
  scheduled_ = true;
  // The task keeps the hub alive until it has run.
  schedule_([self = shared_from_this()] { self->drain(); });
}

void ChannelHub::drain() {
  std::vector<Item> items;
  {
    std::lock_guard lock(mutex_);
    items.swap(queue_);
    scheduled_ = false;
  }
  std::size_t i = 0;
  while (i < items.size()) {
    // One delivery per run of messages for the same document.
    std::size_t j = i + 1;
    while (j < items.size() && items[j].view == items[i].view &&
           items[j].document == items[i].document && items[j].token == items[i].token) {
      ++j;
    }
    bool current = false;
    {
      std::lock_guard lock(mutex_);
      auto it = documents_.find(items[i].view);
      current = it != documents_.end() && it->second == items[i].document;
    }
    if (current) {
      std::vector<Delivery> batch;
      batch.reserve(j - i);
      for (std::size_t k = i; k < j; ++k) batch.push_back(std::move(items[k].delivery));
      deliver_(items[i].view, items[i].token, std::move(batch));
    }
    i = j;
  }
}

}  // namespace shell::detail
