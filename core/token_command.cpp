#include "core/token_command.h"

#include <utility>

#include "core/app_error.h"
#include "core/common.h"
#include "core/engine.h"

namespace kavrel {

namespace {

constexpr const char* WAIT_BEFORE_TOKENS =
    "Дождитесь подтверждения текущей передачи перед сменой токенов.";

}  // namespace

TokenCommand::TokenCommand(HostedWorker& hosted, Profile& profile, bool demo,
                           std::function<bool()> delivering, Notify notice)
    : hosted_(hosted),
      profile_(profile),
      demo_(demo),
      delivering_(std::move(delivering)),
      notice_(std::move(notice)) {}

Awaitable<void> TokenCommand::save(Tokens tokens) {
    if (delivering_()) {
        throw AppError(WAIT_BEFORE_TOKENS, status::conflict);
    }
    // Demonstration mode never contacts the site, so what is owed stays for a normal start,
    // which can send it only with the token it was claimed under: no token changes until then.
    if (demo_ && hosted_.owes_acknowledgement()) {
        throw AppError(OLD_TOKEN_NEEDED, status::conflict);
    }
    hosted_.set_busy(true);
    const OnExit idle([this] { hosted_.set_busy(false); });
    if (hosted_.owes_acknowledgement()) {
        co_await hosted_.acknowledge();
    }
    profile_.set_tokens(tokens);
    notice_(Engine::TOKENS_SAVED);
}

}  // namespace kavrel
