#pragma once
// The command dispatcher: the program's five commands as pages call them. It decodes each
// command's arguments in a fixed order, runs the body to completion on the calling thread and
// answers through the call. The access check has already passed when it runs.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "capture/backend.h"
#include "capture/records_json.h"
#include "capture/types.h"
#include "shell/invocation.h"

namespace quorvane {

class Dispatcher {
 public:
  Dispatcher();  // lists and probes through the system backend
  // `backend` must outlive every call.
  explicit Dispatcher(capture::Backend& backend) : backend_(&backend) {}

  // True when the call is one of the five: it has then been resolved or rejected. False leaves
  // the call untouched (the shell answers "Command {name} not found").
  bool operator()(shell::Invocation& call) const;

 private:
  capture::Backend* backend_;
};

// The dispatcher over the system backend, as the application installs it.
bool dispatch(shell::Invocation& call);

// "invalid args `{key}` for command `{name}`: {reason}"
[[nodiscard]] std::string invalid_args_text(std::string_view key, std::string_view name,
                                            std::string_view reason);
// "command {name} missing required key {key}"
[[nodiscard]] std::string missing_key_text(std::string_view name, std::string_view key);
// "command {name} expected a value for key {key} but the IPC call used a bytes payload"
[[nodiscard]] std::string bytes_payload_text(std::string_view name, std::string_view key);
// What was found where `expected` was wanted, e.g. "invalid type: integer `5`, expected a
// string", "invalid value: integer `-1`, expected u64".
[[nodiscard]] std::string wrong_kind_text(const nlohmann::json& found, std::string_view expected);

// The command results as JSON, as the capture tool prints them.
using capture::levels_json;
using capture::targets_json;

}  // namespace quorvane
