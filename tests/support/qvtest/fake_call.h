#pragma once
// A command call as the shell hands it to handlers, recording its answers. Channel handles are
// strings "channel:<n>"; anything else is refused the way the shell's decoding would. Make it
// with std::make_shared when the code under test keeps it for a later answer (share()).
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "qvtest/fake_channel.h"
#include "shell/invocation.h"

namespace qvtest {

class FakeCall : public shell::Invocation {
 public:
  using Json = nlohmann::json;
  // `args` absent stands for a raw bytes body. A decoded channel is `channel` when given, else a
  // new FakeChannel.
  FakeCall(std::string name, std::optional<Json> args, shell::AppHandle& app,
           std::shared_ptr<FakeChannel> channel = nullptr)
      : name_(std::move(name)), args_(std::move(args)), app_(app), channel_(std::move(channel)) {}
  FakeCall(const FakeCall& other)
      : shell::Invocation(),
        name_(other.name_),
        args_(other.args_),
        app_(other.app_),
        channel_(other.channel_),
        channel_decodes(other.channel_decodes),
        answers(other.answers),
        resolved(other.resolved),
        rejected(other.rejected),
        resolved_text(other.resolved_text),
        thread(other.thread) {}

  const std::string& name() const override { return name_; }
  const Json* args() const override { return args_ ? &*args_ : nullptr; }
  shell::Result<shell::ChannelPtr> channel(const Json& value) override {
    ++channel_decodes;
    if (value.is_string() && value.get<std::string>().starts_with("channel:")) {
      if (channel_) return channel_;
      return std::make_shared<FakeChannel>();
    }
    return base::fail("not a channel handle: " + value.dump());
  }
  shell::AppHandle& app() override { return app_; }
  void resolve(Json value) override { answer(&resolved, std::move(value)); }
  void reject(Json value) override { answer(&rejected, std::move(value)); }
  // The text the page receives, with the keys in the order they were written.
  void resolve_ordered(const nlohmann::ordered_json& value) override {
    {
      std::lock_guard lock(mutex_);
      resolved_text = value.dump();
    }
    resolve(Json(value));
  }

  bool answered() const {
    std::lock_guard lock(mutex_);
    return answers > 0;
  }
  bool ok() const {
    std::lock_guard lock(mutex_);
    return resolved.has_value();
  }
  // The answer, resolved or rejected.
  Json value() const {
    std::lock_guard lock(mutex_);
    return resolved ? *resolved : rejected.value_or(Json());
  }

 private:
  void answer(std::optional<Json>* slot, Json value) {
    std::lock_guard lock(mutex_);
    ++answers;
    *slot = std::move(value);
    thread = std::this_thread::get_id();
  }

  std::string name_;
  std::optional<Json> args_;
  shell::AppHandle& app_;
  std::shared_ptr<FakeChannel> channel_;
  mutable std::mutex mutex_;

 public:
  int channel_decodes = 0;
  int answers = 0;  // guarded by mutex_ while a worker may answer
  std::optional<Json> resolved;
  std::optional<Json> rejected;
  std::optional<std::string> resolved_text;
  std::thread::id thread;
};

}  // namespace qvtest
