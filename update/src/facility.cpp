#include "update/facility.h"

#include <atomic>
#include <cstdio>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>

#include "settings.h"
#include "shell/main_thread.h"
#include "update/texts.h"

namespace update {
namespace {

using Json = nlohmann::json;

// Worker threads of the facility. Each is joined when it has finished (at the next start) or
// when the facility goes away, after its stop token was set.
class Workers {
 public:
  ~Workers() {
    std::lock_guard lock(mutex_);
    for (auto& w : workers_) w.thread.request_stop();
    workers_.clear();  // joins
  }
  // False when no thread could be created.
  bool start(std::function<void(std::stop_token)> body) {
    std::lock_guard lock(mutex_);
    workers_.remove_if([](const Worker& w) { return w.done->load(); });
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
      workers_.push_back(Worker{std::jthread([body = std::move(body), done](std::stop_token stop) {
                                  body(stop);
                                  done->store(true);
                                }),
                                done});
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }

 private:
  struct Worker {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mutex_;
  std::list<Worker> workers_;  // guarded by mutex_
};

// What a worker hands back to the main thread.
struct Answer {
  Result<nlohmann::ordered_json> value;
  std::optional<PlatformInstaller::After> then;
};

struct Shared {
  Shared(FacilityParts parts)
      : updater(std::move(parts.config), std::move(parts.http)),
        installer(std::move(parts.installer)),
        post(std::move(parts.post)),
        finish(std::move(parts.finish)) {}

