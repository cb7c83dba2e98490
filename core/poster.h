// Posting work onto the worker loop from another thread. Apart from core/loop.h because the
// threads that post (the window's among them) need only this, not the loop's Asio headers.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace kavrel {

class Loop;

// Posts work onto a loop from any thread. Work posted after the loop has closed is dropped. A
// failure the work throws is kept by the loop (`Loop::failure`), not raised anywhere.
class Poster {
  public:
    Poster() = default;
    // Returns false when the work was dropped.
    bool post(std::function<void()> work) const;

  private:
    friend class Loop;
    struct Gate {
        std::mutex mutex;
        boost::asio::io_context* context = nullptr;
    };
    explicit Poster(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
    std::shared_ptr<Gate> gate_;
};

}  // namespace kavrel
