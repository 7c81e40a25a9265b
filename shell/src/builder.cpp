/*
 * Gathers an application's parts by moving them into one record, then hands that record and the
 * config to the backend's build_app. Nothing registered here runs while gathering. Also supplies a
 * ready-made facility whose commands end or relaunch the process.
 */
#include <climits>

#include "backend.h"
#include "shell/shell.h"

namespace shell {

Builder::Builder() = default;
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

// When facilities share a command name, the one added last answers it.
Builder& Builder::facility(Facility facility) {
  parts_.facilities.push_back(std::move(facility));
  return *this;
}

// Handlers are asked in the order added, after the built-in commands, until one returns true.
Builder& Builder::handler(CommandHandler handler) {
  parts_.handlers.push_back(std::move(handler));
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  parts_.setup = std::move(hook);
  return *this;
}

Builder& Builder::tray(std::function<std::shared_ptr<TrayFacility>(AppHandle&)> factory) {
  parts_.tray = std::move(factory);
  return *this;
}

Result<std::unique_ptr<App>> Builder::build(Config config) && {
  return detail::build_app(std::move(parts_), std::move(config));
}

Facility process_facility() {
  Facility f;
  f.name = "process";
  f.commands.emplace_back("process.exit", [](Invocation& call) {
    int code = 0;
    if (const nlohmann::json* args = call.args(); args != nullptr && args->contains("code")) {
      const nlohmann::json& value = (*args)["code"];
      // Checked as long long before narrowing: 2147483648 is rejected, as is 1.5; without `code`
      // the exit code stays 0.
      if (!value.is_number_integer() || value.get<long long>() < INT_MIN ||
          value.get<long long>() > INT_MAX) {
        call.reject(
            "invalid args `code` for command `process.exit`: expected a 32-bit integer, "
            "found " +
            value.dump());
        return true;
      }
      code = value.get<int>();
    }
    // Answer first: exit() marks the application finished, and calls still pending then are
    // abandoned.
    call.resolve(nullptr);
    call.app().exit(code);
    return true;
  });
  // The page hears of a restart only once the new process has started; if it cannot be, this
  // one keeps running and the page gets the reason.
  f.commands.emplace_back("process.restart", [](Invocation& call) {
    if (auto restarted = call.app().restart(); !restarted) {
      call.reject(restarted.error());
      return true;
    }
    call.resolve(nullptr);
    return true;
  });
  return f;
}

}  // namespace shell
