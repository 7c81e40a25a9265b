# cmake -DPOLICY=<policy.json> -DOUT=<file.cpp> -DQV_PRODUCT_DOMAIN=... -DQV_SECOND_DOMAIN=...
#       -P generate.cmake
# Checks the policy and writes it as C++ tables (see policy_table.h). Every name a grant allows
# must be a permission, a built-in set or one command; anything else fails the build.

cmake_minimum_required(VERSION 3.25)

file(READ ${POLICY} text)
string(CONFIGURE "${text}" text @ONLY)

# The items of the JSON array (GET) or the member names of the JSON object (MEMBER) at <path...>.
function(json_list out mode)
  string(JSON n LENGTH "${text}" ${ARGN})
  set(values "")
  if(n GREATER 0)
    math(EXPR last "${n} - 1")
    foreach(i RANGE ${last})
      string(JSON v ${mode} "${text}" ${ARGN} ${i})
      list(APPEND values "${v}")
    endforeach()
  endif()
  set(${out} "${values}" PARENT_SCOPE)
endfunction()

function(cpp_array out name)
  set(items "")
  list(LENGTH ARGN n)
  foreach(v ${ARGN})
    if(v MATCHES "[\"\\\\]")
      message(FATAL_ERROR "policy: unexpected character in `${v}`")
    endif()
    string(APPEND items "\"${v}\", ")
  endforeach()
  set(${out} "constexpr std::array<std::string_view, ${n}> ${name}{{${items}}};\n" PARENT_SCOPE)
endfunction()

json_list(app_commands GET commands)
json_list(permissions MEMBER permissions)
json_list(sets MEMBER builtins)
set(builtins "")
foreach(s ${sets})
  json_list(members GET builtins ${s})
  list(APPEND builtins ${members})
endforeach()

set(body "")
cpp_array(a kAppCommands ${app_commands})
string(APPEND body "${a}")
cpp_array(a kBuiltinCommands ${builtins})
string(APPEND body "${a}")

string(JSON grant_count LENGTH "${text}" grants)
math(EXPR last "${grant_count} - 1")
set(rows "")
foreach(g RANGE ${last})
  string(JSON id GET "${text}" grants ${g} identifier)
  string(JSON own GET "${text}" grants ${g} own_origin)
  json_list(windows GET grants ${g} windows)
  json_list(remote GET grants ${g} remote)
  json_list(allow GET grants ${g} allow)
  set(commands "")
  foreach(name ${allow})
    if(name IN_LIST permissions)
      json_list(members GET permissions ${name})
      foreach(m ${members})
        if(NOT m IN_LIST app_commands)
          message(FATAL_ERROR "policy: permission ${name} names unknown command ${m}")
        endif()
      endforeach()
    elseif(name IN_LIST sets)
      json_list(members GET builtins ${name})
    elseif(name IN_LIST builtins)
      set(members ${name})
    else()
      message(FATAL_ERROR "policy: grant ${id} allows unknown `${name}`")
    endif()
    list(APPEND commands ${members})
  endforeach()
  list(REMOVE_DUPLICATES commands)
  cpp_array(a kGrant${g}Windows ${windows})
  string(APPEND body "${a}")
  cpp_array(a kGrant${g}Remote ${remote})
  string(APPEND body "${a}")
  cpp_array(a kGrant${g}Commands ${commands})
  string(APPEND body "${a}")
  if(own STREQUAL "ON" OR own STREQUAL "true")
    set(own true)
  else()
    set(own false)
  endif()
  string(APPEND rows
         "    {\"${id}\", kGrant${g}Windows, ${own}, kGrant${g}Remote, kGrant${g}Commands},\n")
endforeach()

file(WRITE ${OUT}.tmp "// Generated from access/policy.json by access/generate.cmake: do not edit.
#include <array>

#include \"policy_table.h\"

namespace quorvane::policy_data {
namespace {
${body}
const GrantRow kGrants[] = {
${rows}};
}  // namespace

std::span<const GrantRow> grants() { return kGrants; }
std::span<const std::string_view> app_commands() { return kAppCommands; }
std::span<const std::string_view> builtin_commands() { return kBuiltinCommands; }

}  // namespace quorvane::policy_data
")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
