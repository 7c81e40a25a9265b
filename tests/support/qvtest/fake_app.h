/*
 * Stands in for the shell so that tests can run tray and window code without a desktop: hand over
 * a FakeApp, let the code call it through the shell interfaces, then read the public fields.
 * Failures are set up in those fields before the call they should affect. Items, menu and icon
 * stay reachable after they are handed out, because the tray shares ownership of them with its
 * callers. Nothing is locked, so calls and checks must not overlap across threads.
 */
#pragma once
// A recording application, window and tray facility.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/app.h"
#include "shell/tray.h"

namespace qvtest {

class FakeWindow final : public shell::Window {
 public:
  bool show() override { return record("show"); }
  bool unminimize() override { return record("unminimize"); }
  bool set_focus() override { return record("set_focus"); }
  // Returns nothing, so `succeed` has no bearing on it.
  void clear_browsing_data() override { calls.push_back("clear_browsing_data"); }

  std::vector<std::string> calls;
  bool succeed = true;

 private:
  bool record(std::string call) {
    // Logged before the result is chosen: a refused call still shows up in `calls`.
    calls.push_back(std::move(call));
    return succeed;
  }
};

// A TrayFacility that remembers what it was asked for. `fail_at` makes the named operation
// ("item:<id>", "menu", "icon") fail with "<operation> refused".
class FakeTray final : public shell::TrayFacility {
 public:
  struct Item final : shell::MenuItem {
    Item(std::string i, std::string t, bool e)
        : item_id(std::move(i)), text(std::move(t)), enabled(e) {}
    const std::string& id() const override { return item_id; }
    bool set_text(std::string_view t) override {
      if (!accept) return false;
      text = t;
      // Counts accepted calls, even one that sets the same text again.
      ++text_changes;
      return true;
    }
    std::string item_id;
    std::string text;
    bool enabled;
    bool accept = true;
    int text_changes = 0;
  };

  struct Menu final : shell::Menu {
    std::vector<shell::MenuEntry> entries;
  };

  struct Icon final : shell::TrayIcon {
    explicit Icon(shell::TrayIconOptions o) : options(std::move(o)) {}
    const std::string& id() const override { return options.id; }
    bool set_icon(shell::Image image) override {
      // Only the image is filled in, so an on-dark image and name set earlier are replaced by
      // those of a fresh ThemedIcon.
      shell::ThemedIcon look;
      look.image = std::move(image);
      return set_themed_icon(std::move(look));
    }
    bool set_themed_icon(shell::ThemedIcon look) override {
      if (!accept) return false;
      options.icon = std::move(look.image);
      options.icon_on_dark = std::move(look.on_dark);
      options.icon_name = std::move(look.name);
      return true;
    }
    bool set_tooltip(std::string_view text) override {
      if (!accept) return false;
      options.tooltip = text;
      return true;
    }
    shell::TrayIconOptions options;
    bool accept = true;
  };

  shell::Result<shell::MenuItemPtr> create_item(std::string id, std::string text,
                                                bool enabled) override {
    // With `fail_at` "item:quit", creating "quit" gives "item:quit refused" and leaves `items`
    // untouched; other ids still succeed.
    if (fail_at == "item:" + id) return base::fail(fail_at + " refused");
    auto item = std::make_shared<Item>(id, std::move(text), enabled);
    // A repeated id takes over the entry.
    items[id] = item;
    return item;
  }

  shell::Result<shell::MenuPtr> create_menu(std::vector<shell::MenuEntry> entries) override {
    if (fail_at == "menu") return base::fail("menu refused");
    auto created = std::make_shared<Menu>();
    created->entries = std::move(entries);
    menu = created;
    return created;
  }

  shell::Result<shell::TrayIconPtr> build_icon(shell::TrayIconOptions options) override {
    if (fail_at == "icon") return base::fail("icon refused");
    // Replaces any earlier icon without comparing ids: after building "a" and then "b",
    // find_icon("a") returns null.
    icon = std::make_shared<Icon>(std::move(options));
    return icon;
  }

  shell::TrayIconPtr find_icon(std::string_view id) override {
    return icon && icon->id() == id ? icon : nullptr;
  }

  std::string fail_at;
  // Clearing `accept` on an item here makes set_text fail on the caller's handle too.
  std::map<std::string, std::shared_ptr<Item>> items;
  std::shared_ptr<Menu> menu;
  std::shared_ptr<Icon> icon;
};

class FakeApp final : public shell::AppHandle {
 public:
  // With a tray facility of its own, or the given one.
  FakeApp() : tray_(own_tray) {}
  // Held by reference: `tray` must outlive the app.
  explicit FakeApp(shell::TrayFacility& tray) : tray_(tray) {}

  shell::StateMap& state() override { return states; }
  shell::Window* window(std::string_view label) override {
    return label == "main" && main_window ? &*main_window : nullptr;
  }
  shell::TrayFacility& tray() override { return tray_; }
  void exit(int code) override {
    exit_codes.push_back(code);
    // Runs after the code is recorded, and exit then returns to its caller.
    if (on_exit) on_exit(code);
  }
  // Fails with `restart_error` when set.
  shell::Result<void> restart() override {
    // Failed restarts count too.
    ++restarts;
    if (restart_error) return base::fail(*restart_error);
    return {};
  }

  FakeTray own_tray;
  shell::StateMap states;
  // Present from the start; reset it to make window("main") return null.
  std::optional<FakeWindow> main_window{std::in_place};
  std::vector<int> exit_codes;
  std::function<void(int)> on_exit;
  int restarts = 0;
  std::optional<std::string> restart_error;

 private:
  shell::TrayFacility& tray_;
};

}  // namespace qvtest
