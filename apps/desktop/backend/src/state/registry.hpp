#pragma once
// Managed state: at most one object per type, shared by every command for the life of the process.
#include <any>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <unordered_map>

namespace tagloom::state {

// Raised when a type is registered twice: a programming error that ends start-up.
struct DuplicateState : std::logic_error {
  using std::logic_error::logic_error;
};

class StateRegistry {
 public:
  // Registers `obj`; a second object of the same type is refused.
  template <class T>
  T& manage(std::shared_ptr<T> obj) {
    std::lock_guard lock(mu_);
    auto [it, inserted] = objects_.try_emplace(std::type_index(typeid(T)), obj);
    if (!inserted)
      throw DuplicateState(std::string("state for type '") + T::kTypeName + "' is already being managed");
    return *obj;
  }
  // Like manage, but keeps the registered object when there is one already.
  template <class T>
  T& manage_if_absent(std::shared_ptr<T> obj) {
    std::lock_guard lock(mu_);
    auto [it, inserted] = objects_.try_emplace(std::type_index(typeid(T)), obj);
    return *std::static_pointer_cast<T>(it->second);
  }
  template <class T>
  std::shared_ptr<T> try_get() const {
    std::lock_guard lock(mu_);
    auto it = objects_.find(std::type_index(typeid(T)));
    if (it == objects_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }
  template <class T>
  T& get() const {
    auto p = try_get<T>();
    if (!p) throw std::logic_error(std::string("state not managed: ") + T::kTypeName);
    return *p;
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> objects_;
};

}  // namespace tagloom::state
