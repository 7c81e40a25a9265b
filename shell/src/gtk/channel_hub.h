#pragma once
// Program → page messages. Channels post from any thread into one queue; the main loop drains it
// and hands each document its messages with one script evaluation per batch. A channel belongs to
// the document that created it: once its view has committed another document, posts fail and
// queued messages are dropped.
#include <webkit2/webkit2.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "../protocol.h"
#include "shell/channel.h"

namespace shell::gtk {

class ChannelHub : public std::enable_shared_from_this<ChannelHub> {
 public:
  struct Private {};
  static std::shared_ptr<ChannelHub> create() { return std::make_shared<ChannelHub>(Private{}); }
  explicit ChannelHub(Private);
  ~ChannelHub();

  // Main thread only.
  std::uint64_t add_view(WebKitWebView* view);
  void remove_view(std::uint64_t view);
  // The view committed a new document: channels of the old one are closed.
  void new_document(std::uint64_t view);
  // The current document of `view` (0 when the view is unknown).
  std::uint64_t document(std::uint64_t view) const;
  // Drops every view; later posts fail. Called when the application goes away.
  void close();

  // A channel to the document `document` of `view`, named by the page's handle.
  ChannelPtr channel(std::uint64_t view, std::uint64_t document, detail::ChannelHandle handle);

  // Any thread. False when the document is gone or `json` is not valid JSON.
  bool post(std::uint64_t view, std::uint64_t document, const std::string& token,
            std::uint64_t channel, std::uint64_t& next_index, std::string json);

 private:
  struct Item {
    std::uint64_t view;
    std::uint64_t document;
    std::string token;
    detail::Delivery delivery;
  };
  struct ViewEntry {
    WebKitWebView* view;  // main thread reads it; owned by the window
    std::uint64_t document;
  };
  void schedule_locked();
  static gboolean drain_source(gpointer self);
  void drain();

  GMainContext* context_;
  mutable std::mutex mutex_;
  std::unordered_map<std::uint64_t, ViewEntry> views_;  // guarded by mutex_
  std::vector<Item> queue_;                             // guarded by mutex_
  bool scheduled_ = false;                              // guarded by mutex_
  std::uint64_t next_view_ = 1;                         // guarded by mutex_
};

}  // namespace shell::gtk
