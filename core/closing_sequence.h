// The engine's closing, once its tick has ended. Every step has a limit, so that a close request
// is always answered in bounded time: the running connects are cancelled at once; the running
// work gets its limit and is then cancelled; both adapters are closed together; last, every other
// task still on the loop (keepalives, lease renewals, commands) is cancelled and waited for.
// Failures on the way are ignored.
#pragma once

#include "core/background_jobs.h"
#include "core/channel_supervisor.h"
#include "core/engine.h"
#include "core/loop.h"

namespace kavrel {

Awaitable<void> close_down(Loop& loop, BackgroundJobs& jobs, ChannelSupervisor& channels,
                           const EngineTiming& timing);

}  // namespace kavrel
