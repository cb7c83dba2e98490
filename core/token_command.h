// Saving the channel tokens. What the site is still owed goes out first, under the tokens it was
// claimed with, and the hosted work is held for the whole command: a poll started meanwhile would
// claim a job under the old token, and the new tokens would leave its outcome with no token to
// report it with.
#pragma once

#include <functional>

#include "core/background_jobs.h"
#include "core/hosted_worker.h"
#include "core/profile.h"

namespace kavrel {

class TokenCommand {
  public:
    // `delivering` tells whether a local or a hosted delivery runs.
    TokenCommand(HostedWorker& hosted, Profile& profile, bool demo,
                 std::function<bool()> delivering, Notify notice);
    TokenCommand(const TokenCommand&) = delete;
    TokenCommand& operator=(const TokenCommand&) = delete;

    Awaitable<void> save(Tokens tokens);

  private:
    HostedWorker& hosted_;
    Profile& profile_;
    const bool demo_;
    const std::function<bool()> delivering_;
    const Notify notice_;
};

}  // namespace kavrel
