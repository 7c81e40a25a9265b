#pragma once
#include <memory>
#include <string>

namespace shell {

// A one-way message channel to the page (the document) that created it.
class Channel {
 public:
  virtual ~Channel() = default;
  // Posts one JSON value, already serialised, from any thread. Messages reach the page's
  // handler in the order posted. False when the page can no longer be reached (the document
  // that created the channel is gone); the message is then dropped.
  [[nodiscard]] virtual bool post(std::string json) = 0;
};

using ChannelPtr = std::shared_ptr<Channel>;

}  // namespace shell
