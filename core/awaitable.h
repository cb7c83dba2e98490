// What a coroutine of the worker loop returns. Only the awaitable type itself: the loop's helpers
// are in core/loop.h.
#pragma once

#include <boost/asio/awaitable.hpp>

namespace kavrel {

template <class T = void>
using Awaitable = boost::asio::awaitable<T>;

}  // namespace kavrel
