// The registry of long-lived services: one slot per type, filled once at
// start-up and only read afterwards.
#pragma once

#include <any>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeindex>

namespace sonvale {

template <class T>
constexpr std::string_view type_name() {
  std::string_view p = __PRETTY_FUNCTION__;
  auto start = p.find("T = ") + 4;
  auto end = p.find_first_of(";]", start);
  return p.substr(start, end - start);
}

class StateError : public std::runtime_error {
  using std::runtime_error::runtime_error;
};

class State {
 public:
  // Registers a service. A second value of the same type is a programming
  // error that stops start-up.
  template <class T>
  void manage(std::shared_ptr<T> value) {
    std::lock_guard lk(mu_);
    auto [it, inserted] = slots_.try_emplace(std::type_index(typeid(T)), std::move(value));
    if (!inserted)
      throw StateError("state for type '" + std::string(type_name<T>()) + "' is already being managed");
  }

  // The service of type T, or null when it is not registered.
  template <class T>
  std::shared_ptr<T> try_get() const {
    std::lock_guard lk(mu_);
    auto it = slots_.find(std::type_index(typeid(T)));
    if (it == slots_.end()) return nullptr;
    return std::any_cast<std::shared_ptr<T>>(it->second);
  }

  // The service of type T; it must be registered.
  template <class T>
  T& get() const {
    auto p = try_get<T>();
    if (!p) throw StateError("state for type '" + std::string(type_name<T>()) + "' is not managed");
    return *p;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::type_index, std::any> slots_;
};

}  // namespace sonvale