  Updater updater;
  std::shared_ptr<PlatformInstaller> installer;
  MainPost post;
  std::function<void(shell::AppHandle&, PlatformInstaller::After)> finish;
  shell::AppHandle* app = nullptr;  // set by the facility's init, on the main thread
  std::atomic<bool> installing{false};
  Workers workers;  // last: its threads end before the members above go away
};

std::string invalid(std::string_view command, std::string_view key, std::string_view why) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(why);
}

// The value of `key`, or nullptr when absent or null.
const Json* arg(const shell::Invocation& call, std::string_view key) {
  const Json* args = call.args();
  if (!args || !args->is_object()) return nullptr;
  const auto it = args->find(key);
  return it == args->end() || it->is_null() ? nullptr : &*it;
}

bool is_token_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

Result<void> check_header(const std::string& name, const std::string& value) {
  if (name.empty() || !std::all_of(name.begin(), name.end(), is_token_char)) {
    return base::fail("invalid header name `" + name + "`");
  }
  // A line break would start another header or end the request head.
  if (value.find_first_of("\r\n", 0) != std::string::npos ||
      value.find('\0') != std::string::npos) {
    return base::fail("invalid value for header `" + name + "`");
  }
  return {};
}

// `headers`: an object of names to texts, or an array of [name, text] pairs.
Result<Headers> decode_headers(const shell::Invocation& call) {
  Headers out;
  const Json* h = arg(call, "headers");
  if (!h) return out;
  const auto bad = [&](std::string_view why) {
    return base::fail(invalid(call.name(), "headers", why));
  };
  if (h->is_object()) {
    for (const auto& [name, value] : h->items()) {
      if (!value.is_string()) return bad("header values must be strings");
      out.emplace_back(name, value.get<std::string>());
    }
  } else if (h->is_array()) {
    for (const auto& pair : *h) {
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
        return bad("expected [name, value] pairs of strings");
      }
      out.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
    }
  } else {
    return bad("expected an object or an array of pairs");
  }
  for (const auto& [name, value] : out) {
    if (auto ok = check_header(name, value); !ok) return bad(ok.error());
  }
  return out;
}

// `timeout`: whole milliseconds for the whole transfer, at most a day. 0 means the same as no
// value: no time-out of the page's own, the updater's default bound applies.
Result<std::optional<std::chrono::milliseconds>> decode_timeout(const shell::Invocation& call) {
  const Json* t = arg(call, "timeout");
  if (!t) return std::nullopt;
  // Compared in the number's own kind: nothing is converted before it is known to fit.
  const auto max = static_cast<std::uint64_t>(kMaxTimeout.count());
  bool in_range = false;
  if (t->is_number_unsigned()) {
    in_range = t->get<std::uint64_t>() <= max;
  } else if (t->is_number_integer()) {
    const auto v = t->get<std::int64_t>();
    in_range = v >= 0 && static_cast<std::uint64_t>(v) <= max;
  }
  if (!in_range) {
    return base::fail(
        invalid(call.name(), "timeout",
                "expected a whole number of milliseconds from 0 to " + std::to_string(max)));
  }
  const auto ms = std::chrono::milliseconds(t->get<std::int64_t>());
  if (ms.count() == 0) return std::nullopt;
  return ms;
}

Result<std::optional<std::string>> decode_text(const shell::Invocation& call,
                                               std::string_view key) {
  const Json* v = arg(call, key);
  if (!v) return std::nullopt;
  if (!v->is_string()) return base::fail(invalid(call.name(), key, "expected a string"));
  return v->get<std::string>();
}

Result<Rid> decode_rid(const shell::Invocation& call, std::string_view key) {
  const Json* v = arg(call, key);
  if (!v) return base::fail(invalid(call.name(), key, "missing"));
  if (!v->is_number_integer() || v->get<std::int64_t>() < 0 ||
      v->get<std::int64_t>() > std::numeric_limits<Rid>::max()) {
    return base::fail(invalid(call.name(), key, "expected a resource id"));
  }
  return static_cast<Rid>(v->get<std::int64_t>());
}

Result<CheckOptions> decode_check(const shell::Invocation& call) {
  CheckOptions o;
  auto headers = decode_headers(call);
  if (!headers) return base::fail(headers.error());
  o.headers = std::move(*headers);
  auto timeout = decode_timeout(call);
  if (!timeout) return base::fail(timeout.error());
  o.timeout = *timeout;
  auto proxy = decode_text(call, "proxy");
  if (!proxy) return base::fail(proxy.error());
  o.proxy = std::move(*proxy);
  auto target = decode_text(call, "target");
  if (!target) return base::fail(target.error());
  o.target = std::move(*target);
  if (const Json* d = arg(call, "allowDowngrades")) {
    if (!d->is_boolean())
      return base::fail(invalid(call.name(), "allowDowngrades", "expected a boolean"));
    o.allow_downgrades = d->get<bool>();
  }
  return o;
}

struct DownloadCall {
  Rid rid = 0;
  DownloadOptions options;
  shell::ChannelPtr channel;  // may be null: no progress wanted
};

Result<DownloadCall> decode_download(shell::Invocation& call) {
  DownloadCall d;
  auto rid = decode_rid(call, "rid");
  if (!rid) return base::fail(rid.error());
  d.rid = *rid;
  auto headers = decode_headers(call);
  if (!headers) return base::fail(headers.error());
  d.options.headers = std::move(*headers);
  auto timeout = decode_timeout(call);
  if (!timeout) return base::fail(timeout.error());
  d.options.timeout = *timeout;
  if (const Json* ch = arg(call, "onEvent")) {
    auto channel = call.channel(*ch);
    if (!channel) return base::fail(invalid(call.name(), "onEvent", channel.error()));
    d.channel = std::move(*channel);
  }
  return d;
}

EventSink channel_sink(shell::ChannelPtr channel) {
  if (!channel) return {};
  // A page that went away loses its progress messages; the download goes on.
  return [channel = std::move(channel)](std::string json) { (void)channel->post(std::move(json)); };
}

// Installs the package `bytes_rid` for the update `update_rid`; one install at a time.
Answer install(Shared& s, Rid update_rid, Rid bytes_rid) {
  auto up = s.updater.update(update_rid);
  if (!up) return {base::fail(up.error()), {}};
  auto package = s.updater.package(bytes_rid);
  if (!package) return {base::fail(package.error()), {}};
  if (s.installing.exchange(true)) {
    return {base::fail(std::string(text::kInstallFailed) + "another install is running"), {}};
  }
  auto then = s.installer->install((*package)->file(), (*up)->version);
  s.installing.store(false);
  if (!then) return {base::fail(then.error()), {}};
  return {nlohmann::ordered_json(nullptr), *then};
}

// Runs `work` on a worker and answers `call` with its result on the main thread.
void run_async(const std::shared_ptr<Shared>& shared, shell::Invocation& call,
               std::function<Answer(Shared&, std::stop_token)> work) {
  std::weak_ptr<Shared> weak = shared;
  Shared* s = shared.get();
  // The call may outlive the page that made it; answering it then does nothing.
  std::shared_ptr<shell::Invocation> target = call.share();
  const bool started =
      s->workers.start([s, weak, target, work = std::move(work)](std::stop_token stop) {
        auto answer = std::make_shared<Answer>(work(*s, stop));
        s->post([weak, target, answer] {
          const auto alive = weak.lock();
          if (!alive) return;  // the application is going away; nobody is waiting any more
          if (!answer->value) {
            target->reject(answer->value.error());
            return;
          }
          target->resolve_ordered(*answer->value);
          if (answer->then && alive->app) {
            if (alive->finish) {
              alive->finish(*alive->app, *answer->then);
            } else if (*answer->then == PlatformInstaller::After::kRestart) {
              // The install is done; if the new version cannot be started this one goes on.
              if (auto restarted = alive->app->restart(); !restarted)
                std::fprintf(stderr, "%s\n", restarted.error().c_str());
            } else {
              alive->app->exit(0);
            }
          }
        });
      });
  if (!started) call.reject("failed to spawn thread");
}

}  // namespace

