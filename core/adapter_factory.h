// How the engine gets its channel adapters: from a factory it is given, so that the core never
// names a channel's implementation (the program's factory lives with the channels; tests hand the
// engine fakes).
#pragma once

#include <functional>
#include <memory>
#include <string_view>

namespace kavrel {

class ChannelAdapter;
class Loop;
class Profile;

// Makes the adapter of one channel (called on the worker thread, once per entry of CHANNELS in
// that order, while the loop starts). Every member of the adapter is then used on `loop`.
using AdapterFactory = std::function<std::unique_ptr<ChannelAdapter>(std::string_view channel,
                                                                     Loop& loop, Profile& profile)>;

}  // namespace kavrel
