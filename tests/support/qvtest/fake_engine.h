#pragma once
// A web engine that records what the shell core asks of it, and a main thread the test drives.
// The test plays the engine's side by calling the core's EngineEvents directly.
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core.h"
#include "engine.h"

namespace qvtest {

namespace engine = shell::engine;

// What became of one intercepted request.
struct Reply {
  std::optional<engine::Response> response;
  std::optional<std::string> failure;  // finished with an error
  bool dropped = false;                // the responder went away unanswered
  int answers = 0;
  std::thread::id thread;

  // The JSON body of the response.
  nlohmann::json json() const {
    return response ? nlohmann::json::parse(response->body, nullptr, false) : nlohmann::json();
  }
  std::string header(std::string_view name) const {
    if (response) {
      for (const auto& [n, v] : response->headers) {
        if (n == name) return v;
      }
    }
    return {};
  }
};

class FakeResponder final : public engine::Responder {
 public:
  explicit FakeResponder(std::shared_ptr<Reply> reply) : reply_(std::move(reply)) {}
  ~FakeResponder() override {
    if (reply_->answers == 0) reply_->dropped = true;
  }
  void respond(engine::Response response) override {
    ++reply_->answers;
    reply_->response = std::move(response);
    reply_->thread = std::this_thread::get_id();
  }
  void fail(std::string_view why) override {
    ++reply_->answers;
    reply_->failure = std::string(why);
    reply_->thread = std::this_thread::get_id();
  }

 private:
  std::shared_ptr<Reply> reply_;
};

class FakeEngine final : public engine::Engine {
 public:
  struct View {
    shell::WindowConfig config;
    std::vector<std::string> loads;
    bool open = true;
    bool maximized = false;
  };

  explicit FakeEngine(engine::EngineEvents& events) : events_(events) {}

  void add_document_start_script(std::string script) override {
    start_scripts.push_back(std::move(script));
  }
  shell::Result<engine::ViewId> create_window(const shell::WindowConfig& config,
                                              std::string_view url) override {
    const engine::ViewId id = next_++;
    views[id] = View{config, {std::string(url)}};
    return id;
  }
  void load(engine::ViewId view, std::string_view url) override {
    views[view].loads.emplace_back(url);
  }
  void load_alternate_html(engine::ViewId view, std::string_view html,
                           std::string_view failed) override {
    alternate.emplace_back(view, std::string(html) + " @ " + std::string(failed));
  }
  void evaluate_script(engine::ViewId view, std::string_view script) override {
    evaluated.emplace_back(view, std::string(script));
  }
  // Takes a message from the posting thread while `takes_now` says so.
  bool deliver_now(engine::ViewId view, std::string_view token,
                   const shell::detail::Delivery& d) override {
    if (!takes_now) return false;
    delivered_now.push_back({view, std::string(token), d});
    return true;
  }
  void set_title(engine::ViewId view, std::string_view title) override {
    views[view].config.title = title;
  }
  bool show(engine::ViewId view) override { return views[view].open; }
  bool unminimize(engine::ViewId view) override { return views[view].open; }
  bool focus(engine::ViewId view) override { return views[view].open; }
  bool toggle_maximize(engine::ViewId view) override {
    if (!views[view].open) return false;
    views[view].maximized = !views[view].maximized;
    return true;
  }
  std::optional<engine::WindowFacts> facts(engine::ViewId view) const override {
    auto it = views.find(view);
    if (it == views.end() || !it->second.open) return std::nullopt;
    engine::WindowFacts f;
    f.title = it->second.config.title;
    f.inner_width = it->second.config.width;
    f.inner_height = it->second.config.height;
    f.maximized = it->second.maximized;
    return f;
  }
  void close(engine::ViewId view) override {
    if (!views[view].open) return;
    views[view].open = false;
    events_.on_window_closed(view);
  }
  void clear_browsing_data(engine::ViewId view) override { cleared.push_back(view); }
  void run() override { ++runs; }
  void quit() override { ++quits; }
  bool network_available() const override { return network; }
  std::string own_origin() const override { return "app://own"; }
  std::string call_endpoint() const override { return "call://endpoint/"; }
  bool calls_by_message() const override { return by_message; }

  std::vector<std::string> start_scripts;
  std::map<engine::ViewId, View> views;
  std::vector<std::pair<engine::ViewId, std::string>> evaluated;
  struct Now {
    engine::ViewId view;
    std::string token;
    shell::detail::Delivery delivery;
  };
  bool takes_now = false;  // what deliver_now answers; the tests post from one thread
  std::vector<Now> delivered_now;
  std::vector<std::pair<engine::ViewId, std::string>> alternate;
  std::vector<engine::ViewId> cleared;
  int runs = 0;
  int quits = 0;
  bool network = true;      // what network_available() answers
  bool by_message = false;  // what calls_by_message() answers

 private:
  engine::EngineEvents& events_;
  engine::ViewId next_ = 1;
};

// The test's main thread: `now` runs a task at once on the thread that made it, else queues it;
// `later` always queues. run() runs what is queued, on the calling thread.
class TestMainThread {
 public:
  shell::detail::MainThread hand_over() {
    return {[this](shell::detail::Task t) {
              if (std::this_thread::get_id() == main_) {
                t();
              } else {
                push(std::move(t));
              }
            },
            [this](shell::detail::Task t) { push(std::move(t)); }};
  }
  // Runs queued tasks (also those they queue) until none is left; answers how many ran.
  int run() {
    int ran = 0;
    for (;;) {
      shell::detail::Task task;
      {
        std::lock_guard lock(mutex_);
        if (tasks_.empty()) return ran;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
      ++ran;
    }
  }
  std::size_t queued() {
    std::lock_guard lock(mutex_);
    return tasks_.size();
  }

 private:
  void push(shell::detail::Task t) {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(t));
  }
  const std::thread::id main_ = std::this_thread::get_id();
  std::mutex mutex_;
  std::deque<shell::detail::Task> tasks_;
};

}  // namespace qvtest
