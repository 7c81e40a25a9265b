#pragma once
// Program → page messages. Channels post from any thread into one queue; the main thread drains it
// and hands each document its messages with one delivery per run of messages for it. An engine
// with a road that needs no main thread takes a message straight from the posting thread
// instead, while nothing for its document waits in the queue. A channel
// belongs to the document that created it: once its view has committed another document (or is
// gone), posts fail and queued messages are dropped.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "protocol.h"
#include "shell/channel.h"

namespace shell::detail {

class ChannelHub : public std::enable_shared_from_this<ChannelHub> {
 public:
  // Hands `batch` (in the order posted) to the current document of `view`, whose bridge knows
  // itself by `token`; main thread.
  using Deliver =
      std::function<void(std::uint64_t view, std::string_view token, std::vector<Delivery> batch)>;
  // Runs the drain on the main thread, later.
  using Schedule = std::function<void(std::function<void()> task)>;
  // Hands one message to the current document of `view` from the posting thread, with the
  // hub's lock held, when nothing for that document is queued ahead of it; false when it cannot
  // now (the message is then queued for `deliver`). Must not block or call the hub.
  using DeliverNow =
      std::function<bool(std::uint64_t view, std::string_view token, const Delivery& delivery)>;

  struct Private {};
  static std::shared_ptr<ChannelHub> create(Deliver deliver, Schedule schedule,
                                            DeliverNow deliver_now = {}) {
    return std::make_shared<ChannelHub>(Private{}, std::move(deliver), std::move(schedule),
                                        std::move(deliver_now));
  }
  ChannelHub(Private, Deliver deliver, Schedule schedule, DeliverNow deliver_now);

  // Main thread only.
  void add_view(std::uint64_t view);
  void remove_view(std::uint64_t view);
  // The view committed a new document: channels of the old one are closed.
  void new_document(std::uint64_t view);
  // The current document of `view` (0 when the view is unknown).
  std::uint64_t document(std::uint64_t view) const;
  // Drops every view; later posts fail. Called when the application goes away.
  void close();

  // A channel to the document `document` of `view`, named by the page's handle.
  ChannelPtr channel(std::uint64_t view, std::uint64_t document, ChannelHandle handle);

  // Any thread. False when the document is gone or `json` is not valid JSON.
  bool post(std::uint64_t view, std::uint64_t document, const std::string& token,
            std::uint64_t channel, std::uint64_t& next_index, std::string json);

 private:
  struct Item {
    std::uint64_t view;
    std::uint64_t document;
    std::string token;
    Delivery delivery;
  };
  void schedule_locked();
  void drain();

  const Deliver deliver_;
  const Schedule schedule_;
  const DeliverNow deliver_now_;
  mutable std::mutex mutex_;
  std::unordered_map<std::uint64_t, std::uint64_t> documents_;  // view → document; mutex_
  std::vector<Item> queue_;                                     // guarded by mutex_
  bool scheduled_ = false;                                      // guarded by mutex_
};

}  // namespace shell::detail
