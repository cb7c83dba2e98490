// A channel adapter that only has a state: for code that reads the phase and leaves sending to
// a delivery of its own.
#pragma once

#include <stdexcept>
#include <string>

#include "core/common.h"

namespace kavrel::test {

class FakeAdapter : public ChannelAdapter {
  public:
    explicit FakeAdapter(Phase phase = Phase::ready) { current.phase = phase; }

    ChannelState current;

    ChannelState& state() override { return current; }
    Awaitable<void> connect() override { co_return; }
    Awaitable<std::string> send(std::string, std::string) override {
        throw std::logic_error("this adapter does not send");
        co_return "";
    }
    Awaitable<void> disconnect() override { co_return; }
    Awaitable<void> close() override { co_return; }
};

}  // namespace kavrel::test