shell::Facility make_updater_facility(FacilityParts parts) {
  auto shared = std::make_shared<Shared>(std::move(parts));
  shell::Facility f;
  f.name = "updater";
  f.init = [weak = std::weak_ptr<Shared>(shared)](shell::AppHandle& app) {
    if (auto s = weak.lock()) s->app = &app;
  };

  f.commands.emplace_back(kCheck, [shared](shell::Invocation& call) {
    auto options = decode_check(call);
    if (!options) {
      call.reject(options.error());
      return true;
    }
    run_async(shared, call, [o = std::move(*options)](Shared& s, std::stop_token stop) {
      return Answer{s.updater.check(o, stop), {}};
    });
    return true;
  });

  f.commands.emplace_back(kDownload, [shared](shell::Invocation& call) {
    auto d = decode_download(call);
    if (!d) {
      call.reject(d.error());
      return true;
    }
    run_async(shared, call, [d = std::move(*d)](Shared& s, std::stop_token stop) -> Answer {
      auto rid = s.updater.download(d.rid, d.options, channel_sink(d.channel), stop);
      if (!rid) return {base::fail(rid.error()), {}};
      return {nlohmann::ordered_json(*rid), {}};
    });
    return true;
  });

  f.commands.emplace_back(kInstall, [shared](shell::Invocation& call) {
    auto update_rid = decode_rid(call, "updateRid");
    auto bytes_rid = update_rid ? decode_rid(call, "bytesRid") : Result<Rid>(0);
    if (!update_rid || !bytes_rid) {
      call.reject(!update_rid ? update_rid.error() : bytes_rid.error());
      return true;
    }
    run_async(shared, call, [u = *update_rid, b = *bytes_rid](Shared& s, std::stop_token) {
      return install(s, u, b);
    });
    return true;
  });

  // Answers null whether or not the handle was held, so that closing twice is harmless.
  f.commands.emplace_back(kCloseResource, [shared](shell::Invocation& call) {
    auto rid = decode_rid(call, "rid");
    if (!rid) {
      call.reject(rid.error());
      return true;
    }
    (void)shared->updater.drop(*rid);
    call.resolve_ordered(nullptr);
    return true;
  });

  f.commands.emplace_back(kDownloadAndInstall, [shared](shell::Invocation& call) {
    auto d = decode_download(call);
    if (!d) {
      call.reject(d.error());
      return true;
    }
    run_async(shared, call, [d = std::move(*d)](Shared& s, std::stop_token stop) -> Answer {
      auto bytes_rid = s.updater.download(d.rid, d.options, channel_sink(d.channel), stop);
      if (!bytes_rid) return {base::fail(bytes_rid.error()), {}};
      auto answer = install(s, d.rid, *bytes_rid);
      if (!answer.value) s.updater.drop(*bytes_rid);
      return answer;
    });
    return true;
  });
  return f;
}

shell::Facility updater_facility(std::string endpoint, std::string public_key) {
  FacilityParts parts;
  parts.config.build = {quorvane::settings::kVersion, std::string(os_name()), "x86_64",
                        quorvane::settings::kBundleType};
  if (parts.config.build.bundle_type.empty()) parts.config.build.bundle_type = "unknown";
  parts.config.endpoint = std::move(endpoint);
  parts.config.public_key = public_key.empty() ? std::string(quorvane::settings::kUpdatePublicKey)
                                               : std::move(public_key);
  parts.http = make_http_client();
  parts.installer = make_platform_installer();
  parts.post = [](std::function<void()> task) { shell::run_on_main(std::move(task)); };
  return make_updater_facility(std::move(parts));
}

}  // namespace update
