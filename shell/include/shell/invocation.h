#pragma once
// One command call from a page, as the shell hands it to command handlers.
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "shell/app.h"
#include "shell/channel.h"

namespace shell {

using base::Result;

class Invocation {
 public:
  virtual ~Invocation() = default;
  // The command name, compared byte for byte.
  virtual const std::string& name() const = 0;
  // The JSON argument object, or nullptr when the call carried a raw bytes body.
  virtual const nlohmann::json* args() const = 0;
  // Turns a page value (a channel handle the calling page created) into a channel to that page,
  // or the reason it is not one.
  virtual Result<ChannelPtr> channel(const nlohmann::json& value) = 0;
  virtual AppHandle& app() = 0;
  // Exactly one of these is called, once.
  virtual void resolve(nlohmann::json value) = 0;
  virtual void reject(nlohmann::json value) = 0;
  // Resolves like resolve(), keeping the order of object keys as given (records that the page
  // sees in the order they are written, e.g. "id", "name", "is_default").
  virtual void resolve_ordered(const nlohmann::ordered_json& value) {
    resolve(nlohmann::json(value));
  }
};

}  // namespace shell
