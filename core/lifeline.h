// Work that other threads post onto a loop may run after the object it was meant for has gone.
// The object holds a `Lifeline` to itself, as its last member, and the posted work carries a
// `watch()` of it: locked on the loop's thread, the watch gives the object while it lives and
// nothing once it is destroyed. A watch may be copied on any thread; it is locked, and the object
// destroyed, only on the loop's thread, so the object cannot go while locked work runs.
#pragma once

#include <memory>

namespace kavrel {

template <class Owner>
class Lifeline {
  public:
    explicit Lifeline(Owner* owner) : owner_(std::make_shared<char>(), owner) {}
    Lifeline(const Lifeline&) = delete;
    Lifeline& operator=(const Lifeline&) = delete;

    std::weak_ptr<Owner> watch() const { return owner_; }

  private:
    // Shares the life of a token, not of the owner: the last watch that outlives the owner
    // frees only the token.
    std::shared_ptr<Owner> owner_;
};

}  // namespace kavrel
