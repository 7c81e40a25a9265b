#pragma once
// One command call from a page, as the shell hands it to command handlers.
//
// Lifetime. The shell owns every call through a std::shared_ptr and hands handlers a reference
// that is valid while the handler runs. A handler that answers later keeps a handle from
// share(); the call then lives as long as the last handle. Nothing else may be kept: no
// reference or pointer outlives the handler.
//
// Threads. name() and args() may be read from any thread. resolve() and reject() may be called
// from any thread; the answer reaches the page from the main thread, so a call made on a worker
// is delivered once the main loop runs. channel() and app() belong to the main thread, and app()
// only while the application exists.
//
// Abandoned calls. When the document that made the call goes away (the view navigates, reloads
// or closes, or the application ends), the shell finishes the page's request with an error and
// forgets the call. Answering it afterwards does nothing, and closed() tells a worker that
// nobody waits any more. Only the first answer counts; later ones do nothing.
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "shell/app.h"
#include "shell/channel.h"

namespace shell {

using base::Result;

class Invocation : public std::enable_shared_from_this<Invocation> {
 public:
  virtual ~Invocation() = default;
  // The command name, compared byte for byte.
  virtual const std::string& name() const = 0;
  // The JSON argument object, or nullptr when the call carried a raw bytes body.
  virtual const nlohmann::json* args() const = 0;
  // Turns a page value (a handle of a channel the calling document created and passed in this
  // call) into a channel to that document, or the reason it is not one.
  virtual Result<ChannelPtr> channel(const nlohmann::json& value) = 0;
  virtual AppHandle& app() = 0;
  // The first answer counts; later ones, and answers to an abandoned call, do nothing.
  virtual void resolve(nlohmann::json value) = 0;
  virtual void reject(nlohmann::json value) = 0;
  // Resolves like resolve(), keeping the order of object keys as given (records that the page
  // sees in the order they are written, e.g. "id", "name", "is_default").
  virtual void resolve_ordered(const nlohmann::ordered_json& value) {
    resolve(nlohmann::json(value));
  }
  // True once the call was answered or abandoned: nobody waits for an answer any more.
  [[nodiscard]] virtual bool closed() const { return false; }

  // A handle that keeps the call for a later answer (every call is owned by a shared_ptr).
  [[nodiscard]] std::shared_ptr<Invocation> share() { return shared_from_this(); }
};

using InvocationPtr = std::shared_ptr<Invocation>;

}  // namespace shell
