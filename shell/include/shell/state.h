#pragma once
// Managed state registered with the application, reached by type.
#include <memory>
#include <typeindex>
#include <unordered_map>

namespace shell {

class StateMap {
 public:
  // Registers `value` under its type; false (and nothing changes) when the type is registered.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    return states_.try_emplace(std::type_index(typeid(T)), std::move(value)).second;
  }
  // The registered value of type T, or nullptr.
  template <class T>
  T* get() const {
    auto it = states_.find(std::type_index(typeid(T)));
    return it == states_.end() ? nullptr : static_cast<T*>(it->second.get());
  }

 private:
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace shell
